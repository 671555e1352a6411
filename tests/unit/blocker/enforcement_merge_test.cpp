#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "bin/tallowen-blocker/enforcement_store.hpp"

namespace tallowen::blocker {
namespace {

using tallowen::records::AppEnforceEntry;
using tallowen::records::kNoEndMs;
using Orders = std::vector<AppEnforceEntry>;

constexpr uint64_t kNow = 1'800'000'000'000;
constexpr uint64_t kHour = 3'600'000;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(MergeAppEntries, HardLocksSurviveAndCannotBeShortened) {
  const struct {
    const char* name;
    uint64_t now;
    Orders old_orders;
    Orders new_orders;
    Orders merged;
  } table[] = {
      {"a live hard lock absorbs the soft renewal: its end, then the union with the new items first", kNow,
       {{{"a.exe", "c.exe"}, {"x.com"}, 0, kNow + 600'000, 7, true}},
       {{{"b.exe", "a.exe"}, {"y.com"}, 0, kNow + 60'000, 7, false}},
       {{{"b.exe", "a.exe", "c.exe"}, {"y.com", "x.com"}, 0, kNow + 600'000, 7, true}}},
      {"a renewal starts at most one hour ahead", kNow,
       {{{"a.exe"}, {}, 0, kNow + 600'000, 7, true}},
       {{{"a.exe"}, {}, kNow + 2 * kHour, kNow + 3 * kHour, 7, false}},
       {{{"a.exe"}, {}, kNow + kHour, kNow + 3 * kHour, 7, true}}},
      {"a renewal moved to the cap keeps the remaining time from there", kNow,
       {{{"a.exe"}, {}, 0, kNow + 3 * kHour, 7, true}},
       {{{"a.exe"}, {}, kNow + 2 * kHour, kNow + 2 * kHour + 1'000, 7, false}},
       {{{"a.exe"}, {}, kNow + kHour, kNow + 4 * kHour, 7, true}}},
      {"a later, shorter renewal keeps the remaining time from its start", kNow,
       {{{"a.exe"}, {}, 0, kNow + 600'000, 7, true}},
       {{{"a.exe"}, {}, kNow + kHour / 2, kNow + kHour / 2 + 1'000, 7, false}},
       {{{"a.exe"}, {}, kNow + kHour / 2, kNow + kHour / 2 + 600'000, 7, true}}},
      {"a lock that has not started keeps its whole length", kNow,
       {{{"a.exe"}, {}, kNow + 5'000, kNow + 65'000, 7, true}},
       {{{"a.exe"}, {}, kNow, kNow + 1'000, 7, false}},
       {{{"a.exe"}, {}, kNow, kNow + 60'000, 7, true}}},
      {"an open-ended renewal takes the lock's end", kNow,
       {{{"a.exe"}, {}, 0, kNow + 600'000, 7, true}},
       {{{"a.exe"}, {}, 0, kNoEndMs, 7, false}},
       {{{"a.exe"}, {}, 0, kNow + 600'000, 7, true}}},
      {"an empty list keeps only the live hard locks, as copies, in store order", kNow,
       {{{"soft.exe"}, {}, 0, kNow + 600'000, 1, false},
        {{"two.exe"}, {}, 0, kNow + 600'000, 2, true},
        {{"ended.exe"}, {}, 0, kNow, 3, true},
        {{"later.exe"}, {}, kNow + 10, kNow + 20, 4, true},
        {{"zero.exe"}, {}, 0, kNow + 1, 0, true}},
       {},
       {{{"two.exe"}, {}, 0, kNow + 600'000, 2, true},
        {{"later.exe"}, {}, kNow + 10, kNow + 20, 4, true},
        {{"zero.exe"}, {}, 0, kNow + 1, 0, true}}},
      {"two locks of one id: the second merges into the copy of the first", kNow,
       {{{"a.exe"}, {"a.com"}, 0, kNow + 100, 5, true}, {{"b.exe"}, {"b.com"}, 0, kNow + 500, 5, true}},
       {},
       {{{"a.exe", "b.exe"}, {"a.com", "b.com"}, 0, kNow + 500, 5, true}}},
      {"a lock with id 0 stays its own copy", kNow,
       {{{"a.exe"}, {}, 0, kNow + 100, 0, true}},
       {{{"b.exe"}, {}, 0, kNow + 50, 0, false}},
       {{{"b.exe"}, {}, 0, kNow + 50, 0, false}, {{"a.exe"}, {}, 0, kNow + 100, 0, true}}},
      {"only the first order of the id is changed", kNow,
       {{{"a.exe"}, {}, 0, kNow + 100, 7, true}},
       {{{"b.exe"}, {}, 0, kNow + 200, 7, false}, {{"c.exe"}, {}, 0, kNow + 1, 7, false}},
       {{{"b.exe", "a.exe"}, {}, 0, kNow + 200, 7, true}, {{"c.exe"}, {}, 0, kNow + 1, 7, false}}},
      {"duplicates within the lock's lists are added once; the renewal's own stay", kNow,
       {{{"a.exe", "a.exe", "c.exe"}, {}, 0, kNow + 100, 7, true}},
       {{{"c.exe", "c.exe"}, {}, 0, kNow + 100, 7, false}},
       {{{"c.exe", "c.exe", "a.exe"}, {}, 0, kNow + 100, 7, true}}},
      {"a soft order and a hard lock ending now are dropped", kNow,
       {{{"a.exe"}, {}, 0, kNow + 100, 1, false}, {{"b.exe"}, {}, 0, kNow, 2, true}},
       {{{"n.exe"}, {}, 0, kNow + 100, 3, false}},
       {{{"n.exe"}, {}, 0, kNow + 100, 3, false}}},
      {"the kept time saturates at the largest end", kMax - 10,
       {{{"a.exe"}, {}, 0, kMax - 1, 7, true}},
       {{{"a.exe"}, {}, kMax - 5, kMax - 3, 7, false}},
       {{{"a.exe"}, {}, kMax - 5, kMax, 7, true}}},
      {"the one-hour cap saturates too: no renewal is pulled forward", kMax - 10,
       {{{"a.exe"}, {}, 0, kMax - 1, 7, true}},
       {{{"a.exe"}, {}, kMax - 2, kMax, 7, false}},
       {{{"a.exe"}, {}, kMax - 2, kMax, 7, true}}},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(merge_app_entries(row.old_orders, row.new_orders, row.now), row.merged);
  }
}

TEST(ExtendUnique, AppendsEachMissingStringOnceInSourceOrder) {
  std::vector<std::string> target = {"b", "b"};
  const std::vector<std::string> source = {"a", "b", "A", "a", "c"};
  extend_unique(target, source);
  EXPECT_EQ(target, (std::vector<std::string>{"b", "b", "a", "A", "c"}));
}

TEST(CountLiveHardLocks, CountsHardLocksNotYetEndedStartedOrNot) {
  const Orders orders = {{{}, {}, 0, kNow + 1, 1, true},   {{}, {}, kNow + 10, kNow + 20, 2, true},
                         {{}, {}, 0, kNoEndMs, 3, true},   {{}, {}, 0, kNow, 4, true},
                         {{}, {}, 0, kNow + 9, 5, false}};
  EXPECT_EQ(count_live_hard_locks(orders, kNow), 2u);
}

std::vector<std::string> names(std::size_t count, const std::string& stem) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(stem + std::to_string(i));
  return out;
}

TEST(AdmitOrders, BoundsEachOrderAndStampsItsSender) {
  const AppEnforceEntry small{{"a.exe"}, {"a.com"}, 0, kNow + kHour, 1, false};
  AppEnforceEntry many_programs = small;
  many_programs.executables = names(kMaxNamesPerOrder + 1, "p");
  AppEnforceEntry many_sites = small;
  many_sites.sites = names(kMaxNamesPerOrder + 1, "s");
  AppEnforceEntry at_limits = small;
  at_limits.executables = names(kMaxNamesPerOrder, "p");
  at_limits.sites = names(kMaxNamesPerOrder, "s");
  const AppEnforceEntry hard_far{{"a.exe"}, {}, 0, kNow + kMaxAheadMs + 1, 1, true};
  const AppEnforceEntry hard_open{{"a.exe"}, {}, 0, kNoEndMs, 1, true};
  const AppEnforceEntry hard_at_horizon{{"a.exe"}, {}, 0, kNow + kMaxAheadMs, 1, true};
  const AppEnforceEntry soft_open{{"a.exe"}, {}, 0, kNoEndMs, 1, false};

  const struct {
    const char* name;
    AppEnforceEntry order;
    std::string error;       // empty: admitted
    uint64_t until_ms = 0;   // of the admitted order
  } table[] = {
      {"small", small, "", kNow + kHour},
      {"4096 programs and 4096 sites", at_limits, "", kNow + kHour},
      {"4097 programs", many_programs, "order refused: more than 4096 programs"},
      {"4097 sites", many_sites, "order refused: more than 4096 sites"},
      {"a hard lock ending past 48 hours", hard_far, "order refused: a hard lock ends at most 48 hours ahead"},
      {"a hard lock without an end", hard_open, "order refused: a hard lock ends at most 48 hours ahead"},
      {"a hard lock ending at 48 hours", hard_at_horizon, "", kNow + kMaxAheadMs},
      {"a soft order without an end is brought within 48 hours", soft_open, "", kNow + kMaxAheadMs},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    AppEnforceEntry claimed = row.order;
    claimed.uid = 0;  // what a client claims is overwritten
    const auto admitted = admit_orders({small, claimed}, 1000, kNow);
    if (!row.error.empty()) {
      ASSERT_FALSE(admitted.has_value());
      EXPECT_EQ(admitted.error(), row.error);
      continue;
    }
    ASSERT_TRUE(admitted.has_value()) << admitted.error();
    EXPECT_EQ(admitted->at(1).until_ms, row.until_ms);
    for (const AppEnforceEntry& order : *admitted) EXPECT_EQ(order.uid, 1000u);
  }
}

AppEnforceEntry of(uint32_t uid, AppEnforceEntry order) {
  order.uid = uid;
  return order;
}

TEST(ApplySetApps, ASenderReplacesOnlyItsOwnOrdersAndAdoptsOnesOfNoKnownSender) {
  const AppEnforceEntry other_soft = of(1001, {{"b.exe"}, {}, 0, kNow + kHour, 2, false});
  const AppEnforceEntry own_soft = of(1000, {{"a.exe"}, {}, 0, kNow + kHour, 1, false});
  AppEnforceEntry legacy_lock{{"old.exe"}, {}, 0, kNow + kHour, 3, true};
  Orders stored{own_soft, other_soft, legacy_lock};
  const auto changed = apply_set_apps(stored, {}, 1000, kNow);
  ASSERT_TRUE(changed.has_value()) << changed.error();
  EXPECT_TRUE(*changed);
  // The other user's soft order stays; the sender's own soft order goes; the lock of no known sender is now
  // the sender's.
  EXPECT_EQ(stored, (Orders{other_soft, of(1000, legacy_lock)}));
}

TEST(ApplySetApps, ARepeatedSetAppsChangesNothing) {
  const AppEnforceEntry other_lock = of(1001, {{"b.exe"}, {"b.com"}, 0, kNow + kHour, 2, true});
  const AppEnforceEntry own_lock = of(1000, {{"a.exe"}, {"a.com"}, 0, kNow + kHour, 1, true});
  const AppEnforceEntry own_soft = of(1000, {{"c.exe"}, {}, 0, kNow + kHour, 4, false});
  Orders stored{other_lock, own_lock, own_soft};
  const Orders before = stored;
  // The lock renewed by an order equal to it, and the soft order sent again.
  const auto changed = apply_set_apps(stored, {own_lock, own_soft}, 1000, kNow);
  ASSERT_TRUE(changed.has_value()) << changed.error();
  EXPECT_FALSE(*changed);
  EXPECT_EQ(stored, before);
  // The same orders in another order of the list are a change.
  const auto reordered = apply_set_apps(stored, {own_soft, own_lock}, 1000, kNow);
  ASSERT_TRUE(reordered.has_value()) << reordered.error();
  EXPECT_TRUE(*reordered);
  EXPECT_EQ(stored, (Orders{other_lock, own_soft, own_lock}));
}

TEST(ApplySetApps, RefusesMoreThan64OrdersOfOneUserOrTooManySitesInForce) {
  Orders sixty_five;
  for (uint64_t id = 1; id <= 65; ++id) sixty_five.push_back(of(1000, {{"a.exe"}, {}, 0, kNow + kHour, id, false}));
  const Orders before = {of(1001, {{"b.exe"}, names(kMaxNamesPerOrder, "other"), 0, kNow + kHour, 9, false}),
                         of(1000, {{"mine.exe"}, {"mine.com"}, 0, kNow + kHour, 100, true})};
  Orders stored = before;
  const auto too_many = apply_set_apps(stored, sixty_five, 1000, kNow);
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error(), "orders refused: more than 64 orders of one user");
  EXPECT_EQ(stored, before) << "a refused SetApps leaves the stored orders as they were";
  // The surviving lock counts: 64 new orders are one too many, 63 are at the limit.
  sixty_five.pop_back();
  EXPECT_FALSE(apply_set_apps(stored, sixty_five, 1000, kNow).has_value());
  sixty_five.pop_back();
  EXPECT_TRUE(apply_set_apps(stored, sixty_five, 1000, kNow).has_value());

  // 4096 sites of another user plus 4096 new ones are the most in force; one more distinct site is refused.
  stored = {before.front()};
  const Orders at_limit = {of(1000, {{}, names(kMaxNamesPerOrder, "mine"), 0, kNow + kHour, 1, false})};
  EXPECT_TRUE(apply_set_apps(stored, at_limit, 1000, kNow).has_value());
  Orders over = at_limit;
  over.push_back(of(1000, {{}, {"one-more.com", "mine0"}, 0, kNow + kHour, 2, false}));
  const Orders accepted = stored;
  const auto refused = apply_set_apps(stored, over, 1000, kNow);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "orders refused: more than 8192 sites would be in force");
  EXPECT_EQ(stored, accepted);
}

TEST(MergeAppEntries, AnIdenticalOrderReplacesItsCopy) {
  const AppEnforceEntry lock{{"a.exe"}, {"a.com"}, 0, kNow + kHour, 0, true};
  Orders stored;
  for (int i = 0; i < 100; ++i) stored = merge_app_entries(stored, Orders{lock, lock}, kNow);
  EXPECT_EQ(stored, Orders{lock});
}

}  // namespace
}  // namespace tallowen::blocker
