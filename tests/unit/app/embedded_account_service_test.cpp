// The start of the local account service for the desktop user: nothing when something answers on its port,
// else the user's systemd socket unit where a user manager runs, else the application's own child; every way
// tried is named when none answers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/embedded_account_service.hpp"

namespace tallowen::app {
namespace {

struct Script {
  bool answering_before = false;
  bool user_manager = false;
  tallowen::Status unit = {};
  bool answers_after_unit = false;
  tallowen::Result<int> child = 42;
  bool answers_after_child = false;
};

struct Attempt {
  tallowen::Result<AccountServiceStart> outcome = tallowen::fail(std::string("not run"));
  std::vector<std::string> steps;
};

Attempt run(const Script& script) {
  Attempt result;
  std::optional<std::string> last_start;
  AccountServiceMachine machine;
  machine.answers = [&] {
    result.steps.push_back("probe");
    return script.answering_before;
  };
  machine.wait_until_answers = [&] {
    result.steps.push_back("wait");
    return last_start == "unit" ? script.answers_after_unit : script.answers_after_child;
  };
  machine.user_manager_runs = [&] { return script.user_manager; };
  machine.start_user_unit = [&] {
    result.steps.push_back("unit");
    last_start = "unit";
    return script.unit;
  };
  machine.start_child = [&] {
    result.steps.push_back("child");
    last_start = "child";
    return script.child;
  };
  result.outcome = ensure_account_service(machine);
  return result;
}

using Steps = std::vector<std::string>;

TEST(EmbeddedAccountService, StartsOnlyWhatIsNeededTheWayTheMachineAllows) {
  struct Case {
    const char* label;
    Script script;
    AccountServiceStart outcome;
    Steps steps;
  };
  const Case cases[] = {
      {"already answering", {.answering_before = true}, AccountServiceStart::answering, {"probe"}},
      {"systemd's user manager starts the socket unit",
       {.user_manager = true, .answers_after_unit = true}, AccountServiceStart::user_unit, {"probe", "unit", "wait"}},
      {"no user manager: the application's own child", {.answers_after_child = true},
       AccountServiceStart::own_child, {"probe", "child", "wait"}},
      {"the unit is not installed: the child after it",
       {.user_manager = true, .unit = tallowen::fail(std::string("Unit tallowen-account-service.socket not found.")),
        .answers_after_child = true},
       AccountServiceStart::own_child, {"probe", "unit", "child", "wait"}},
      {"the unit starts but nothing answers: the child after it",
       {.user_manager = true, .answers_after_child = true}, AccountServiceStart::own_child,
       {"probe", "unit", "wait", "child", "wait"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Attempt result = run(c.script);
    ASSERT_TRUE(result.outcome) << result.outcome.error();
    EXPECT_EQ(*result.outcome, c.outcome);
    EXPECT_EQ(result.steps, c.steps);
  }
}

TEST(EmbeddedAccountService, NamesEveryWayTriedWhenNoneAnswers) {
  struct Case {
    const char* label;
    Script script;
    std::string error;
  };
  const Case cases[] = {
      {"the program is missing",
       {.child = tallowen::fail(std::string("start /usr/bin/tallowen-account-service: No such file or directory (os error 2)"))},
       "start /usr/bin/tallowen-account-service: No such file or directory (os error 2)"},
      {"the child never answers (its port taken by another user's service)", {}, 
       "tallowen-account-service (pid 42) started but does not answer"},
      {"neither the unit nor the child",
       {.user_manager = true, .unit = tallowen::fail(std::string("systemctl --user start tallowen-account-service.socket: failed"))},
       "systemctl --user start tallowen-account-service.socket: failed; tallowen-account-service (pid 42) started but "
       "does not answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Attempt result = run(c.script);
    ASSERT_FALSE(result.outcome);
    EXPECT_EQ(result.outcome.error(), c.error);
  }
}

}  // namespace
}  // namespace tallowen::app
