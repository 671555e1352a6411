/*
 * Runs a child process through a replaceable runner and turns the outcome into either its stdout
 * or an error that starts with the command.
 */
#include "platform/command_runner.hpp"

#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tallowen::platform {

namespace {

class SystemCommandRunner final : public CommandRunner {
 public:
  Result<ChildResult> run(const std::vector<std::string>& argv) override {
    ChildRequest request;
    request.argv = argv;
    return run_child(request);
  }
};

}  // namespace

CommandRunner& system_command_runner() {
  static SystemCommandRunner runner;
  return runner;
}

Result<std::string> run_checked(CommandRunner& runner, const std::vector<std::string>& argv) {
  // For messages only: arguments are joined unquoted, so {"ls", "a b"} reads "ls a b".
  const std::string command = fmt::format("{}", fmt::join(argv, " "));
  Result<ChildResult> ran = runner.run(argv);
  if (!ran) return fail(fmt::format("{}: {}", command, ran.error()));
  // An absent exit code never equals 0, so a child ended by a signal falls through to the failure
  // text.
  if (ran->exit_code == 0) return std::move(ran->stdout_bytes);
  std::string cause = ran->stderr_bytes;
  while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r')) cause.pop_back();
  // Stderr, when not blank, takes precedence even over a timeout.
  if (cause.empty()) {
    cause = ran->timed_out ? std::string("timed out")
            : ran->exit_code ? fmt::format("exit code {}", *ran->exit_code)
                             : fmt::format("signal {}", ran->term_signal.value_or(0));
  }
  return fail(fmt::format("{}: {}", command, cause));
}

}  // namespace tallowen::platform
