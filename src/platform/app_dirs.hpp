// Per-user folders of the desktop application, following the XDG base-directory variables, and kept from other
// users.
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

// This user's folder of runtime files named `name`: $XDG_RUNTIME_DIR/<name>; without one (unset, empty or
// relative) $HOME/.cache/<name>, else /run/user/<uid>/<name>: never a predictable name in a folder every user may
// write to, where another user could take it first. Not created here.
std::filesystem::path user_runtime_folder(std::string_view name);
// Makes `folder` with mode 0700 when missing (and each folder missing above it, also 0700); refuses it when it is a
// link, not a folder, not the user's own or open to others.
Status make_private_folder(const std::filesystem::path& folder);
// user_runtime_folder(name), made private.
Result<std::filesystem::path> private_runtime_dir(std::string_view name);
// The application's: private_runtime_dir(<identifier>).
Result<std::filesystem::path> app_runtime_dir();

// The socket of this user's local account service: <user_runtime_folder(folder)>/<socket> with the build's names.
std::filesystem::path account_service_socket();

// Makes `folder` and each folder missing above it with mode 0700, as the XDG base-directory rules ask. Errors: the
// cause alone, "message (os error N)"; "Not a directory (os error 20)" when something else holds the name.
Status make_owner_only_folders(const std::filesystem::path& folder);
// Takes an existing folder of this user's, and the files and folders directly in it, from group and others: earlier
// versions made them with the umask, readable by every user. Links in it are left as they are; a missing folder is
// nothing to do. Errors: "keep {path} from others: message (os error N)", for the first that could not be.
Status keep_from_others(const std::filesystem::path& folder);

// The user's configuration folder: $XDG_CONFIG_HOME, or $HOME/.config when XDG_CONFIG_HOME is unset, empty or
// relative. Not created here.
Result<std::filesystem::path> user_config_dir();

}  // namespace tallowen::platform
