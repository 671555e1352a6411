#include "service_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "platform/program_data.hpp"
#include "platform/utf8.hpp"

namespace tallowen::blocker {

namespace {

using tallowen::platform::LogLevel;

constexpr std::string_view kLogFileName = "tallowen-blocker.log";

// The log tells who connected, what was killed and every order: it is root's alone (0600), and a file left
// readable by others is made so.
int open_for_append(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  struct stat info {};
  if (fd >= 0 && ::fstat(fd, &info) == 0 && (info.st_mode & 077) != 0) ::fchmod(fd, 0600);
  return fd;
}

}  // namespace

std::filesystem::path log_file_path() { return tallowen::platform::program_data_dir() / kLogFileName; }

std::filesystem::path rotated_log_file_path() {
  std::filesystem::path rotated = log_file_path();
  rotated.replace_extension("log.1");
  return rotated;
}

std::string format_log_line(const tallowen::platform::LocalTime& time, long pid, std::string_view message) {
  const int offset = time.utc_offset_seconds;
  const int offset_minutes = (offset < 0 ? -offset : offset) / 60;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02} [{}] {}\n", time.year, time.month, time.day,
                     time.hour, time.minute, time.second, offset < 0 ? '-' : '+', offset_minutes / 60,
                     offset_minutes % 60, pid, message);
}

void write_log(std::string_view message) {
  const std::filesystem::path path = log_file_path();

  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && static_cast<std::uintmax_t>(info.st_size) > kRotateAboveBytes) {
    // A failed rename is ignored: the file keeps growing and the next message tries again.
    std::rename(path.c_str(), rotated_log_file_path().c_str());
  }

  int fd = open_for_append(path);
  if (fd < 0 && errno == ENOENT) {
    // Our own data folder under the system root may not exist yet on a fresh machine.
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    fd = open_for_append(path);
  }
  if (fd < 0) return;

  const auto& clock = tallowen::platform::clock();
  const std::string line = format_log_line(clock.local_time(clock.wall_ms()), static_cast<long>(::getpid()), message);
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written > 0) {
      rest.remove_prefix(static_cast<std::size_t>(written));
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fd);
}

bool LogFacade::enabled(LogLevel level) { return level == LogLevel::error || level == LogLevel::warn; }

void LogFacade::log(const tallowen::platform::LogRecord& record) {
  if (!enabled(record.level)) return;
  // The shared modules' messages carry outside text (process names, paths), which must not split or forge a line.
  write_log(fmt::format("{} {}: {}", tallowen::platform::level_name(record.level),
                        tallowen::platform::escape_control_characters(record.target),
                        tallowen::platform::escape_control_characters(record.message)));
}

void register_log_facade() {
  tallowen::platform::set_log_sink(&LogFacade::log);
  // Records the log would drop are not even formatted.
  tallowen::platform::set_max_log_level(LogLevel::warn);
}

}  // namespace tallowen::blocker
