// The ownership rule of the service's folders, for an open folder (the pipe's listener holds it open).
#pragma once

#include <filesystem>

#include "platform/result.hpp"

namespace tallowen::platform {

// As root: fails when the open folder is not root's or is writable by others (by its group, unless that is
// root's group); a safe folder is made 0755, so that local users can reach what it serves. Otherwise passes.
Status vet_service_folder(int folder_fd, const std::filesystem::path& folder);

}  // namespace tallowen::platform
