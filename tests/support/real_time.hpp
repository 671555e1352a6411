// Whether this machine lets the tests' user raise a process to real-time scheduling (root without the
// capability, as in some containers, may not).
#pragma once

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tallowen::test {

inline bool real_time_allowed() {
  const pid_t child = ::fork();
  if (child == 0) {
    const sched_param lowest{.sched_priority = 1};
    ::_exit(::sched_setscheduler(0, SCHED_FIFO, &lowest) == 0 ? 0 : 1);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace tallowen::test
