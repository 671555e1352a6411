// Real-time scheduling as the tests see it: whether this machine lets the tests' user raise a process to it
// (root without the capability, as in some containers, may not), and the scheduling classes of a process's
// threads.
#pragma once

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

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

// Each thread's class (SCHED_OTHER, SCHED_FIFO, ...), without the reset-on-fork flag; threads that ended while
// they were listed are left out.
inline std::vector<int> thread_policies(pid_t pid) {
  std::vector<int> policies;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    const int policy = ::sched_getscheduler(std::stoi(task.path().filename().string()));
    if (policy >= 0) policies.push_back(policy & ~SCHED_RESET_ON_FORK);
  }
  return policies;
}

}  // namespace tallowen::test
