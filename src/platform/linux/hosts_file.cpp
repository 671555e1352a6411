#include "platform/hosts_file.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "platform/os_error.hpp"
#include "platform/sysroot.hpp"

namespace tallowen::platform {

std::filesystem::path hosts_path() { return system_path("/etc/hosts"); }

std::filesystem::path hosts_temp_path() { return system_path("/etc/hosts.tallowen.tmp"); }

std::filesystem::path hosts_redo_path() { return system_path("/etc/hosts.tallowen.redo"); }

Result<std::string> read_hosts_file() {
  Result<std::optional<std::string>> bytes = read_file_if_exists(hosts_path());
  if (!bytes) return fail(bytes.error());
  return bytes->value_or(std::string());
}

namespace {

// Whether a missing hosts file could be created: probed by creating the temporary file beside it.
bool missing_hosts_file_creatable() {
  const std::filesystem::path probe = hosts_temp_path();
  const int probe_fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (probe_fd < 0) return false;
  ::close(probe_fd);
  ::unlink(probe.c_str());
  return true;
}

}  // namespace

Result<HostsFileForRewrite> read_hosts_for_rewrite() {
  const std::filesystem::path path = hosts_path();
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) return HostsFileForRewrite{};
    return HostsFileForRewrite{missing_hosts_file_creatable(), {}};
  }
  // Sized from the file, so that it is read in one call (and a last one that finds its end).
  HostsFileForRewrite file{true, {}};
  struct stat info{};
  if (::fstat(fd, &info) == 0 && info.st_size > 0) file.bytes.resize(static_cast<std::size_t>(info.st_size) + 1);
  std::size_t size = 0;
  for (;;) {
    if (size == file.bytes.size()) file.bytes.resize(size + 65536);
    const ssize_t got = ::read(fd, file.bytes.data() + size, file.bytes.size() - size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const std::string error = fmt::format("read {}: {}", path.string(), last_os_error());
      ::close(fd);
      return fail(error);
    }
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
  }
  ::close(fd);
  file.bytes.resize(size);
  return file;
}

namespace {

// The inode flags that refuse every write, even root's, in words; none when the file has neither.
std::optional<std::string> unchangeable_by_flags(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  int flags = 0;
  const bool read = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  ::close(fd);
  if (!read) return std::nullopt;
  if ((flags & FS_IMMUTABLE_FL) != 0) return fmt::format("{} is immutable (chattr +i)", path.string());
  if ((flags & FS_APPEND_FL) != 0) return fmt::format("{} is append-only (chattr +a)", path.string());
  return std::nullopt;
}

}  // namespace

std::optional<HostsWriteRefusal> hosts_write_refusal() {
  const std::filesystem::path path = hosts_path();
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return std::nullopt;
  }
  int error_number = errno;
  std::filesystem::path refused = path;
  if (error_number == ENOENT) {
    if (missing_hosts_file_creatable()) return std::nullopt;
    error_number = errno;
    refused = hosts_temp_path();
  }
  if (error_number == EISDIR) return HostsWriteRefusal{false, fmt::format("{} is a folder, not a file", refused.string())};
  if (std::optional<std::string> flags = unchangeable_by_flags(refused)) return HostsWriteRefusal{false, *flags};
  if (error_number == EROFS)
    return HostsWriteRefusal{false, fmt::format("{} is on a read-only file system", refused.string())};
  const bool rights = (error_number == EACCES || error_number == EPERM) && ::geteuid() != 0;
  return HostsWriteRefusal{rights, fmt::format("{}: {}", refused.string(), os_error_text(error_number))};
}

bool hosts_file_writable() { return !hosts_write_refusal(); }

void remove_hosts_temp() { ::unlink(hosts_temp_path().c_str()); }

Status replace_hosts_file(std::string_view bytes, const ReplaceFaults& faults) {
  // The service writes the block afresh at every start, so a rename lost in a crash costs nothing: the
  // folder is not synced (it would cost as much again as the write).
  return replace_file_through(hosts_path(), hosts_temp_path(), bytes, faults, RenameSync::none);
}

Status write_hosts_in_place(std::string_view bytes, const InPlaceFaults& faults) {
  return write_file_in_place(hosts_path(), hosts_redo_path(), bytes, faults);
}

Result<InPlaceRecord> finish_interrupted_hosts_write() {
  return finish_in_place_write(hosts_path(), hosts_redo_path());
}

Status drop_hosts_redo_record() { return drop_in_place_record(hosts_redo_path()); }

}  // namespace tallowen::platform
