// Per-user folders of the desktop application, following the XDG base-directory variables.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/result.hpp"

namespace tallowen::platform {

// The user's data folder: $XDG_DATA_HOME, or $HOME/.local/share when XDG_DATA_HOME is unset, empty or relative.
// Fails when neither variable gives an absolute folder. Not created here.
Result<std::filesystem::path> user_data_home();

// The application data folder: $XDG_DATA_HOME/<identifier>, or $HOME/.local/share/<identifier> when
// XDG_DATA_HOME is unset, empty or relative. Fails when neither variable gives an absolute folder.
// The folder is not created here.
Result<std::filesystem::path> app_data_dir();

// The log folder of the desktop application: $XDG_STATE_HOME/<product name>, or
// $HOME/.local/state/<product name> when XDG_STATE_HOME is unset, empty or relative. Not created here.
Result<std::filesystem::path> app_log_dir();

// A private runtime folder of this user: $XDG_RUNTIME_DIR/<name>, or /tmp/<name>-<uid> when XDG_RUNTIME_DIR is
// unset, empty or relative. Created with mode 0700 when missing; refused when it is a link, not a folder, not the
// user's own or open to others.
Result<std::filesystem::path> private_runtime_dir(std::string_view name);
// The application's: private_runtime_dir(<identifier>).
Result<std::filesystem::path> app_runtime_dir();

// The user's configuration folder: $XDG_CONFIG_HOME, or $HOME/.config when XDG_CONFIG_HOME is unset, empty or
// relative. Not created here.
Result<std::filesystem::path> user_config_dir();

}  // namespace tallowen::platform
