// Waiting on processes with a bound. A waited program is one this process starts to learn how it ends (the
// blocker service's package installer): it runs in a session of its own with standard input from /dev/null and
// its output written to a file, and nothing here ever kills it; when a wait ends first (its bound, or the starter
// stopping), it goes on to its own end. A process watch follows a process this one did not start (a client that
// is expected to end) until it ends.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/event.hpp"
#include "platform/result.hpp"

namespace tallowen::platform {

enum class WaitEnd { ended, limit, interrupted };

struct ProgramEnd {
  std::optional<int> exit_code;  // none when a signal ended it
  std::optional<int> signal;
};

struct WaitedStart {
  std::vector<std::string> argv;  // argv[0] is the program's full path
  std::filesystem::path output;   // created (0600) or emptied, never through a link; standard output and error
};

class WaitedProgram {
 public:
  // Starts it and answers once exec succeeded. Errors: "message (os error N)".
  static Result<std::unique_ptr<WaitedProgram>> start(const WaitedStart& start);
  // A program still running is left to run; a thread of its own then reaps it when it ends.
  ~WaitedProgram();
  WaitedProgram(const WaitedProgram&) = delete;
  WaitedProgram& operator=(const WaitedProgram&) = delete;

  int pid() const { return pid_; }
  // Waits until the program ends (end() then tells how), the limit passes or `interrupt` is set.
  WaitEnd wait(std::chrono::milliseconds limit, const Event& interrupt);
  const ProgramEnd& end() const { return end_; }

 private:
  WaitedProgram(int pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  int pid_;
  int pidfd_;
  bool ended_ = false;
  ProgramEnd end_;
};

class ProcessWatch {
 public:
  // Follows the process while it runs. Fails when it is gone already or cannot be followed.
  static Result<std::unique_ptr<ProcessWatch>> of(int pid);
  ~ProcessWatch();
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;

  // True once the process has ended; false when the limit passed first.
  bool wait_end(std::chrono::milliseconds limit);
  // Sends the signal to the process followed, never to a later one under its id. Errors: "message (os error N)".
  Status send_signal(int number);

 private:
  explicit ProcessWatch(int pidfd) : pidfd_(pidfd) {}
  int pidfd_;
};

}  // namespace tallowen::platform
