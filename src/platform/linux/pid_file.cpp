#include "platform/pid_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include <fmt/format.h>

#include "platform/atomic_file.hpp"
#include "platform/os_error.hpp"

namespace tallowen::platform {

Status write_pid_file(const std::filesystem::path& path) {
  std::filesystem::path temp = path;
  temp += ".tmp";
  return replace_private_file_through(path, temp, fmt::format("{}\n", ::getpid()));
}

Result<std::optional<int>> read_pid_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<int>();
    return fail(fmt::format("read {}: {}", path.string(), last_os_error()));
  }
  char buffer[32];
  ssize_t got = 0;
  do {
    got = ::read(fd, buffer, sizeof buffer);
  } while (got < 0 && errno == EINTR);
  const int read_error = errno;
  ::close(fd);
  if (got < 0) return fail(fmt::format("read {}: {}", path.string(), os_error_text(read_error)));
  const std::string_view text(buffer, static_cast<std::size_t>(got));
  int pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (error != std::errc() || pid <= 0 || std::string_view(end, text.data() + text.size()) != "\n")
    return fail(fmt::format("{} holds no process id", path.string()));
  return std::optional<int>(pid);
}

void remove_own_pid_file(const std::filesystem::path& path) {
  const auto named = read_pid_file(path);
  if (named && *named == ::getpid()) ::unlink(path.c_str());
}

}  // namespace tallowen::platform
