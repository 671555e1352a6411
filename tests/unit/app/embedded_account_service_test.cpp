// The start of the local account service for the desktop user: nothing when this user's service answers on its
// socket, else the user's systemd socket unit where a user manager runs, else the application's own child, which
// is ended when it never answers; every way tried is named when none answers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/embedded_account_service.hpp"

namespace tallowen::app {
namespace {

const tallowen::Status kNothingAnswers = tallowen::fail(std::string("nothing answers at /run/user/1000/s.sock"));

struct Script {
  tallowen::Status answering_before = kNothingAnswers;
  bool user_manager = false;
  tallowen::Status unit = {};
  tallowen::Status answers_after_unit = kNothingAnswers;
  tallowen::Result<int> child = 42;
  tallowen::Status answers_after_child = kNothingAnswers;
  std::string child_said = {};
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
  machine.end_child = [&](int pid) { result.steps.push_back("end " + std::to_string(pid)); };
  machine.child_said = [&] { return script.child_said; };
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
      {"already answering", {.answering_before = {}}, AccountServiceStart::answering, {"probe"}},
      {"systemd's user manager starts the socket unit",
       {.user_manager = true, .answers_after_unit = {}}, AccountServiceStart::user_unit, {"probe", "unit", "wait"}},
      {"no user manager: the application's own child", {.answers_after_child = {}},
       AccountServiceStart::own_child, {"probe", "child", "wait"}},
      {"the unit is not installed: the child after it",
       {.user_manager = true, .unit = tallowen::fail(std::string("Unit tallowen-account-service.socket not found.")),
        .answers_after_child = {}},
       AccountServiceStart::own_child, {"probe", "unit", "child", "wait"}},
      {"the unit starts but nothing answers: the child after it",
       {.user_manager = true, .answers_after_child = {}}, AccountServiceStart::own_child,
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

TEST(EmbeddedAccountService, NamesEveryWayTriedWhenNoneAnswersAndEndsAChildThatNeverAnswered) {
  struct Case {
    const char* label;
    Script script;
    std::string error;
    std::vector<std::string> steps;
  };
  const Case cases[] = {
      {"the program is missing",
       {.child = tallowen::fail(std::string("start /usr/bin/tallowen-account-service: No such file or directory (os error 2)"))},
       "nothing answers at /run/user/1000/s.sock; start /usr/bin/tallowen-account-service: No such file or directory "
       "(os error 2)",
       {"probe", "child"}},
      {"the child never answers", {},
       "nothing answers at /run/user/1000/s.sock; tallowen-account-service (pid 42) started but did not answer "
       "(nothing answers at /run/user/1000/s.sock), and was ended",
       {"probe", "child", "wait", "end 42"}},
      {"the child gives up and says why", {.child_said = "start account service: /run/user/1000 is not a private folder"},
       "nothing answers at /run/user/1000/s.sock; tallowen-account-service (pid 42) started but did not answer: "
       "start account service: /run/user/1000 is not a private folder, and was ended",
       {"probe", "child", "wait", "end 42"}},
      {"another user's listener holds the socket",
       {.answering_before = tallowen::fail(std::string("the listener at /tmp/s.sock belongs to uid 1001, not to this user (uid 1000)")),
        .child = tallowen::fail(std::string("start: busy"))},
       "the listener at /tmp/s.sock belongs to uid 1001, not to this user (uid 1000); start: busy",
       {"probe", "child"}},
      {"neither the unit nor the child",
       {.user_manager = true, .unit = tallowen::fail(std::string("systemctl --user start tallowen-account-service.socket: failed"))},
       "nothing answers at /run/user/1000/s.sock; systemctl --user start tallowen-account-service.socket: failed; "
       "tallowen-account-service (pid 42) started but did not answer (nothing answers at /run/user/1000/s.sock), and "
       "was ended",
       {"probe", "unit", "child", "wait", "end 42"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Attempt result = run(c.script);
    ASSERT_FALSE(result.outcome);
    EXPECT_EQ(result.outcome.error(), c.error);
    EXPECT_EQ(result.steps, c.steps);
  }
}

TEST(EmbeddedAccountService, StartsOnlyForABuildStillTalkingToItsOwnService) {
  struct Case {
    const char* label;
    bool embedded_default;
    const char* in_use;
    bool wanted;
  };
  const Case cases[] = {
      {"the embedded default at its compiled URL", true, "http://localhost", true},
      {"pointed at a loopback port by --account-service", true, "http://127.0.0.1:40123", false},
      {"a build for the maker's service", false, "http://localhost", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(embedded_account_service_wanted(c.embedded_default, "http://localhost", c.in_use), c.wanted);
  }
}

}  // namespace
}  // namespace tallowen::app
