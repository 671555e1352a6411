// Log files: whole lines appended to a file of a fixed name, its writer's alone, and kept below a size limit by
// moving the full file to the name with ".1" added (replacing the one there), so that the log and the one before
// it are kept. A log is 0600, and only the writer's own plain file of one name is appended to: anything else in its
// place (a link, a FIFO, another user's file, a second name of one) is removed and the log begun again, and a file
// left readable by others is made the owner's alone. A line that cannot be written is dropped: logging never fails
// its caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/owned_fd.hpp"
#include "platform/result.hpp"

namespace tallowen::platform {

// Where a full log at `path` is moved.
std::filesystem::path rotated_log_path(const std::filesystem::path& path);

// A log its one writer keeps open. A line that would take the file past the limit first moves it aside (a line
// alone above the limit is still written); where that move fails, the file is emptied instead.
class LogFile {
 public:
  // Opens (or creates) the file for appending. Errors: the cause alone, "... (os error N)".
  static Result<std::shared_ptr<LogFile>> open(const std::filesystem::path& path, std::uintmax_t limit_bytes);
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  void append(std::string_view line);

 private:
  LogFile(std::filesystem::path path, std::uintmax_t limit_bytes, OwnedFd fd)
      : path_(std::move(path)), limit_bytes_(limit_bytes), fd_(std::move(fd)) {}
  // Moves the full file aside and opens a new one under the name; false when either step failed.
  bool rotate();
  std::mutex mutex_;
  const std::filesystem::path path_;
  const std::uintmax_t limit_bytes_;
  OwnedFd fd_;
};

// Whether appending to a log whose folder is missing makes the folder first.
enum class LogFolder { make, leave };

// Appends one line to the log at `path`, opened and closed for this line alone so that another program may rename
// or truncate the file at any time. A file already past `limit_bytes` is moved aside first; where that move fails
// the file keeps growing and the next line tries again.
void append_log_line(const std::filesystem::path& path, std::string_view line, std::uintmax_t limit_bytes,
                     LogFolder folder);

}  // namespace tallowen::platform
