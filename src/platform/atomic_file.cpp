#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/os_error.hpp"

namespace tallowen::platform {

namespace {

constexpr std::string_view kLogTarget = "tallowen::platform";

// The errno an injected fault reports.
constexpr int kInjectedError = EIO;

std::string_view step_text(ReplaceStep step) {
  switch (step) {
    case ReplaceStep::create_temp: return "create temporary file for";
    case ReplaceStep::write: return "write";
    case ReplaceStep::flush: return "flush";
    case ReplaceStep::sync: return "sync";
    case ReplaceStep::rename: return "rename";
  }
  return "replace";
}

std::unexpected<std::string> step_error(ReplaceStep step, const std::filesystem::path& path, int error_number) {
  return fail(fmt::format("{} {}: {}", step_text(step), path.string(), os_error_text(error_number)));
}

// True when the step should fail, as if the system had refused it; errno is then set.
bool injected(const ReplaceFaults& faults, ReplaceStep step) {
  if (faults.fail_at != step) return false;
  errno = kInjectedError;
  return true;
}

std::filesystem::path unique_temp_path(const std::filesystem::path& target) {
  static std::atomic<unsigned> counter{0};
  const std::string name =
      fmt::format(".{}.{}.{}.tmp", target.filename().string(), ::getpid(), counter.fetch_add(1));
  return target.parent_path() / name;
}

// Opens the temporary file exclusively: under a fresh name, or under a fixed one after removing whatever is
// there, so that the file written is always one this process just made.
int open_temp(const std::filesystem::path& target, const std::filesystem::path* fixed_temp,
              std::filesystem::path& temp) {
  if (fixed_temp != nullptr) {
    temp = *fixed_temp;
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return -1;
    return ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = unique_temp_path(target);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Writes all the bytes at the offset; false with errno set when the file refused them.
bool write_all_at(int fd, std::string_view bytes, off_t offset);

// Writes through a temporary file beside the target and renames it over the target: the bytes go straight to
// the file in one write (no buffering layer), are synced, and the file is closed before the rename.
Status replace_through_temp(const std::filesystem::path& target, const std::filesystem::path* fixed_temp,
                            std::string_view bytes, const ReplaceFaults& faults, bool owner_only,
                            RenameSync rename_sync = RenameSync::folder) {
  std::filesystem::path temp;
  if (injected(faults, ReplaceStep::create_temp)) return step_error(ReplaceStep::create_temp, target, errno);
  const int fd = open_temp(target, fixed_temp, temp);
  if (fd < 0) return step_error(ReplaceStep::create_temp, target, errno);

  // Abandons the temporary file and reports the failed step.
  const auto abandon = [&](ReplaceStep step, int error_number) {
    ::close(fd);
    ::unlink(temp.c_str());
    return step_error(step, target, error_number);
  };

  // A replaced file keeps its permissions; a file for its owner alone is 0600 whatever it was.
  struct stat existing{};
  if (owner_only) {
    if (::fchmod(fd, 0600) != 0) return abandon(ReplaceStep::create_temp, errno);
  } else if (::stat(target.c_str(), &existing) == 0 && ::fchmod(fd, existing.st_mode & 07777) != 0) {
    return abandon(ReplaceStep::create_temp, errno);
  }
  if (injected(faults, ReplaceStep::write) || !write_all_at(fd, bytes, 0)) return abandon(ReplaceStep::write, errno);
  if (injected(faults, ReplaceStep::sync) || ::fsync(fd) != 0) return abandon(ReplaceStep::sync, errno);
  // Closing reports what a file system could only tell at the end (as a flush would).
  if (injected(faults, ReplaceStep::flush)) return abandon(ReplaceStep::flush, errno);
  if (::close(fd) != 0) {
    const int error_number = errno;
    ::unlink(temp.c_str());
    return step_error(ReplaceStep::flush, target, error_number);
  }
  if (injected(faults, ReplaceStep::rename) || ::rename(temp.c_str(), target.c_str()) != 0) {
    const int error_number = errno;
    ::unlink(temp.c_str());
    return step_error(ReplaceStep::rename, target, error_number);
  }

  if (rename_sync == RenameSync::none) return {};
  // Make the rename itself durable. Some file systems cannot sync a folder (EINVAL); that is no failure.
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd >= 0) {
    const bool synced = ::fsync(folder_fd) == 0 || errno == EINVAL;
    const int error_number = errno;
    ::close(folder_fd);
    if (!synced) return step_error(ReplaceStep::sync, folder, error_number);
  }
  return {};
}

bool write_all_at(int fd, std::string_view bytes, off_t offset) {
  while (!bytes.empty()) {
    const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) {
      errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
    offset += written;
  }
  return true;
}

Result<std::string> read_fd(int fd, const std::filesystem::path& path) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("read {}: {}", path.string(), last_os_error()));
    }
    if (got == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

Status replace_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                               const ReplaceFaults& faults) {
  return replace_through_temp(target, nullptr, bytes, faults, false);
}

Status replace_file_through(const std::filesystem::path& target, const std::filesystem::path& temp,
                            std::string_view bytes, const ReplaceFaults& faults, RenameSync rename_sync) {
  return replace_through_temp(target, &temp, bytes, faults, false, rename_sync);
}

Status replace_private_file_through(const std::filesystem::path& target, const std::filesystem::path& temp,
                                    std::string_view bytes, const ReplaceFaults& faults) {
  return replace_through_temp(target, &temp, bytes, faults, true);
}

namespace {

// Writes the bytes at the start of the open file, cuts it to their length and syncs it.
bool overwrite(int fd, std::string_view content) {
  return write_all_at(fd, content, 0) && ::ftruncate(fd, static_cast<off_t>(content.size())) == 0 && ::fsync(fd) == 0;
}

std::filesystem::path redo_temp_path(const std::filesystem::path& redo) {
  std::filesystem::path temp = redo;
  temp += ".tmp";
  return temp;
}

}  // namespace

Status write_file_in_place(const std::filesystem::path& path, const std::filesystem::path& redo, std::string_view bytes,
                           const InPlaceFaults& faults) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return fail(fmt::format("write {}: {}", path.string(), last_os_error()));
  const Result<std::string> previous = read_fd(fd, path);
  if (!previous) {
    ::close(fd);
    return fail(previous.error());
  }

