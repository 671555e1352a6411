#include "platform/linux/spawn.hpp"

#include <fcntl.h>
#include <sys/wait.h>

namespace tallowen::platform {

namespace {

// The descriptor moved above the standard ones (close-on-exec kept), or -1 with errno set.
int above_standard(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int error_number = errno;
  ::close(fd);
  errno = error_number;
  return moved;
}

}  // namespace

void report_exec_failure(int report_fd) {
  const int error_number = errno;
  (void)!::write(report_fd, &error_number, sizeof error_number);
  ::_exit(127);
}

std::expected<PipeEnds, int> open_pipe_above_standard() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  PipeEnds pipe{above_standard(fds[0]), above_standard(fds[1])};
  if (pipe.read >= 0 && pipe.write >= 0) return pipe;
  const int error_number = errno;
  for (const int fd : {pipe.read, pipe.write}) {
    if (fd >= 0) ::close(fd);
  }
  return std::unexpected(error_number);
}

std::expected<pid_t, int> await_exec(pid_t pid, int fork_error, PipeEnds pipe) {
  ::close(pipe.write);
  if (pid < 0) {
    ::close(pipe.read);
    return std::unexpected(fork_error);
  }
  int exec_error = 0;
  ssize_t got = 0;
  do {
    got = ::read(pipe.read, &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  ::close(pipe.read);
  if (got != static_cast<ssize_t>(sizeof exec_error)) return pid;
  int ignored = 0;
  while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(exec_error);
}

}  // namespace tallowen::platform
