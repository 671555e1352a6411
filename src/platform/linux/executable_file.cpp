/*
 * Tells scripts from ELF binaries by the first bytes of a regular file that the process may
 * execute and read; everything else counts as not executable.
 */
#include "platform/executable_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace tallowen::platform {

ExecutableKind executable_kind(const std::filesystem::path& path) {
  if (::access(path.c_str(), X_OK) != 0) return ExecutableKind::not_executable;
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before fstat can rule
  // it out.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return ExecutableKind::not_executable;
  struct stat info {};
  char head[4] = {};
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  const ssize_t length = regular ? ::read(fd, head, sizeof head) : -1;
  ::close(fd);
  if (length >= 2 && head[0] == '#' && head[1] == '!') return ExecutableKind::script;
  if (length == 4 && std::memcmp(head, "\x7f" "ELF", 4) == 0) return ExecutableKind::binary;
  return ExecutableKind::not_executable;
}

}  // namespace tallowen::platform
