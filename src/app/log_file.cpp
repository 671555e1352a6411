#include "app/log_file.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <ctime>

#include "platform/app_dirs.hpp"
#include "platform/clock.hpp"
#include "platform/log_file.hpp"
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

tallowen::Status configure_log_file(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / kLogFileName;
  if (tallowen::Status made = tallowen::platform::make_owner_only_folders(folder); !made)
    return tallowen::fail(fmt::format("configure log file {}: {}", path.string(), made.error()));
  const tallowen::Status kept = tallowen::platform::keep_from_others(folder);
  auto file = tallowen::platform::LogFile::open(path, kLogFileLimitBytes);
  if (!file) return tallowen::fail(fmt::format("configure log file {}: {}", path.string(), file.error()));
  tallowen::platform::set_log_sink([file = std::move(*file)](const tallowen::platform::LogRecord& record) {
    if (!log_record_passes(record.level, record.target)) return;
    file->append(format_log_line(tallowen::platform::clock().wall_ms(), record.target, record.level, record.message));
  });
  if (!kept) tallowen::platform::log_warn("tallowen::app", "{}", kept.error());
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
