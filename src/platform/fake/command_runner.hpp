// Test double of the command runner: every command is recorded, and `answer` (when set) decides what each one
// prints and how it ends; without it every command succeeds silently.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/command_runner.hpp"

namespace tallowen::platform {

class FakeCommandRunner final : public CommandRunner {
 public:
  std::function<Result<ChildResult>(const std::vector<std::string>&)> answer;
  std::vector<std::vector<std::string>> commands;  // in the order they ran

  Result<ChildResult> run(const std::vector<std::string>& argv) override {
    commands.push_back(argv);
    if (answer) return answer(argv);
    ChildResult done;
    done.exit_code = 0;
    return done;
  }
};

}  // namespace tallowen::platform
