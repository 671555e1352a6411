// Starting a program in a forked child whose failure up to its exec comes back to the parent: a close-on-exec
// pipe carries the child's errno, and closes with nothing sent once the exec succeeded.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <expected>

namespace tallowen::platform {

// In the forked child: sends errno to the parent and ends the child (exit code 127). Async-signal-safe.
[[noreturn]] void report_exec_failure(int report_fd);

struct PipeEnds {
  int read = -1;
  int write = -1;
};

// A close-on-exec pipe whose ends lie above the standard descriptors, so that a child placing its own on 0, 1
// and 2 never overwrites one of them; errno on failure.
std::expected<PipeEnds, int> open_pipe_above_standard();

// The parent's side after the fork: closes the pipe and answers the child's pid once its exec succeeded, else
// the errno of the fork (`fork_error` when `pid` < 0) or of the child's failure (the child reaped).
std::expected<pid_t, int> await_exec(pid_t pid, int fork_error, PipeEnds pipe);

// Forks; the child runs `start_child(report_fd)`, which makes async-signal-safe calls only and execs or calls
// report_exec_failure (returning counts as a failure too). Answers the child's pid once its exec succeeded, else
// the errno of the failed step.
template <class StartChild>
std::expected<pid_t, int> spawn_with_error_pipe(StartChild&& start_child) {
  const std::expected<PipeEnds, int> pipe = open_pipe_above_standard();
  if (!pipe) return std::unexpected(pipe.error());
  const pid_t pid = ::fork();
  if (pid == 0) {
    start_child(pipe->write);
    report_exec_failure(pipe->write);
  }
  return await_exec(pid, errno, *pipe);
}

}  // namespace tallowen::platform
