#include "service_log.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform/log_file.hpp"
#include "platform/program_data.hpp"
#include "platform/utf8.hpp"

namespace tallowen::blocker {

namespace {

using tallowen::platform::LogLevel;

constexpr std::string_view kLogFileName = "tallowen-blocker.log";

// The text with control characters escaped, cut to `limit` bytes ending in "…" when longer; a cut never splits
// a UTF-8 sequence. Only the first `limit` bytes are escaped: their escaped form holds more than enough.
std::string escaped_and_cut(std::string_view text, std::size_t limit) {
  constexpr std::string_view kCut = "…";
  const auto boundary = [](std::string_view bytes, std::size_t end) {
    while (end > 0 && end < bytes.size() && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80) --end;
    return end;
  };
  std::string escaped = tallowen::platform::escape_control_characters(text.substr(0, boundary(text, limit)));
  if (escaped.size() <= limit && text.size() <= limit) return escaped;
  escaped.resize(boundary(escaped, limit - kCut.size()));
  escaped += kCut;
  return escaped;
}

std::atomic<bool> g_create_log_folder{true};

}  // namespace

std::filesystem::path log_file_path() { return tallowen::platform::program_data_dir() / kLogFileName; }

std::filesystem::path rotated_log_file_path() { return tallowen::platform::rotated_log_path(log_file_path()); }

std::string format_log_line(const tallowen::platform::LocalTime& time, long pid, std::string_view message) {
  const int offset = time.utc_offset_seconds;
  const int offset_minutes = (offset < 0 ? -offset : offset) / 60;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02} [{}] {}\n", time.year, time.month, time.day,
                     time.hour, time.minute, time.second, offset < 0 ? '-' : '+', offset_minutes / 60,
                     offset_minutes % 60, pid, message);
}

namespace {

using tallowen::platform::LogFolder;

// The log tells who connected, what was killed and every order: it is root's alone.
void append_message(const std::filesystem::path& path, std::string_view message, LogFolder folder) {
  const auto& clock = tallowen::platform::clock();
  tallowen::platform::append_log_line(
      path, format_log_line(clock.local_time(clock.wall_ms()), static_cast<long>(::getpid()), message),
      kRotateAboveBytes, folder);
}

}  // namespace

void write_log(std::string_view message) {
  // Our own data folder under the system root may not exist yet on a fresh machine.
  append_message(log_file_path(), message, g_create_log_folder.load() ? LogFolder::make : LogFolder::leave);
}

void write_log_at(const std::filesystem::path& path, std::string_view message) {
  append_message(path, message, LogFolder::leave);
}

void stop_creating_log_folder() { g_create_log_folder.store(false); }

std::string outside_text(std::string_view text) { return escaped_and_cut(text, kMaxOutsideTextBytes); }

namespace {

// Each user's lines in the current minute.
struct UserLines {
  int64_t since_ns = 0;
  std::size_t written = 0;
  std::size_t left_out = 0;
};

std::mutex user_lines_mutex;
std::map<uint32_t, UserLines> user_lines;

// Over once a minute has passed, or when the clock reads earlier than the minute's start.
bool minute_over(const UserLines& lines, int64_t now_ns) {
  return now_ns < lines.since_ns || now_ns - lines.since_ns >= kUserLogWindowNs;
}

std::optional<std::string> summary_of(uint32_t uid, const UserLines& lines) {
  if (lines.left_out == 0) return std::nullopt;
  return fmt::format("uid {}: {} more line(s) left out of the log in the last minute", uid, lines.left_out);
}

}  // namespace

void write_user_log(uint32_t uid, std::string_view message) {
  if (uid == 0) {
    write_log(message);
    return;
  }
  const int64_t now_ns = tallowen::platform::clock().monotonic_ns();
  std::optional<std::string> summary;
  bool write = false;
  {
    std::lock_guard lock(user_lines_mutex);
    auto [found, added] = user_lines.try_emplace(uid, UserLines{now_ns, 0, 0});
    UserLines& lines = found->second;
    if (!added && minute_over(lines, now_ns)) {
      summary = summary_of(uid, lines);
      lines = UserLines{now_ns, 0, 0};
    }
    write = lines.written < kUserLinesPerMinute;
    if (write) ++lines.written;
    else ++lines.left_out;
  }
  if (summary) write_log(*summary);
  if (write) write_log(message);
}

void write_user_log_summaries() {
  const int64_t now_ns = tallowen::platform::clock().monotonic_ns();
  std::vector<std::string> summaries;
  {
    std::lock_guard lock(user_lines_mutex);
    // A user whose minute is over starts a new one with their next line.
    for (auto it = user_lines.begin(); it != user_lines.end();) {
      if (!minute_over(it->second, now_ns)) {
        ++it;
        continue;
      }
      if (std::optional<std::string> summary = summary_of(it->first, it->second)) summaries.push_back(*summary);
      it = user_lines.erase(it);
    }
  }
  for (const std::string& summary : summaries) write_log(summary);
}

bool LogFacade::enabled(LogLevel level) { return level == LogLevel::error || level == LogLevel::warn; }

void LogFacade::log(const tallowen::platform::LogRecord& record) {
  if (!enabled(record.level)) return;
  // The shared modules' messages carry outside text (process names, paths), which must neither split nor forge a
  // line nor grow it; one about a user's process counts against that user's lines.
  const std::string line = fmt::format("{} {}: {}", tallowen::platform::level_name(record.level),
                                       outside_text(record.target), outside_text(record.message));
  if (record.uid) write_user_log(*record.uid, line);
  else write_log(line);
}

void register_log_facade() {
  tallowen::platform::set_log_sink(&LogFacade::log);
  // Records the log would drop are not even formatted.
  tallowen::platform::set_max_log_level(LogLevel::warn);
}

}  // namespace tallowen::blocker
