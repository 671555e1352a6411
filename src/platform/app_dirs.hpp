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

// This user's folder of runtime files named `name`: $XDG_RUNTIME_DIR/<name>, or /tmp/<name>-<uid> when
// XDG_RUNTIME_DIR is unset, empty or relative. Not created here.
std::filesystem::path user_runtime_folder(std::string_view name);
// Makes `folder` with mode 0700 when missing; refuses it when it is a link, not a folder, not the user's own or
// open to others.
Status make_private_folder(const std::filesystem::path& folder);
// user_runtime_folder(name), made private.
Result<std::filesystem::path> private_runtime_dir(std::string_view name);
// The application's: private_runtime_dir(<identifier>).
Result<std::filesystem::path> app_runtime_dir();

// The socket of this user's local account service: <user_runtime_folder(folder)>/<socket> with the build's names.
std::filesystem::path account_service_socket();

// The user's configuration folder: $XDG_CONFIG_HOME, or $HOME/.config when XDG_CONFIG_HOME is unset, empty or
// relative. Not created here.
Result<std::filesystem::path> user_config_dir();

}  // namespace tallowen::platform
