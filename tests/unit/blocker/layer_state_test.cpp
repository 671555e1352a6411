#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "bin/tallowen-blocker/layer_state.hpp"
#include "platform/clock.hpp"
#include "support/scoped_env.hpp"

namespace tallowen::blocker {
namespace {

using List = std::vector<std::string>;

TEST(LayerState, ANewLayerNeedsAWriteEvenWhenNothingIsDesired) {
  const LayerState layer;
  ASSERT_EQ(layer.applied.size(), 1u);
  EXPECT_EQ(layer.applied.front().size(), 18u);
  EXPECT_EQ(layer.applied.front(), std::string("\0reconcile-on-boot", 18));
  EXPECT_TRUE(layer.desired.empty());
  EXPECT_NE(layer.desired, layer.applied);
}

TEST(LayerState, OnlyADifferentDesiredListResetsTheBookkeeping) {
  LayerState layer;
  layer.set_desired({"a.com", "b.com"});
  layer.note_failure(10, "boom", true);
  layer.note_external_change(100);
  layer.set_desired({"a.com", "b.com"});
  EXPECT_EQ(layer.attempts, 1u);
  EXPECT_EQ(layer.next_retry, 11u);
  EXPECT_EQ(layer.last_error, "boom");
  EXPECT_TRUE(layer.no_retry);
  EXPECT_EQ(layer.repairs, 1u);

  layer.set_desired({"b.com", "a.com"});  // reordered counts as different
  EXPECT_EQ(layer.attempts, 0u);
  EXPECT_EQ(layer.next_retry, 0u);
  EXPECT_FALSE(layer.last_error.has_value());
  EXPECT_FALSE(layer.no_retry);
  EXPECT_EQ(layer.repairs, 0u);
  EXPECT_FALSE(layer.last_repair.has_value());
  EXPECT_EQ(layer.applied, sentinel_list());  // never touched by set_desired
}

TEST(LayerState, FailuresPauseOneTwoFourUpToSixtyPassesAndLogEachTextOnce) {
  LayerState layer;
  EXPECT_TRUE(layer.note_failure(10, "A", false));
  EXPECT_EQ(layer.next_retry, 11u);
  EXPECT_FALSE(layer.note_failure(11, "A", false));
  EXPECT_EQ(layer.next_retry, 13u);
  EXPECT_TRUE(layer.note_failure(13, "B", false));
  EXPECT_EQ(layer.next_retry, 17u);

  const struct {
    uint32_t attempt;
    uint64_t pause;
  } pauses[] = {{4, 8}, {5, 16}, {6, 32}, {7, 60}, {8, 60}, {9, 60}};
  uint64_t pass = 17;
  for (const auto& row : pauses) {
    layer.note_failure(pass, "B", false);
    EXPECT_EQ(layer.attempts, row.attempt);
    EXPECT_EQ(layer.next_retry, pass + row.pause) << "attempt " << row.attempt;
    pass = layer.next_retry;
  }
  layer.attempts = std::numeric_limits<uint32_t>::max();
  layer.note_failure(1'000, "B", false);
  EXPECT_EQ(layer.attempts, std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(layer.next_retry, 1'060u);

  // A success clears the failure; the same text is then new again.
  EXPECT_TRUE(layer.note_success({"a.com"}));
  EXPECT_EQ(layer.applied, (List{"a.com"}));
  EXPECT_EQ(layer.attempts, 0u);
  EXPECT_EQ(layer.next_retry, 0u);
  EXPECT_FALSE(layer.note_success({"a.com"}));
  EXPECT_TRUE(layer.note_failure(2'000, "B", false));
}

TEST(LayerState, AtMostThreeRepairsSixtyPassesApart) {
  LayerState layer;
  layer.set_desired({"a.com"});
  layer.note_success({"a.com"});
  EXPECT_EQ(layer.note_external_change(41), RepairVerdict::Repair);
  EXPECT_EQ(layer.applied, sentinel_list());
  layer.note_success({"a.com"});
  EXPECT_EQ(layer.note_external_change(100), RepairVerdict::Ignored);  // 59 passes after the last repair
  EXPECT_EQ(layer.applied, (List{"a.com"}));
  EXPECT_EQ(layer.note_external_change(101), RepairVerdict::Repair);
  layer.note_success({"a.com"});  // a successful write does not reset the count
  EXPECT_EQ(layer.note_external_change(161), RepairVerdict::GiveUp);
  EXPECT_TRUE(layer.gave_up);
  EXPECT_EQ(layer.applied, sentinel_list());
  EXPECT_EQ(layer.repairs, 3u);
}

TEST(LayerState, ForceRewriteTouchesOnlyTheAppliedList) {
  LayerState layer;
  layer.set_desired({"a.com"});
  layer.note_success({"a.com"});
  layer.note_failure(5, "read-back", false);
  layer.note_external_change(5);
  layer.force_rewrite();
  EXPECT_NE(layer.applied, layer.desired);
  EXPECT_EQ(layer.attempts, 1u);
  EXPECT_EQ(layer.last_error, "read-back");
  EXPECT_EQ(layer.repairs, 1u);
}

TEST(WallClockMs, ReadsTheClockAndIsZeroBeforeTheEpoch) {
  auto clock = std::make_shared<tallowen::platform::TestClock>(1'700'000'000'123);
  const tallowen::test::ScopedClock clock_guard(clock);
  EXPECT_EQ(wall_clock_ms(), 1'700'000'000'123u);
  clock->set_wall_ms(-5'000);
  EXPECT_EQ(wall_clock_ms(), 0u);
}

}  // namespace
}  // namespace tallowen::blocker
