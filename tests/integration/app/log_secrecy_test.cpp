// The desktop log after a real sign-in against the local account service: neither the password nor the
// token appears in it, also after a refused attempt.
#include <gtest/gtest.h>

#include <string>

#include "app/log_file.hpp"
#include "app_env.hpp"
#include "cloud/auth.hpp"
#include "support/account_client_env.hpp"

namespace tallowen::app::test {
namespace {

TEST_F(AppTest, NoPasswordOrTokenReachesTheLog) {
  const std::filesystem::path folder = temp / "state" / "tallowen";
  ASSERT_TRUE(configure_log_file(folder));
  tallowen::test::AccountClientEnv account;
  const nlohmann::json credentials = {{"email", "ada@example.test"}, {"password", tallowen::test::kPassword}};

  ASSERT_TRUE(cloud::auth_register(account.db, credentials));
  ASSERT_TRUE(cloud::auth_logout(account.db, account.sessions, {{"expected", account.scope()}, {"wipe", false}}));
  const nlohmann::json wrong = {{"email", "ada@example.test"}, {"password", "not the password"}};
  EXPECT_FALSE(cloud::auth_login(account.db, wrong));
  ASSERT_TRUE(cloud::auth_login(account.db, credentials));
  const std::optional<std::string> token = account.cloud.stored_token();
  ASSERT_TRUE(token);

  const std::string log = tallowen::test::read_file(folder / "tallowen.log");
  EXPECT_FALSE(log.empty()) << "the sign-ins left no line to search";
  EXPECT_EQ(log.find(tallowen::test::kPassword), std::string::npos) << log;
  EXPECT_EQ(log.find("not the password"), std::string::npos) << log;
  EXPECT_EQ(log.find(*token), std::string::npos) << log;
}

}  // namespace
}  // namespace tallowen::app::test
