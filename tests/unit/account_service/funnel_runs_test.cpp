// The funnel runs the service keeps for callers that need no account: the latest record of each run, within a
// number of runs and bytes per peer and in all, records over a day old giving way to new ones.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "bin/tallowen-account-service/directory.hpp"
#include "platform/clock.hpp"
#include "support/scoped_env.hpp"

namespace tallowen::account_service {
namespace {

using nlohmann::json;

class FunnelRunsTest : public ::testing::Test {
 protected:
  static json record(const std::string& run, int seq, std::size_t padding = 0) {
    return {{"runId", run}, {"seq", seq}, {"pad", std::string(padding, 'p')}};
  }

  std::shared_ptr<platform::TestClock> clock_ = std::make_shared<platform::TestClock>(1'800'000'000'000);
  FunnelRuns runs_;
  tallowen::test::ScopedClock clock_guard_{clock_};
};

TEST_F(FunnelRunsTest, KeepsTheLatestRecordOfEachRun) {
  EXPECT_EQ(runs_.track(1, record("r", 2)).status, 204);
  EXPECT_EQ(runs_.track(1, record("r", 1)).status, 204);
  EXPECT_EQ(runs_.run("r").value()["seq"], 2);
  EXPECT_EQ(runs_.track(1, json{{"seq", 1}}).status, 400);
}

TEST_F(FunnelRunsTest, APeerKeepsSixtyFourRunsAndAQuarterMebibyte) {
  for (int i = 0; i < 64; ++i) ASSERT_EQ(runs_.track(1, record(fmt::format("r{}", i), 1)).status, 204) << i;
  const Reply refused = runs_.track(1, record("one-more", 1));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.retry_after_seconds, 3600u);
  // A run already kept is still brought up to date, and another peer keeps its own.
  EXPECT_EQ(runs_.track(1, record("r0", 2)).status, 204);
  EXPECT_EQ(runs_.track(2, record("other", 1)).status, 204);

  for (int i = 0; i < 16; ++i) ASSERT_EQ(runs_.track(3, record(fmt::format("big{}", i), 1, 16'000)).status, 204) << i;
  EXPECT_EQ(runs_.track(3, record("big16", 1, 16'000)).status, 429);
}

TEST_F(FunnelRunsTest, EveryoneTogetherKeepsAThousandRunsAndFourMebibytes) {
  for (PeerId peer = 100; peer < 116; ++peer) {
    for (int i = 0; i < 64; ++i) ASSERT_EQ(runs_.track(peer, record(fmt::format("{}-{}", peer, i), 1)).status, 204);
  }
  EXPECT_EQ(runs_.track(200, record("late", 1)).status, 429);
  // A day later the old runs give way.
  clock_->advance_ms(int64_t{24} * 3600 * 1000);
  EXPECT_EQ(runs_.track(200, record("late", 1)).status, 204);
  EXPECT_FALSE(runs_.run("100-0"));

  for (PeerId peer = 300; peer < 317; ++peer) {
    for (int i = 0; i < 16; ++i) runs_.track(peer, record(fmt::format("{}-{}", peer, i), 1, 16'000));
  }
  EXPECT_EQ(runs_.track(400, record("late-bytes", 1, 16'000)).status, 429);
}

}  // namespace
}  // namespace tallowen::account_service
