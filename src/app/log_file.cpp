#include "app/log_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "platform/clock.hpp"
#include "platform/os_error.hpp"
#include "platform/utf8.hpp"

namespace tallowen::app {

namespace {

using tallowen::platform::LogLevel;

// Module paths of the HTTP client's own libraries: our HTTP layer and libcurl beneath it.
constexpr std::array<std::string_view, 2> kHttpClientTargets{"tallowen::platform::http", "libcurl"};

// True when `target` is `prefix` or a module below it ("prefix::...").
bool target_within(std::string_view target, std::string_view prefix) {
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

int64_t floor_div(int64_t value, int64_t divisor) {
  int64_t quotient = value / divisor;
  if (value % divisor != 0 && (value < 0) != (divisor < 0)) --quotient;
  return quotient;
}

}  // namespace

std::string format_log_line(int64_t epoch_ms, std::string_view target, LogLevel level, std::string_view message) {
  const time_t seconds = static_cast<time_t>(floor_div(epoch_ms, 1000));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, tallowen::platform::escape_control_characters(target),
                     tallowen::platform::level_name(level), tallowen::platform::escape_control_characters(message));
}

bool log_record_passes(LogLevel level, std::string_view target) {
  for (std::string_view quiet : kHttpClientTargets) {
    if (target_within(target, quiet)) return level == LogLevel::error || level == LogLevel::warn;
  }
  return level == LogLevel::error || level == LogLevel::warn || level == LogLevel::info;
}

namespace {

int open_for_append(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
}

}  // namespace

tallowen::Result<std::shared_ptr<LogFile>> LogFile::open(const std::filesystem::path& path) {
  const int fd = open_for_append(path);
  if (fd < 0) return tallowen::fail(tallowen::platform::last_os_error());
  return std::shared_ptr<LogFile>(new LogFile(path, fd));
}

LogFile::~LogFile() { ::close(fd_); }

bool LogFile::rotate() {
  std::filesystem::path rotated = path_;
  rotated += ".1";
  if (::rename(path_.c_str(), rotated.c_str()) != 0) return false;
  const int fresh = open_for_append(path_);
  if (fresh < 0) return false;
  ::close(fd_);
  fd_ = fresh;
  return true;
}

void LogFile::append(std::string_view line) {
  std::lock_guard lock(mutex_);
  struct stat info {};
  if (::fstat(fd_, &info) == 0 && info.st_size > 0 &&
      static_cast<std::uintmax_t>(info.st_size) + line.size() > kLogFileLimitBytes) {
    // The full log becomes tallowen.log.1 and the line starts a new one; only where that cannot be done is the
    // old log dropped (appends land at the new end).
    if (!rotate() && ::ftruncate(fd_, 0) != 0) return;
  }
  while (!line.empty()) {
    const ssize_t written = ::write(fd_, line.data(), line.size());
    if (written > 0) {
      line.remove_prefix(static_cast<std::size_t>(written));
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

tallowen::Status configure_log_file(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / kLogFileName;
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    return tallowen::fail(
        fmt::format("configure log file {}: {}", path.string(), tallowen::platform::os_error_text(error.value())));
  }
  auto file = LogFile::open(path);
  if (!file) return tallowen::fail(fmt::format("configure log file {}: {}", path.string(), file.error()));
  tallowen::platform::set_log_sink([file = std::move(*file)](const tallowen::platform::LogRecord& record) {
    if (!log_record_passes(record.level, record.target)) return;
    file->append(format_log_line(tallowen::platform::clock().wall_ms(), record.target, record.level, record.message));
  });
  return {};
}

void configure_standard_error_log() {
  tallowen::platform::set_log_sink([](const tallowen::platform::LogRecord& record) {
    if (!log_record_passes(record.level, record.target)) return;
    const std::string line =
        format_log_line(tallowen::platform::clock().wall_ms(), record.target, record.level, record.message);
    std::fwrite(line.data(), 1, line.size(), stderr);
  });
}

}  // namespace tallowen::app
