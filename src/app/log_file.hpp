// The desktop application's log: one file, tallowen.log, in the application's log folder. Each line is
// "[date][time][target][LEVEL] message" with the date and time in UTC; records below info are dropped, and the
// HTTP client's own libraries are heard only from warn. The file never grows past 2,097,152 bytes: a line that
// would take it past the limit first moves the file to tallowen.log.1 (replacing the one there), so the log and
// the one before it are kept.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/log.hpp"
#include "platform/result.hpp"

namespace tallowen::app {

inline constexpr std::uintmax_t kLogFileLimitBytes = 2'097'152;
inline constexpr std::string_view kLogFileName = "tallowen.log";
inline constexpr std::string_view kRotatedLogFileName = "tallowen.log.1";

// One log line with its line feed: "[2026-01-19][08:00:00][tallowen::app][INFO] message\n". The message is written
// with its control characters escaped so that a record is always exactly one line.
std::string format_log_line(int64_t epoch_ms, std::string_view target, tallowen::platform::LogLevel level,
                            std::string_view message);

// Whether a record reaches the file: error, warn and info; for the HTTP client's libraries error and warn only.
bool log_record_passes(tallowen::platform::LogLevel level, std::string_view target);

// Opens tallowen.log in the folder and makes it the receiver of every log record. The folder and the logs in it
// are the user's alone: the folder made 0700 when missing, and it and its files closed to group and others when an
// earlier version left them open (a warning in the log when that fails); the log 0600. Fails with
// "configure log file {path}: {cause}".
tallowen::Status configure_log_file(const std::filesystem::path& folder);

// Makes standard error the receiver of every log record, in the file's line form: the start-up's fallback when
// the log file cannot be opened.
void configure_standard_error_log();

}  // namespace tallowen::app
