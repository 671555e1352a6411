#include "service_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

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

// The log tells who connected, what was killed and every order: it is root's alone (0600), and a file left
// readable by others is made so. Only our own plain file is appended to (never through a link, never another
// name of someone else's file): anything else in its place is removed and the log started again.
int open_for_append(const std::filesystem::path& path) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0 && errno != ELOOP && errno != ENXIO) return fd;  // a link, or a FIFO nobody reads
    struct stat info {};
    if (fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
        info.st_nlink == 1) {
      if ((info.st_mode & 077) != 0) ::fchmod(fd, 0600);
      return fd;
    }
    if (fd >= 0) ::close(fd);
    if (::unlink(path.c_str()) != 0) return -1;
  }
  return -1;
}

std::atomic<bool> g_create_log_folder{true};

// Where a log at `path` is moved once full (one older generation).
std::filesystem::path rotated_path(std::filesystem::path path) {
  path.replace_extension("log.1");
  return path;
}

}  // namespace

std::filesystem::path log_file_path() { return tallowen::platform::program_data_dir() / kLogFileName; }

std::filesystem::path rotated_log_file_path() { return rotated_path(log_file_path()); }

std::string format_log_line(const tallowen::platform::LocalTime& time, long pid, std::string_view message) {
  const int offset = time.utc_offset_seconds;
  const int offset_minutes = (offset < 0 ? -offset : offset) / 60;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02} [{}] {}\n", time.year, time.month, time.day,
                     time.hour, time.minute, time.second, offset < 0 ? '-' : '+', offset_minutes / 60,
                     offset_minutes % 60, pid, message);
}

namespace {

// Appends one line to the log at `path`, moving a full one aside first; its folder is made only when `make_folder`.
void append_log_line(const std::filesystem::path& path, std::string_view message, bool make_folder) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && static_cast<std::uintmax_t>(info.st_size) > kRotateAboveBytes) {
    // A failed rename is ignored: the file keeps growing and the next message tries again.
    std::rename(path.c_str(), rotated_path(path).c_str());
  }

  int fd = open_for_append(path);
  if (fd < 0 && errno == ENOENT && make_folder) {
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

}  // namespace

void write_log(std::string_view message) { append_log_line(log_file_path(), message, g_create_log_folder.load()); }

void write_log_at(const std::filesystem::path& path, std::string_view message) {
  append_log_line(path, message, false);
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
