// The user's own files: the Pictures folder of the desktop and files created there without replacing anything.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/result.hpp"

namespace tallowen::platform {

// The XDG Pictures folder: XDG_PICTURES_DIR of user-dirs.dirs in the user's configuration folder
// ($XDG_CONFIG_HOME, else $HOME/.config), else $HOME/Pictures. None when HOME is unset or not absolute.
std::optional<std::filesystem::path> pictures_dir();

// Creates `path` with the bytes (mode 0644 less the umask), failing when anything exists there already; a link
// at the path is never followed. A file left half-written by a failure is removed.
Status create_new_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tallowen::platform
