#include "platform/app_dirs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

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
  return std::filesystem::path("/tmp") / fmt::format("{}-{}", name, ::getuid());
}

Status make_private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(fmt::format("create {}: {}", folder.string(), last_os_error()));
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
