// Child processes: run from an argument vector (never a shell), descriptors closed on exec, output captured,
// killed when the time limit passes.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace tallowen::platform {

struct ChildRequest {
  std::vector<std::string> argv;  // argv[0] is the program, looked up on PATH when it holds no slash
  std::string stdin_bytes;        // written to the child's standard input, which is then closed
  std::chrono::milliseconds time_limit{30'000};
};

struct ChildResult {
  std::optional<int> exit_code;    // none when a signal ended the child
  std::optional<int> term_signal;  // the signal that ended it, if any
  bool timed_out = false;          // the time limit passed and the child was killed
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// Runs the child to its end. Fails only when it cannot be started:
// "run {program}: message (os error N)". At the time limit the child's process group is killed (SIGKILL).
Result<ChildResult> run_child(const ChildRequest& request);

// The program run_child would start for this argv[0]: a name with a slash as it is, else the first
// executable file of that name on PATH (empty PATH entries are skipped). Nothing when there is none.
std::optional<std::filesystem::path> find_program(std::string_view name);

// In a forked child before exec: default handling for every signal and nothing blocked, whatever the parent
// had set (it may ignore SIGPIPE). Async-signal-safe.
void reset_signals_for_exec();

// Replaces this whole process (every thread of it) by the program, argv[0] its full path, with this process's
// environment; every descriptor but the standard ones is closed on the way. Returns only when that failed:
// "exec {program}: message (os error N)".
Status exec_in_place(const std::vector<std::string>& argv);

}  // namespace tallowen::platform
