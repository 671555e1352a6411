// Code run as another user of this computer: a forked child that drops to the uid (groups and gid alike) and
// runs a body whose result is its exit code. Tests run as root; a child forked from a test with threads only
// makes async-signal-safe calls (sockets, poll, read, write) until it ends.
#pragma once

#include <grp.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace tallowen::test {

// A uid no account of this machine has, and nobody's.
inline constexpr uid_t kNobody = 65534;

// Runs `body` in a child process as `uid`; the child's exit code is its result (100: the uid could not be taken).
template <class Body>
pid_t start_as(uid_t uid, Body body) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(100);
  ::_exit(body());
}

// Waits for the child: its exit code, or 200 + the signal that ended it.
inline int exit_code(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace tallowen::test
