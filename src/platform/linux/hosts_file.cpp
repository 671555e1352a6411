#include "platform/hosts_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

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

bool hosts_file_writable() {
  const int fd = ::open(hosts_path().c_str(), O_RDWR | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  if (errno != ENOENT) return false;
  // Only a missing hosts file is probed by creating the temporary file beside it.
  const std::filesystem::path probe = hosts_temp_path();
  const int probe_fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (probe_fd < 0) return false;
  ::close(probe_fd);
  ::unlink(probe.c_str());
  return true;
}

void remove_hosts_temp() { ::unlink(hosts_temp_path().c_str()); }

Status replace_hosts_file(std::string_view bytes, const ReplaceFaults& faults) {
  // The service writes the block afresh at every start, so a rename lost in a crash costs nothing: the
  // folder is not synced (it would cost as much again as the write).
  return replace_file_through(hosts_path(), hosts_temp_path(), bytes, faults, RenameSync::none);
}

Status write_hosts_in_place(std::string_view bytes, const InPlaceFaults& faults) {
  return write_file_in_place(hosts_path(), hosts_redo_path(), bytes, faults);
}

Result<bool> finish_interrupted_hosts_write() { return finish_in_place_write(hosts_path(), hosts_redo_path()); }

}  // namespace tallowen::platform
