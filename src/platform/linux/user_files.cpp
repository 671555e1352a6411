#include "platform/user_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/os_error.hpp"

namespace tallowen::platform {

namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

// The value of XDG_PICTURES_DIR in a user-dirs.dirs file: "$HOME/..." or an absolute path, in double quotes.
std::optional<std::filesystem::path> pictures_from_user_dirs(const std::filesystem::path& file,
                                                             const std::filesystem::path& home) {
  std::ifstream in(file);
  std::string line;
  constexpr std::string_view kKey = "XDG_PICTURES_DIR=\"";
  while (std::getline(in, line)) {
    if (!line.starts_with(kKey) || line.size() < kKey.size() + 1 || line.back() != '"') continue;
    std::string value = line.substr(kKey.size(), line.size() - kKey.size() - 1);
    if (value.find('\\') != std::string::npos) return std::nullopt;
    if (value.starts_with("$HOME/")) return home / value.substr(6);
    if (value.starts_with('/')) return std::filesystem::path(value);
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> pictures_dir() {
  const auto home = absolute_env("HOME");
  if (!home) return std::nullopt;
  const std::filesystem::path config = absolute_env("XDG_CONFIG_HOME").value_or(*home / ".config");
  if (auto configured = pictures_from_user_dirs(config / "user-dirs.dirs", *home)) {
    // A folder set to HOME itself means "no Pictures folder" to the desktop; keep the usual one then.
    if (configured->lexically_normal() != home->lexically_normal()) return configured;
  }
  return *home / "Pictures";
}

Status create_new_file(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(last_os_error());
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string cause = last_os_error();
      ::close(fd);
      ::unlink(path.c_str());
      return fail(std::move(cause));
    }
    written += static_cast<std::size_t>(n);
  }
  const bool synced = ::fsync(fd) == 0;
  std::string cause = synced ? std::string() : last_os_error();
  if (::close(fd) != 0 && synced) cause = last_os_error();
  if (!cause.empty()) {
    ::unlink(path.c_str());
    return fail(std::move(cause));
  }
  return {};
}

}  // namespace tallowen::platform
