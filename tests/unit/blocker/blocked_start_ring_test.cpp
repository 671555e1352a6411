#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bin/tallowen-blocker/blocked_start_ring.hpp"

namespace tallowen::blocker {
namespace {

using tallowen::records::AppEnforceEntry;
using tallowen::records::BlockedStart;
using Orders = std::vector<AppEnforceEntry>;

constexpr uint64_t kNow = 1'800'000'000'000;

AppEnforceEntry order(uint64_t id, std::vector<std::string> executables = {"game.exe"}) {
  return AppEnforceEntry{std::move(executables), {"a.com"}, 0, kNow + 3'600'000, id, false};
}

BlockedStartRecord hit_for(const AppEnforceEntry& charged, uint64_t at) {
  return BlockedStartRecord{entry_fingerprint(charged), charged.id, at, charged.uid};
}

constexpr uint32_t kRoot = 0;

std::vector<uint64_t> ids_of(const BlockedStartRing& ring) {
  std::vector<uint64_t> ids;
  for (const BlockedStartRecord& hit : ring) ids.push_back(hit.id);
  return ids;
}

TEST(EntryFingerprint, EveryFieldCounts) {
  const AppEnforceEntry base = order(7);
  const Fingerprint digest = entry_fingerprint(base);
  EXPECT_EQ(entry_fingerprint(order(7)), digest);
  std::vector<AppEnforceEntry> changed(6, base);
  changed[0].executables.push_back("chat.exe");
  changed[1].sites = {"b.com"};
  changed[2].from_ms = 1;
  changed[3].until_ms += 1;
  changed[4].id = 8;
  changed[5].hard = true;
  for (const AppEnforceEntry& other : changed) EXPECT_NE(entry_fingerprint(other), digest);
}

TEST(PruneBlockedStarts, DropsThoseAtThirtySecondsFromTheFutureAndOfChangedOrders) {
  const AppEnforceEntry live = order(7);
  AppEnforceEntry renewed = live;
  renewed.executables.push_back("chat.exe");
  AppEnforceEntry not_started = order(9);
  not_started.from_ms = kNow + 1;
  const struct {
    const char* name;
    BlockedStartRecord hit;
    Orders orders;
    bool kept;
  } table[] = {
      {"29,999 ms old", hit_for(live, kNow - 29'999), {live}, true},
      {"30,000 ms old", hit_for(live, kNow - 30'000), {live}, false},
      {"observed now", hit_for(live, kNow), {live}, true},
      {"from the future", hit_for(live, kNow + 1), {live}, false},
      {"its order changed", hit_for(live, kNow), {renewed}, false},
      {"its order is gone", hit_for(live, kNow), {order(8)}, false},
      {"no orders at all", hit_for(live, kNow), {}, false},
      {"its order has not started", hit_for(not_started, kNow), {not_started}, false},
      {"an earlier order of the id differs, a later one matches", hit_for(live, kNow), {renewed, live}, true},
      {"id 0 never holds a hit", hit_for(order(0), kNow), {order(0)}, false},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    BlockedStartRing ring = {row.hit};
    prune_blocked_starts(ring, kNow, row.orders);
    EXPECT_EQ(ring.size(), row.kept ? 1u : 0u);
  }
}

TEST(RecordBlockedStarts, TheRingHoldsTwoHundredFiftySix) {
  Orders orders;
  for (uint64_t id = 1; id <= 257; ++id) orders.push_back(order(id));
  BlockedStartRing ring;
  for (const AppEnforceEntry& charged : orders) {
    const BlockedStartRecord hit = hit_for(charged, kNow);
    record_blocked_starts(ring, {&hit, 1}, orders, kNow);
  }
  ASSERT_EQ(ring.size(), 256u);
  EXPECT_EQ(ring.front().id, 2u);  // the 257th hit pushed out the oldest
  EXPECT_EQ(ring.back().id, 257u);
}

TEST(RecordBlockedStarts, AnUnchangedOrderKeepsItsFirstBlockedStart) {
  const AppEnforceEntry live = order(7);
  BlockedStartRing ring;
  const BlockedStartRecord first = hit_for(live, kNow);
  record_blocked_starts(ring, {&first, 1}, std::vector{live}, kNow);
  const BlockedStartRecord again = hit_for(live, kNow + 5'000);
  record_blocked_starts(ring, {&again, 1}, std::vector{live}, kNow + 5'000);
  EXPECT_EQ(ring, (BlockedStartRing{first}));

  // Once the order changes, the held hit goes and the next kill records a new one.
  AppEnforceEntry renewed = live;
  renewed.until_ms += 60'000;
  const BlockedStartRecord after_change = hit_for(renewed, kNow + 6'000);
  record_blocked_starts(ring, {&after_change, 1}, std::vector{renewed}, kNow + 6'000);
  EXPECT_EQ(ring, (BlockedStartRing{after_change}));
}

TEST(TakeBlockedStarts, ARefusedTakeLeavesTheRingUnpruned) {
  const AppEnforceEntry live = order(7);
  const BlockedStartRing stale = {hit_for(live, kNow - 40'000)};
  std::vector<uint64_t> too_many;
  for (uint64_t id = 1; id <= 65; ++id) too_many.push_back(id);
  for (const std::vector<uint64_t>& ids : {too_many, std::vector<uint64_t>{7, 0}}) {
    BlockedStartRing ring = stale;
    const auto taken = take_blocked_starts(ring, ids, std::vector{live}, kNow, kRoot);
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error(), "Invalid enforcement observation request");
    EXPECT_EQ(ring, stale);
  }
  // An empty list is served, and prunes.
  BlockedStartRing ring = stale;
  const auto none = take_blocked_starts(ring, {}, std::vector{live}, kNow, kRoot);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(ring.empty());
  // Sixty-four ids are served.
  too_many.pop_back();
  EXPECT_TRUE(take_blocked_starts(ring, too_many, std::vector{live}, kNow, kRoot).has_value());
}

TEST(TakeBlockedStarts, ReturnsTheAskedOnesOldestFirstAndKeepsTheOthers) {
  // Two stored orders of one id: hits charged to either are valid and both are returned.
  const AppEnforceEntry first = order(7, {"a.exe"});
  const AppEnforceEntry second = order(7, {"b.exe"});
  const AppEnforceEntry other = order(8);
  const Orders orders = {first, second, other};
  BlockedStartRing ring = {hit_for(first, kNow - 3), hit_for(other, kNow - 2), hit_for(second, kNow - 1)};
  const std::vector<uint64_t> asked = {7, 7};
  const auto taken = take_blocked_starts(ring, asked, orders, kNow, kRoot);
  ASSERT_TRUE(taken.has_value()) << taken.error();
  EXPECT_EQ(*taken, (std::vector<BlockedStart>{{7, kNow - 3}, {7, kNow - 1}}));
  EXPECT_EQ(ids_of(ring), (std::vector<uint64_t>{8}));
  // The hit of the id not asked for is still there to be taken while valid.
  const std::vector<uint64_t> later = {8};
  EXPECT_EQ(take_blocked_starts(ring, later, orders, kNow + 1, kRoot).value(),
            (std::vector<BlockedStart>{{8, kNow - 2}}));
  EXPECT_TRUE(ring.empty());
}

TEST(TakeBlockedStarts, AUserTakesOnlyThoseOfItsOwnOrdersAndRootTakesAll) {
  // Two users' orders carry the same session id (one of them named the other's on purpose).
  AppEnforceEntry victims = order(7, {"game.exe"});
  victims.uid = 1000;
  AppEnforceEntry attackers = order(7, {"chat.exe"});
  attackers.uid = 1001;
  const Orders orders = {victims, attackers};
  const BlockedStartRing both = {hit_for(victims, kNow - 2), hit_for(attackers, kNow - 1)};
  const std::vector<uint64_t> asked = {7};
  const struct {
    uint32_t sender;
    std::vector<BlockedStart> taken;
    std::vector<uint64_t> left;  // the observation times of the hits left
  } table[] = {
      {1001, {{7, kNow - 1}}, {kNow - 2}},
      {1000, {{7, kNow - 2}}, {kNow - 1}},
      {1002, {}, {kNow - 2, kNow - 1}},
      {kRoot, {{7, kNow - 2}, {7, kNow - 1}}, {}},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.sender);
    BlockedStartRing ring = both;
    const auto taken = take_blocked_starts(ring, asked, orders, kNow, row.sender);
    ASSERT_TRUE(taken.has_value()) << taken.error();
    EXPECT_EQ(*taken, row.taken);
    std::vector<uint64_t> left;
    for (const BlockedStartRecord& hit : ring) left.push_back(hit.observed_at_ms);
    EXPECT_EQ(left, row.left);
  }
}

}  // namespace
}  // namespace tallowen::blocker
