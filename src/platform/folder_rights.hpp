// Whether this process may change what a folder holds, as its rights stand (its effective user and groups).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tallowen::platform {

// Why this process may not create, rename or remove entries of `folder` for want of rights: the folder and the
// system's text ("{folder}: Permission denied (os error 13)"). Nothing when it may, when the folder is missing
// under folders it may reach (there is nothing in it to change), or when something other than its rights stands
// in the way (a read-only file system).
std::optional<std::string> folder_rights_refusal(const std::filesystem::path& folder);

}  // namespace tallowen::platform