  const Status recorded = replace_private_file_through(redo, redo_temp_path(redo), bytes);
  if (!recorded) log_warn(kLogTarget, "writing {} in place without a redo record: {}", path.string(), recorded.error());

  bool written = false;
  if (faults.die_before_truncate) {
    write_all_at(fd, bytes, 0);
    ::close(fd);
    return fail(fmt::format("write {}: stopped before the truncate (test)", path.string()));
  }
  if (faults.fail_mid_write) {
    // Leave the file half-written, as a full disk would.
    write_all_at(fd, bytes.substr(0, bytes.size() / 2), 0);
    errno = EIO;
  } else {
    written = overwrite(fd, bytes);
  }
  if (written) {
    ::close(fd);
    if (recorded) ::unlink(redo.c_str());
    return {};
  }

  std::string message = fmt::format("write {}: {}", path.string(), last_os_error());
  if (overwrite(fd, *previous)) {
    if (recorded) ::unlink(redo.c_str());
  } else {
    message += fmt::format("; restoring the previous bytes failed: {}", last_os_error());
  }
  ::close(fd);
  return fail(std::move(message));
}

Result<bool> finish_in_place_write(const std::filesystem::path& path, const std::filesystem::path& redo) {
  ::unlink(redo_temp_path(redo).c_str());
  Result<std::optional<std::string>> record = read_file_if_exists(redo);
  if (!record) return fail(record.error());
  if (!*record) return false;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return fail(fmt::format("write {}: {}", path.string(), last_os_error()));
  const bool written = overwrite(fd, **record);
  const std::string error = written ? std::string() : last_os_error();
  ::close(fd);
  if (!written) return fail(fmt::format("write {}: {}", path.string(), error));
  if (::unlink(redo.c_str()) != 0) return fail(fmt::format("remove {}: {}", redo.string(), last_os_error()));
  return true;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("read {}: {}", path.string(), last_os_error()));
  Result<std::string> bytes = read_fd(fd, path);
  ::close(fd);
  return bytes;
}

Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(fmt::format("read {}: {}", path.string(), last_os_error()));
  }
  Result<std::string> bytes = read_fd(fd, path);
  ::close(fd);
  if (!bytes) return fail(bytes.error());
  return std::optional<std::string>(std::move(*bytes));
}

}  // namespace tallowen::platform
