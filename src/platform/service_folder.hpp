// The blocker service's own folders (its data folder, the pipe's folder): what it keeps there (orders, log,
// lock, socket) must be its own, so as root it refuses a folder that another user owns or may write to.
#pragma once

#include <filesystem>

#include "platform/result.hpp"

namespace tallowen::platform {

// Creates the folder (0755, parents included) when missing. As root, fails when it is not owned by root or
// others may write to it: "folder {path} is owned by uid {n}: refusing to use it", "folder {path} may be
// written by others (mode {octal}): refusing to use it".
Status prepare_service_folder(const std::filesystem::path& folder);

}  // namespace tallowen::platform
