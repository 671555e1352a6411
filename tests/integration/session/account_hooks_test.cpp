// The account client's sign-out and reconciliation over the real session list: what they refuse while a session
// runs, and what they leave of the list and of session.json when they go through.
#include <gtest/gtest.h>

#include <string>

#include "cloud/account_data.hpp"
#include "cloud/auth.hpp"
#include "integration/session/engine_env.hpp"
#include "session/account.hpp"
#include "support/cloud_test_env.hpp"
#include "session/session_file.hpp"

namespace {

using tallowen::records::ActiveSession;
using tallowen::records::SessionPhase;
using tallowen::test::make_session;

const nlohmann::json kSnapshot = {
    {"revision", 3}, {"blocklists", nlohmann::json::array()}, {"sessions", nlohmann::json::array()},
    {"schedules", nlohmann::json::array()}};

class AccountHooks : public tallowen::test::EngineTest {
 public:
  AccountHooks() { cloud_.store_token("token-1"); }
  static ActiveSession completed() {
    ActiveSession session = make_session("Done", 600, {"game.exe"}, {});
    session.phase = SessionPhase::completed;
    session.recorded = true;
    return session;
  }
  nlohmann::json expected() const { return {{"userId", "user-1"}, {"generation", scope().generation}}; }

  tallowen::test::CloudTestEnv cloud_;
  tallowen::session::SessionListHooks hooks_{state_};
};

TEST_F(AccountHooks, AnotherAccountsDataIsReplacedOnlyWithoutARunningSession) {
  sign_in(std::string("someone-else"));
  seed({make_session("Running", 600, {"game.exe"}, {})});
  auto refused = tallowen::cloud::apply_account_snapshot(db(), hooks_,
                                                               {{"expected", expected()}, {"snapshot", kSnapshot}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "session_active");
  EXPECT_EQ(sessions().size(), 1u);

  seed({completed()});
  auto replaced = tallowen::cloud::apply_account_snapshot(db(), hooks_,
                                                                {{"expected", expected()}, {"snapshot", kSnapshot}});
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(*replaced, "true");
  EXPECT_TRUE(sessions().empty());
  EXPECT_EQ(tallowen::test::read_file(session_file()), "[]");
}

TEST_F(AccountHooks, SignOutIsRefusedWhileASessionRunsAndThenForgetsTheList) {
  sign_in();
  seed({make_session("Running", 600, {"game.exe"}, {})});
  auto refused = tallowen::cloud::auth_logout(db(), hooks_, {{"expected", expected()}, {"wipe", false}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), tallowen::cloud::kSessionStillActive);
  EXPECT_EQ(sessions().size(), 1u);

  seed({completed()});
  tallowen::session::persist_sessions(sessions());
  ASSERT_TRUE(std::filesystem::exists(session_file()));
  ASSERT_TRUE(tallowen::cloud::auth_logout(db(), hooks_, {{"expected", expected()}, {"wipe", false}}));
  EXPECT_TRUE(sessions().empty());
  EXPECT_FALSE(std::filesystem::exists(session_file()));
}

}  // namespace
