// The budgets of callers that need no account: a rate per peer and in all (refused with a Retry-After that says
// when a request is taken again), small bodies on those routes, sign-ups per peer and hour, large bodies from
// signed-in callers only, and password hashes one at a time per peer.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "bin/tallowen-account-service/budgets.hpp"
#include "platform/clock.hpp"
#include "support/scoped_env.hpp"

namespace tallowen::account_service {
namespace {

constexpr PeerId kAda = 1000;
constexpr PeerId kBo = 1001;

class BudgetsTest : public ::testing::Test {
 protected:
  std::expected<Budgets::Ticket, Refusal> funnel(PeerId peer, std::size_t length = 100) {
    return budgets_.admit(peer, "POST", "/funnel/track", length, false);
  }

  std::shared_ptr<platform::TestClock> clock_ = std::make_shared<platform::TestClock>(1'800'000'000'000);
  Budgets budgets_;
  tallowen::test::ScopedClock clock_guard_{clock_};
};

TEST_F(BudgetsTest, OpenRoutesTakeABurstThenAFewASecondPerPeer) {
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(funnel(kAda)) << i;
  const auto refused = funnel(kAda);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 429);
  EXPECT_EQ(refused.error().retry_after_seconds, 1u);
  // Another user is not held up by the first one's flood; the first one gets five more a second.
  EXPECT_TRUE(funnel(kBo));
  clock_->advance_ms(1000);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(funnel(kAda)) << i;
  EXPECT_FALSE(funnel(kAda));
  // Routes that need an account are not counted.
  EXPECT_TRUE(budgets_.admit(kAda, "GET", "/me", 0, false));
}

TEST_F(BudgetsTest, AllPeersTogetherShareOneRate) {
  for (PeerId peer = 2000; peer < 2003; ++peer) {
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(funnel(peer));
  }
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(funnel(2003));
  const auto refused = funnel(2004);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Too many requests. Try again in a moment.");
  // A refusal of everyone's rate costs the peer nothing of its own.
  clock_->advance_ms(50);
  EXPECT_TRUE(funnel(2004));
}

TEST_F(BudgetsTest, OpenRoutesTakeSmallAnnouncedBodiesOnly) {
  EXPECT_TRUE(funnel(kAda, kOpenBodyLimit));
  for (const std::optional<std::size_t> length : {std::optional<std::size_t>(kOpenBodyLimit + 1), std::optional<std::size_t>()}) {
    const auto refused = budgets_.admit(kAda, "POST", "/auth/login", length, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 413);
    EXPECT_EQ(refused.error().retry_after_seconds, 0u);
  }
}

TEST_F(BudgetsTest, LargeBodiesComeFromSignedInCallersOnly) {
  const auto anonymous = budgets_.admit(kAda, "POST", "/sync/push", kLargeBody + 1, false);
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(anonymous.error().status, 401);
  auto first = budgets_.admit(kAda, "POST", "/sync/push", kLargeBody + 1, true);
  auto second = budgets_.admit(kBo, "POST", "/sync/push", std::nullopt, true);
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  EXPECT_TRUE(budgets_.admit(kAda, "POST", "/sync/push", kLargeBody, false)) << "a small body needs no turn";
}

TEST_F(BudgetsTest, APeerTriesTwentySignUpsAnHour) {
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(budgets_.admit(kAda, "POST", "/auth/register", 60, false)) << i;
    clock_->advance_ms(1000);
  }
  const auto refused = budgets_.admit(kAda, "POST", "/auth/register", 60, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().retry_after_seconds, 3600u - 20u);
  EXPECT_TRUE(budgets_.admit(kBo, "POST", "/auth/register", 60, false));
  clock_->advance_ms((3600 - 20) * 1000);
  EXPECT_TRUE(budgets_.admit(kAda, "POST", "/auth/register", 60, false));
}

TEST_F(BudgetsTest, PasswordHashesRunTwoAtOnceAndOnePerPeer) {
  auto ada = budgets_.hash_turn(kAda);
  auto bo = budgets_.hash_turn(kBo);
  ASSERT_TRUE(ada);
  ASSERT_TRUE(bo);
  // A third waits for a turn and gets the first one given back.
  std::optional<std::expected<Budgets::Ticket, Refusal>> third;
  std::thread waiting([&] { third = budgets_.hash_turn(kAda); });
  ada = Budgets::Ticket();
  waiting.join();
  ASSERT_TRUE(third && *third);
}

}  // namespace
}  // namespace tallowen::account_service
