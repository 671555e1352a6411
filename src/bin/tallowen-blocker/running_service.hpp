// The running service as an administrator finds it: its pid file, <sysroot>/run/tallowen/blocker.pid (root's
// alone, beside the socket), written once the service holds its socket and removed when it stops, names it to
// `--stop` and to a second copy.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tallowen::blocker {

inline constexpr std::string_view kProgramName = "tallowen-blocker-service";
inline constexpr std::chrono::seconds kStopLimit{30};

std::filesystem::path pid_file_path();

// The pid file for as long as the object lives: written at construction (a failure is logged, the service
// runs on without it), removed at destruction when it still names this process.
class PidFileHold {
 public:
  PidFileHold();
  ~PidFileHold();
  PidFileHold(const PidFileHold&) = delete;
  PidFileHold& operator=(const PidFileHold&) = delete;
};

// The service the pid file names; none without a file, or when that process is gone or another program.
std::optional<int> running_service_pid();

// `--stop`: asks the service the pid file names to stop as SIGTERM does and waits until it has ended. Answers the
// exit code: 0 once it ended, 3 when none was running, 1 when it could not be asked or did not end within the
// limit (it is then left running). Says which on standard output (standard error for the failures).
int stop_running_service(std::chrono::milliseconds limit = kStopLimit);

}  // namespace tallowen::blocker
