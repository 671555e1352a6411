#include "platform/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "platform/os_error.hpp"

namespace tallowen::platform {

namespace {

// A log is appended to only when it is the writer's own plain file of one name (never through a link, never
// another name of someone else's file); anything else in its place, a FIFO nobody reads included, is removed and
// the log started again.
OwnedFd open_for_append(const std::filesystem::path& path) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  for (int attempt = 0; attempt < 2; ++attempt) {
    OwnedFd fd(::open(path.c_str(), kFlags | O_NONBLOCK, 0600));
    if (!fd.valid() && errno != ELOOP && errno != ENXIO) return fd;
    struct stat info {};
    if (fd.valid() && ::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
        info.st_nlink == 1) {
      if ((info.st_mode & 077) != 0) ::fchmod(fd.get(), 0600);
      return fd;
    }
    fd.reset();
    if (::unlink(path.c_str()) != 0) return OwnedFd();
  }
  return OwnedFd();
}

// Writes the whole line; stops at the first failure.
void write_line(int fd, std::string_view line) {
  while (!line.empty()) {
    const ssize_t written = ::write(fd, line.data(), line.size());
    if (written > 0) {
      line.remove_prefix(static_cast<std::size_t>(written));
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

}  // namespace

std::filesystem::path rotated_log_path(const std::filesystem::path& path) {
  std::filesystem::path rotated = path;
  rotated += ".1";
  return rotated;
}

Result<std::shared_ptr<LogFile>> LogFile::open(const std::filesystem::path& path, std::uintmax_t limit_bytes) {
  OwnedFd fd = open_for_append(path);
  if (!fd.valid()) return fail(last_os_error());
  return std::shared_ptr<LogFile>(new LogFile(path, limit_bytes, std::move(fd)));
}

bool LogFile::rotate() {
  if (::rename(path_.c_str(), rotated_log_path(path_).c_str()) != 0) return false;
  OwnedFd fresh = open_for_append(path_);
  if (!fresh.valid()) return false;
  fd_ = std::move(fresh);
  return true;
}

void LogFile::append(std::string_view line) {
  std::lock_guard lock(mutex_);
  struct stat info {};
  if (::fstat(fd_.get(), &info) == 0 && info.st_size > 0 &&
      static_cast<std::uintmax_t>(info.st_size) + line.size() > limit_bytes_) {
    // The full log moves aside and the line starts a new one; only where that cannot be done is the old log
    // dropped (appends land at the new end).
    if (!rotate() && ::ftruncate(fd_.get(), 0) != 0) return;
  }
  write_line(fd_.get(), line);
}

void append_log_line(const std::filesystem::path& path, std::string_view line, std::uintmax_t limit_bytes,
                     LogFolder folder) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && static_cast<std::uintmax_t>(info.st_size) > limit_bytes) {
    std::rename(path.c_str(), rotated_log_path(path).c_str());
  }
  OwnedFd fd = open_for_append(path);
  if (!fd.valid() && errno == ENOENT && folder == LogFolder::make) {
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    fd = open_for_append(path);
  }
  if (fd.valid()) write_line(fd.get(), line);
}

}  // namespace tallowen::platform
