#include "platform/process_wait.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/child.hpp"
#include "platform/linux/spawn.hpp"
#include "platform/linux/wait.hpp"
#include "platform/os_error.hpp"

extern char** environ;

namespace tallowen::platform {

namespace {

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Runs in the forked child: only async-signal-safe calls until exec.
void exec_waited(char* const* argv, const char* output) {
  ::setsid();
  const int input = ::open("/dev/null", O_RDONLY);
  const int out = ::open(output, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (input < 0 || out < 0) return;
  if (::dup2(input, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(out, STDERR_FILENO) < 0) return;
  reset_signals_for_exec();
  ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
  ::execve(argv[0], argv, environ);
}

ProgramEnd end_of(int status) {
  if (WIFSIGNALED(status)) return ProgramEnd{std::nullopt, WTERMSIG(status)};
  return ProgramEnd{WEXITSTATUS(status), std::nullopt};
}

}  // namespace

Result<std::unique_ptr<WaitedProgram>> WaitedProgram::start(const WaitedStart& start) {
  if (start.argv.empty() || start.argv[0].empty()) return fail("no program to start");
  std::vector<std::string> arguments = start.argv;
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const std::string output = start.output.string();

  const std::expected<pid_t, int> spawned =
      spawn_with_error_pipe([&](int) { exec_waited(argv.data(), output.c_str()); });
  if (!spawned) return fail(os_error_text(spawned.error()));
  const pid_t pid = *spawned;
  // The child cannot be reaped before this: its pidfd names it for sure.
  const int pidfd = pidfd_open(pid);
  if (pidfd < 0) {
    const std::string error = last_os_error();
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return fail(error);
  }
  return std::unique_ptr<WaitedProgram>(new WaitedProgram(pid, pidfd));
}

WaitedProgram::~WaitedProgram() {
  ::close(pidfd_);
  if (ended_) return;
  const pid_t pid = pid_;
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

WaitEnd WaitedProgram::wait(std::chrono::milliseconds limit, const Event& interrupt) {
  if (ended_) return WaitEnd::ended;
  switch (wait_either(pidfd_, POLLIN, interrupt.native_handle(), limit)) {
    case WaitOutcome::first:
      break;
    case WaitOutcome::second:
      return WaitEnd::interrupted;
    case WaitOutcome::timed_out:
    case WaitOutcome::failed:
      return WaitEnd::limit;
  }
  int status = 0;
  pid_t waited = 0;
  do {
    waited = ::waitpid(pid_, &status, 0);
  } while (waited < 0 && errno == EINTR);
  ended_ = true;
  end_ = end_of(status);
  return WaitEnd::ended;
}

Result<std::unique_ptr<ProcessWatch>> ProcessWatch::of(int pid) {
  if (pid <= 0) return fail("no process to follow");
  const int pidfd = pidfd_open(pid);
  if (pidfd < 0) return fail(last_os_error());
  return std::unique_ptr<ProcessWatch>(new ProcessWatch(pidfd));
}

ProcessWatch::~ProcessWatch() { ::close(pidfd_); }

bool ProcessWatch::wait_end(std::chrono::milliseconds limit) { return wait_readable(pidfd_, limit); }

Status ProcessWatch::send_signal(int number) {
  if (::syscall(SYS_pidfd_send_signal, pidfd_, number, nullptr, 0) != 0) return fail(last_os_error());
  return {};
}

}  // namespace tallowen::platform
