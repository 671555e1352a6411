// The programs the blocker service runs to configure the machine's DNS routing (ip, resolvectl), behind one
// interface so that tests script them. Each command runs from an argument vector under child.hpp's rules.
#pragma once

#include <string>
#include <vector>

#include "platform/child.hpp"
#include "platform/result.hpp"

namespace tallowen::platform {

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;

  // Runs the command to its end; fails only when it cannot be started ("run {program}: message (os error N)").
  virtual Result<ChildResult> run(const std::vector<std::string>& argv) = 0;
};

// The machine's programs, through run_child.
CommandRunner& system_command_runner();

// Runs the command and requires exit code 0: what it printed on standard output. Errors
// "{command}: {stderr, else how it ended}".
Result<std::string> run_checked(CommandRunner& runner, const std::vector<std::string>& argv);

}  // namespace tallowen::platform
