#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "runtime/app.hpp"
#include "friction/policy.hpp"
#include "platform/clock.hpp"

namespace {

using namespace tallowen::friction;
using std::chrono::milliseconds;

class FrictionExchangeTest : public ::testing::Test {
 protected:
  // The first read of the time fixes the exchange's epoch: now_ms is 1 then.
  uint64_t advance(int64_t ms) {
    clock_.advance_ms(ms);
    return exchange_.now_ms();
  }

  tallowen::platform::TestClock clock_{0};
  FrictionExchange exchange_{&clock_};
  const std::vector<std::string> sites_{"reddit.com", "youtube.com"};
  const std::vector<FrictionEntry> entries_{{{"youtube.com"}, 7}, {{"reddit.com", "youtube.com"}, 9}};
};

TEST(PolicyInputHash, FnvOverTheLinesWithTheLowBitSet) {
  const std::vector<std::string> sites{"a.com"};
  EXPECT_EQ(policy_input_hash(sites, {}), 0x2197352db372a7ULL);
  const std::vector<FrictionEntry> entries{{{"a.com"}, 7}};
  EXPECT_EQ(policy_input_hash(sites, entries), 0x3283f398407f617fULL);
  EXPECT_EQ(policy_input_hash({}, {}), 0xaf63c74c8601c8ddULL);
}

TEST_F(FrictionExchangeTest, NothingIsAcceptedBeforeTheFirstPublish) {
  EXPECT_EQ(exchange_.now_ms(), 1u);
  EXPECT_EQ(exchange_.current(1), nullptr);
}

TEST_F(FrictionExchangeTest, APublishBuildsThePolicyAndWakesTheThread) {
  exchange_.attach_thread();
  advance(0);
  const uint64_t now = advance(500);
  exchange_.publish(sites_, entries_);
  EXPECT_TRUE(exchange_.park(milliseconds(0)));
  EXPECT_FALSE(exchange_.park(milliseconds(0)));  // one pending wake only

  auto policy = exchange_.current(now);
  ASSERT_NE(policy, nullptr);
  EXPECT_EQ(policy->roots, sites_);
  EXPECT_EQ(policy->entries, entries_);
  EXPECT_EQ(policy->generation, 1u);
  EXPECT_EQ(policy->built_at_ms, now);
  EXPECT_NE(std::ranges::find(policy->expanded_hosts, "www.youtube.com"), policy->expanded_hosts.end());
  EXPECT_TRUE(policy->never_block.empty());
}

TEST_F(FrictionExchangeTest, TheSameInputOnlyRefreshesTheTime) {
  exchange_.attach_thread();
  const uint64_t first = advance(10);
  exchange_.publish(sites_, entries_);
  ASSERT_TRUE(exchange_.park(milliseconds(0)));
  const auto built = exchange_.current(first);

  // Without the refresh the policy would be stale at first + 30,001.
  advance(20'000);
  exchange_.publish(sites_, entries_);
  EXPECT_FALSE(exchange_.park(milliseconds(0)));
  const auto refreshed = exchange_.current(first + 30'001);
  ASSERT_NE(refreshed, nullptr);
  EXPECT_EQ(refreshed, built);  // the same record: generation and build time unchanged
  EXPECT_EQ(refreshed->generation, 1u);
  EXPECT_EQ(refreshed->built_at_ms, first);
}

TEST_F(FrictionExchangeTest, TheSameSessionsInAnotherOrderRebuild) {
  exchange_.publish(sites_, entries_);
  const std::vector<FrictionEntry> swapped{entries_[1], entries_[0]};
  exchange_.publish(sites_, swapped);
  auto policy = exchange_.current(exchange_.now_ms());
  ASSERT_NE(policy, nullptr);
  EXPECT_EQ(policy->generation, 2u);
  EXPECT_EQ(policy->entries, swapped);
}

TEST_F(FrictionExchangeTest, APolicyIsFreshForThirtySeconds) {
  ASSERT_EQ(exchange_.now_ms(), 1u);
  const uint64_t published = advance(100);
  ASSERT_EQ(published, 101u);
  exchange_.publish(sites_, entries_);
  EXPECT_NE(exchange_.current(published + 30'000), nullptr);
  EXPECT_EQ(exchange_.current(published + 30'001), nullptr);
  EXPECT_NE(exchange_.current(published - 50), nullptr);  // a reader's older time counts as fresh
}

TEST_F(FrictionExchangeTest, NoSitesMeansNoPolicyForReaders) {
  exchange_.publish(sites_, entries_);
  exchange_.publish({}, {});
  EXPECT_EQ(exchange_.current(exchange_.now_ms()), nullptr);
}

TEST_F(FrictionExchangeTest, NoPolicyWhileTheApplicationExits) {
  exchange_.publish(sites_, entries_);
  tallowen::runtime::APP_EXITING.store(true);
  EXPECT_EQ(exchange_.current(exchange_.now_ms()), nullptr);
  tallowen::runtime::APP_EXITING.store(false);
  EXPECT_NE(exchange_.current(exchange_.now_ms()), nullptr);
}

TEST_F(FrictionExchangeTest, ProtectedNamesUnderARootAreListed) {
  const std::vector<std::string> sites{"live.com"};
  exchange_.publish(sites, {});
  auto policy = exchange_.current(exchange_.now_ms());
  ASSERT_NE(policy, nullptr);
  EXPECT_EQ(policy->never_block,
            (std::vector<std::string>{"account.live.com", "api.login.live.com", "login.live.com", "watson.live.com"}));
}

TEST(ProtectedHostCheck, RootsExactNamesAndProtectedHosts) {
  const std::vector<std::string> roots{"youtube.com", "live.com"};
  const std::vector<std::string> never_block{"login.live.com"};
  const std::vector<std::string> expanded{"m.example.org"};
  struct Case {
    const char* host;
    bool blocked;
  };
  for (const Case& c : {Case{"youtube.com", true}, Case{"music.youtube.com", true}, Case{"notyoutube.com", false},
                        Case{"login.live.com", false}, Case{"mail.live.com", true}, Case{"m.example.org", true},
                        Case{"x.m.example.org", false}, Case{"www.microsoft.com", false}}) {
    EXPECT_EQ(protected_host_check(c.host, roots, never_block, expanded), c.blocked) << c.host;
  }
  // A name on the protected table is never blocked, even when listed as a root.
  const std::vector<std::string> protected_root{"microsoft.com"};
  EXPECT_FALSE(protected_host_check("microsoft.com", protected_root, {}, protected_root));
}

TEST_F(FrictionExchangeTest, RedirectRecordsNameTheSessionsWhoseOwnSitesBlockTheHost) {
  const std::vector<FrictionEntry> entries{{{"youtube.com"}, 9}, {{"reddit.com"}, 4}, {{"youtube.com"}, 3}};
  FrictionPolicy policy;
  policy.entries = entries;
  exchange_.record_hits("music.youtube.com", policy);
  exchange_.record_hits("example.com", policy);  // nobody's site
  exchange_.record_hits("reddit.com", policy);
  EXPECT_EQ(exchange_.take_hits(), (std::vector<RedirectRecord>{{3, 9}, {4}}));
  EXPECT_TRUE(exchange_.take_hits().empty());
}

TEST_F(FrictionExchangeTest, TheQueueHoldsSixtyFourRecords) {
  FrictionPolicy policy;
  policy.entries = {{{"youtube.com"}, 1}};
  for (int i = 0; i < 65; ++i) exchange_.record_hits("youtube.com", policy);
  const std::vector<RedirectRecord> drained = exchange_.take_hits();
  EXPECT_EQ(drained.size(), 64u);
  EXPECT_TRUE(exchange_.take_hits().empty());
}

}  // namespace
