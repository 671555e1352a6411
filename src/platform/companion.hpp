// A companion program: one this process starts to live exactly as long as itself, such as the local account
// service the desktop application starts for its session. It starts from an argument vector (never a shell)
// with standard input from /dev/null and its output appended to a file, and a thread of its own waits on it;
// the kernel sends it SIGTERM when that thread, and so this process, ends, even when this process is killed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace tallowen::platform {

struct CompanionStart {
  std::vector<std::string> argv;  // argv[0] is the program's full path
  std::filesystem::path output;   // created (0600) when missing, appended to
  // When the output file holds this many bytes or more at the start, it is first moved to the name with ".1"
  // added (replacing the file there), so that it and the one before it are kept; 0 never moves it.
  std::uintmax_t output_limit_bytes = 0;
};

// Starts the companion and answers its process id once exec succeeded; `ended` runs on the waiting thread with
// the companion's description of its end ("exit code N" or "signal N") should it end first. Errors:
// "start {program}: message (os error N)".
Result<int> start_companion(const CompanionStart& start, std::function<void(std::string)> ended);

// Ends a companion this process started and that still runs: SIGTERM, then SIGKILL when it has not ended after
// `grace`. Answers once it ended and its `ended` ran (at once for a companion that already did, or a process id
// that is not one).
void end_companion(int pid, std::chrono::milliseconds grace);

}  // namespace tallowen::platform
