// The service's log: tallowen-blocker.log in the ProgramData folder, one line per message, opened and closed
// for every message so that another program may rename or truncate it at any time. Above 5,242,880 bytes the
// file is moved to tallowen-blocker.log.1 (one older generation) before the next line is written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <cstddef>

#include "platform/clock.hpp"
#include "platform/log.hpp"

namespace tallowen::blocker {

inline constexpr std::uintmax_t kRotateAboveBytes = 5'242'880;

std::filesystem::path log_file_path();
std::filesystem::path rotated_log_file_path();

// "{local time %Y-%m-%dT%H:%M:%S%:z} [{pid}] {message}\n"; the message is written unchanged.
std::string format_log_line(const tallowen::platform::LocalTime& time, long pid, std::string_view message);

// Appends one line; never fails towards the caller (a message that cannot be written is dropped).
void write_log(std::string_view message);
// The same into the log at `path`, the service's log when a task that outlives requests began; a folder gone
// since is not made again.
void write_log_at(const std::filesystem::path& path, std::string_view message);

// From now on a missing log folder is not made again (its lines are dropped): a removed package's service
// writes nothing into the folder a purge takes away.
void stop_creating_log_folder();

inline constexpr std::size_t kMaxOutsideTextBytes = 256;
inline constexpr std::size_t kUserLinesPerMinute = 20;
inline constexpr int64_t kUserLogWindowNs = 60'000'000'000;

// Text from outside the service (a path, a program name, an error naming them) as it goes into a line: control
// characters escaped, then cut to 256 bytes ending in "…" when longer.
std::string outside_text(std::string_view text);

// A line caused by a request, an order or a process of `uid`: at most 20 a minute for each user (root is not
// limited), the rest counted and summed up in one line ("uid {}: {} more line(s) left out of the log in the
// last minute") once the minute is over.
void write_user_log(uint32_t uid, std::string_view message);

// Writes the summaries of the users whose minute is over; the enforcement tick calls it every second.
void write_user_log_summaries();

// The receiver of the shared modules' log records: errors and warnings become "LEVEL target: message" lines
// of the service log, each part as outside_text makes it, counted against the record's user when it names one;
// other levels are dropped.
struct LogFacade {
  static bool enabled(tallowen::platform::LogLevel level);
  static void log(const tallowen::platform::LogRecord& record);
};

// Makes LogFacade the process-wide receiver of the shared modules' records.
void register_log_facade();

}  // namespace tallowen::blocker
