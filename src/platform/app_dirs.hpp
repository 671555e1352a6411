// Per-user folders of the desktop application, following the XDG base-directory variables.
#pragma once

#include <filesystem>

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

// The user's configuration folder: $XDG_CONFIG_HOME, or $HOME/.config when XDG_CONFIG_HOME is unset, empty or
// relative. Not created here.
Result<std::filesystem::path> user_config_dir();

}  // namespace tallowen::platform
