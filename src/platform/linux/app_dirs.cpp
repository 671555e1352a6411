#include "platform/app_dirs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "platform/os_error.hpp"
#include "tallowen/config.hpp"

namespace tallowen::platform {

namespace {

// An environment variable that names an absolute path, else none.
std::optional<std::filesystem::path> absolute_env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

// Makes `folder` and each folder missing above it with mode 0700; 0 or the errno of the step that failed. A name
// held by something else is left for the caller to find.
int make_missing_folders(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) return 0;
  if (errno != ENOENT) return errno;
  const std::filesystem::path parent = folder.parent_path();
  if (parent.empty() || parent == folder) return ENOENT;
  if (const int error = make_missing_folders(parent); error != 0) return error;
  if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) return 0;
  return errno;
}

// Drops the group's and others' bits of what `status` describes when it is this user's; 0 or the errno.
int drop_others_bits(int folder_fd, const char* name, const struct stat& status) {
  if (status.st_uid != ::geteuid() || (status.st_mode & 077) == 0) return 0;
  return ::fchmodat(folder_fd, name, status.st_mode & 07700, 0) == 0 ? 0 : errno;
}

}  // namespace

Result<std::filesystem::path> user_data_home() {
  if (auto data_home = absolute_env_path("XDG_DATA_HOME")) return *data_home;
  if (auto home = absolute_env_path("HOME")) return *home / ".local" / "share";
  return fail("neither XDG_DATA_HOME nor HOME names an absolute folder");
}

Result<std::filesystem::path> app_data_dir() {
  auto data_home = user_data_home();
  if (!data_home) return fail(std::move(data_home.error()));
  return *data_home / config::kIdentifier;
}

std::filesystem::path user_runtime_folder(std::string_view name) {
  if (auto runtime = absolute_env_path("XDG_RUNTIME_DIR")) return *runtime / name;
  if (auto home = absolute_env_path("HOME")) return *home / ".cache" / name;
  // Only the system makes a user's folder there.
  return std::filesystem::path("/run/user") / std::to_string(::getuid()) / name;
}

Status make_private_folder(const std::filesystem::path& folder) {
  if (const int error = make_missing_folders(folder); error != 0)
    return fail(fmt::format("create {}: {}", folder.string(), os_error_text(error)));
  struct stat status {};
  if (::lstat(folder.c_str(), &status) != 0) return fail(fmt::format("inspect {}: {}", folder.string(), last_os_error()));
  if (!S_ISDIR(status.st_mode) || status.st_uid != ::getuid() || (status.st_mode & 077) != 0)
    return fail(fmt::format("{} is not a private folder of this user", folder.string()));
  return {};
}

Result<std::filesystem::path> private_runtime_dir(std::string_view name) {
  std::filesystem::path folder = user_runtime_folder(name);
  if (Status made = make_private_folder(folder); !made) return fail(std::move(made.error()));
  return folder;
}

std::filesystem::path account_service_socket() {
  return user_runtime_folder(config::kAccountServiceFolder) / config::kAccountServiceSocket;
}

Result<std::filesystem::path> app_runtime_dir() { return private_runtime_dir(config::kIdentifier); }

Status make_owner_only_folders(const std::filesystem::path& folder) {
  if (const int error = make_missing_folders(folder); error != 0) return fail(os_error_text(error));
  struct stat status {};
  if (::stat(folder.c_str(), &status) != 0) return fail(last_os_error());
  if (!S_ISDIR(status.st_mode)) return fail(os_error_text(ENOTDIR));
  return {};
}

Status keep_from_others(const std::filesystem::path& folder) {
  const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) {
    if (errno == ENOENT) return {};
    return fail(fmt::format("keep {} from others: {}", folder.string(), last_os_error()));
  }
  DIR* entries = ::fdopendir(folder_fd);
  if (entries == nullptr) {
    const std::string error = last_os_error();
    ::close(folder_fd);
    return fail(fmt::format("keep {} from others: {}", folder.string(), error));
  }
  std::optional<std::string> first_failure;
  const auto tighten = [&](const char* name, const std::filesystem::path& path) {
    struct stat status {};
    if (::fstatat(folder_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return;  // gone meanwhile
    if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) return;
    if (const int error = drop_others_bits(folder_fd, name, status); error != 0 && !first_failure)
      first_failure = fmt::format("keep {} from others: {}", path.string(), os_error_text(error));
  };
  tighten(".", folder);
  while (const dirent* entry = ::readdir(entries)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    tighten(entry->d_name, folder / name);
  }
  ::closedir(entries);
  if (first_failure) return fail(std::move(*first_failure));
  return {};
}

Result<std::filesystem::path> app_log_dir() {
  if (auto state_home = absolute_env_path("XDG_STATE_HOME")) return *state_home / config::kProductName;
  if (auto home = absolute_env_path("HOME")) return *home / ".local" / "state" / config::kProductName;
  return fail("neither XDG_STATE_HOME nor HOME names an absolute folder");
}

Result<std::filesystem::path> user_config_dir() {
  if (auto config_home = absolute_env_path("XDG_CONFIG_HOME")) return *config_home;
  if (auto home = absolute_env_path("HOME")) return *home / ".config";
  return fail("neither XDG_CONFIG_HOME nor HOME names an absolute folder");
}

}  // namespace tallowen::platform
