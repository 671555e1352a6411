#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bin/tallowen-blocker/enforcement_store.hpp"

namespace tallowen::blocker {
namespace {

using tallowen::records::AppEnforceEntry;
using tallowen::records::kMaxOrderAheadMs;
using tallowen::records::kNoEndMs;
using Orders = std::vector<AppEnforceEntry>;

constexpr uint64_t kMergeNow = 1'800'000'000'000;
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
      {"a live hard lock absorbs the soft renewal: its end, then the union with the new items first", kMergeNow,
       {{{"a.exe", "c.exe"}, {"x.com"}, 0, kMergeNow + 600'000, 7, true}},
       {{{"b.exe", "a.exe"}, {"y.com"}, 0, kMergeNow + 60'000, 7, false}},
       {{{"b.exe", "a.exe", "c.exe"}, {"y.com", "x.com"}, 0, kMergeNow + 600'000, 7, true}}},
      {"a renewal of a started lock starts at most one hour ahead", kMergeNow,
       {{{"a.exe"}, {}, 0, kMergeNow + 600'000, 7, true}},
       {{{"a.exe"}, {}, kMergeNow + 2 * kHour, kMergeNow + 3 * kHour, 7, false}},
       {{{"a.exe"}, {}, kMergeNow + kHour, kMergeNow + 3 * kHour, 7, true}}},
      {"a later renewal of a started lock keeps the time the lock had left, from the renewal's start", kMergeNow,
       {{{"a.exe"}, {}, 0, kMergeNow + 3 * kHour, 7, true}},
       {{{"a.exe"}, {}, kMergeNow + 2 * kHour, kMergeNow + 2 * kHour + 1'000, 7, false}},
       {{{"a.exe"}, {}, kMergeNow + kHour, kMergeNow + 4 * kHour, 7, true}}},
      {"a break lifts a started lock until the break's end, and the lock then runs for the time it had left", kMergeNow,
       {{{"a.exe"}, {}, kMergeNow - kHour, kMergeNow + 600'000, 7, true}},
       {{{"a.exe"}, {}, kMergeNow + kHour / 2, kMergeNow + kHour / 2 + 1'000, 7, false}},
       {{{"a.exe"}, {}, kMergeNow + kHour / 2, kMergeNow + kHour / 2 + 600'000, 7, true}}},
      {"the end of a break: the renewal starts the lock again at once", kMergeNow,
       {{{"a.exe"}, {}, kMergeNow + 10, kMergeNow + 600'010, 7, true}},
       {{{"a.exe"}, {}, 0, kMergeNow + 600'000, 7, false}},
       {{{"a.exe"}, {}, 0, kMergeNow + 600'000, 7, true}}},
      {"a renewal's end is cut at 48 hours from now", kMergeNow,
       {{{"a.exe"}, {}, 0, kMergeNow + 47 * kHour + kHour / 2, 7, true}},
       {{{"a.exe"}, {}, kMergeNow + kHour, kMergeNow + kHour + 1'000, 7, false}},
       {{{"a.exe"}, {}, kMergeNow + kHour, kMergeNow + kMaxOrderAheadMs, 7, true}}},
      {"a soft renewal ending past 48 hours makes the lock end at 48 hours", kMergeNow,
       {{{"a.exe"}, {}, 0, kMergeNow + kHour, 7, true}},
       {{{"a.exe"}, {}, 0, kMergeNow + 100 * kHour, 7, false}},
       {{{"a.exe"}, {}, 0, kMergeNow + kMaxOrderAheadMs, 7, true}}},
      {"a lock that already ended past 48 hours keeps its end", kMergeNow,
       {{{"a.exe"}, {}, 0, kMergeNow + 60 * kHour, 7, true}},
       {{{"a.exe"}, {}, 0, kMergeNow + kHour, 7, false}},
       {{{"a.exe"}, {}, 0, kMergeNow + 60 * kHour, 7, true}}},
      {"a renewal of a lock not yet started starts at most one hour ahead", kMergeNow,
       {{{"a.exe"}, {}, kMergeNow + 600'000, kMergeNow + 4'200'000, 7, true}},
       {{{"a.exe"}, {}, kMergeNow + 2 * kHour, kMergeNow + 2 * kHour + 1'000, 7, false}},
       {{{"a.exe"}, {}, kMergeNow + kHour, kMergeNow + 2 * kHour + 1'000, 7, true}}},
      {"a lock that has not started keeps its whole length", kMergeNow,
       {{{"a.exe"}, {}, kMergeNow + 5'000, kMergeNow + 65'000, 7, true}},
       {{{"a.exe"}, {}, kMergeNow, kMergeNow + 1'000, 7, false}},
       {{{"a.exe"}, {}, kMergeNow, kMergeNow + 60'000, 7, true}}},
      {"an open-ended renewal takes the lock's end", kMergeNow,
       {{{"a.exe"}, {}, 0, kMergeNow + 600'000, 7, true}},
       {{{"a.exe"}, {}, 0, kNoEndMs, 7, false}},
       {{{"a.exe"}, {}, 0, kMergeNow + 600'000, 7, true}}},
      {"an empty list keeps only the live hard locks, as copies, in store order", kMergeNow,
       {{{"soft.exe"}, {}, 0, kMergeNow + 600'000, 1, false},
        {{"two.exe"}, {}, 0, kMergeNow + 600'000, 2, true},
        {{"ended.exe"}, {}, 0, kMergeNow, 3, true},
        {{"later.exe"}, {}, kMergeNow + 10, kMergeNow + 20, 4, true},
        {{"zero.exe"}, {}, 0, kMergeNow + 1, 0, true}},
       {},
       {{{"two.exe"}, {}, 0, kMergeNow + 600'000, 2, true},
        {{"later.exe"}, {}, kMergeNow + 10, kMergeNow + 20, 4, true},
        {{"zero.exe"}, {}, 0, kMergeNow + 1, 0, true}}},
      {"two locks of one id: the second merges into the copy of the first", kMergeNow,
       {{{"a.exe"}, {"a.com"}, 0, kMergeNow + 100, 5, true}, {{"b.exe"}, {"b.com"}, 0, kMergeNow + 500, 5, true}},
       {},
       {{{"a.exe", "b.exe"}, {"a.com", "b.com"}, 0, kMergeNow + 500, 5, true}}},
      {"a lock with id 0 stays its own copy", kMergeNow,
       {{{"a.exe"}, {}, 0, kMergeNow + 100, 0, true}},
       {{{"b.exe"}, {}, 0, kMergeNow + 50, 0, false}},
       {{{"b.exe"}, {}, 0, kMergeNow + 50, 0, false}, {{"a.exe"}, {}, 0, kMergeNow + 100, 0, true}}},
      {"only the first order of the id is changed", kMergeNow,
       {{{"a.exe"}, {}, 0, kMergeNow + 100, 7, true}},
       {{{"b.exe"}, {}, 0, kMergeNow + 200, 7, false}, {{"c.exe"}, {}, 0, kMergeNow + 1, 7, false}},
       {{{"b.exe", "a.exe"}, {}, 0, kMergeNow + 200, 7, true}, {{"c.exe"}, {}, 0, kMergeNow + 1, 7, false}}},
      {"duplicates within the lock's lists are added once; the renewal's own stay", kMergeNow,
       {{{"a.exe", "a.exe", "c.exe"}, {}, 0, kMergeNow + 100, 7, true}},
       {{{"c.exe", "c.exe"}, {}, 0, kMergeNow + 100, 7, false}},
       {{{"c.exe", "c.exe", "a.exe"}, {}, 0, kMergeNow + 100, 7, true}}},
      {"a soft order and a hard lock ending now are dropped", kMergeNow,
       {{{"a.exe"}, {}, 0, kMergeNow + 100, 1, false}, {{"b.exe"}, {}, 0, kMergeNow, 2, true}},
       {{{"n.exe"}, {}, 0, kMergeNow + 100, 3, false}},
       {{{"n.exe"}, {}, 0, kMergeNow + 100, 3, false}}},
      {"the kept time saturates at the largest end", kMax - 10,
       {{{"a.exe"}, {}, 0, kMax - 1, 7, true}},
       {{{"a.exe"}, {}, kMax - 5, kMax - 3, 7, false}},
       {{{"a.exe"}, {}, kMax - 5, kMax, 7, true}}},
      {"a pending lock's one-hour cap saturates too: no renewal is pulled forward", kMax - 10,
       {{{"a.exe"}, {}, kMax - 4, kMax - 1, 7, true}},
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
  const Orders orders = {{{}, {}, 0, kMergeNow + 1, 1, true},   {{}, {}, kMergeNow + 10, kMergeNow + 20, 2, true},
                         {{}, {}, 0, kNoEndMs, 3, true},   {{}, {}, 0, kMergeNow, 4, true},
                         {{}, {}, 0, kMergeNow + 9, 5, false}};
  EXPECT_EQ(count_live_hard_locks(orders, kMergeNow), 2u);
}

std::vector<std::string> names(std::size_t count, const std::string& stem) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(stem + std::to_string(i));
  return out;
}

TEST(AdmitOrders, BoundsEachOrderAndStampsItsSender) {
  const AppEnforceEntry small{{"a.exe"}, {"a.com"}, 0, kMergeNow + kHour, 1, false};
  AppEnforceEntry many_programs = small;
  many_programs.executables = names(kMaxNamesPerOrder + 1, "p");
  AppEnforceEntry many_sites = small;
  many_sites.sites = names(kMaxNamesPerOrder + 1, "s");
  AppEnforceEntry at_limits = small;
  at_limits.executables = names(kMaxNamesPerOrder, "p");
  at_limits.sites = names(kMaxNamesPerOrder, "s");
  AppEnforceEntry longest_names = small;
  longest_names.executables = {std::string(kMaxNameBytes, 'p')};
  longest_names.sites = {std::string(kMaxNameBytes, 's')};
  AppEnforceEntry long_program = small;
  long_program.executables = {std::string(kMaxNameBytes + 1, 'p')};
  AppEnforceEntry long_site = small;
  long_site.sites = {std::string(kMaxNameBytes + 1, 's')};
  const AppEnforceEntry hard_far{{"a.exe"}, {}, 0, kMergeNow + kMaxOrderAheadMs + 1, 1, true};
  const AppEnforceEntry hard_open{{"a.exe"}, {}, 0, kNoEndMs, 1, true};
  const AppEnforceEntry hard_at_horizon{{"a.exe"}, {}, 0, kMergeNow + kMaxOrderAheadMs, 1, true};
  const AppEnforceEntry soft_open{{"a.exe"}, {}, 0, kNoEndMs, 1, false};

  const struct {
    const char* name;
    AppEnforceEntry order;
    std::string error;       // empty: admitted
    uint64_t until_ms = 0;   // of the admitted order
    std::size_t hard_cut = 0;
  } table[] = {
      {"small", small, "", kMergeNow + kHour},
      {"4096 programs and 4096 sites", at_limits, "", kMergeNow + kHour},
      {"4097 programs", many_programs, "order refused: more than 4096 programs"},
      {"4097 sites", many_sites, "order refused: more than 4096 sites"},
      {"names of 255 bytes", longest_names, "", kMergeNow + kHour},
      {"a program name of 256 bytes", long_program, "order refused: a program name is longer than 255 bytes"},
      {"a site of 256 bytes", long_site, "order refused: a site is longer than 255 bytes"},
      {"a hard lock ending past 48 hours is cut, not refused", hard_far, "", kMergeNow + kMaxOrderAheadMs, 1},
      {"a hard lock without an end is cut", hard_open, "", kMergeNow + kMaxOrderAheadMs, 1},
      {"a hard lock ending at 48 hours", hard_at_horizon, "", kMergeNow + kMaxOrderAheadMs},
      {"a soft order without an end keeps it for the merge", soft_open, "", kNoEndMs},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    AppEnforceEntry claimed = row.order;
    claimed.uid = 0;  // what a client claims is overwritten
    const auto admitted = admit_orders({small, claimed}, 1000, kMergeNow, std::nullopt);
    if (!row.error.empty()) {
      ASSERT_FALSE(admitted.has_value());
      EXPECT_EQ(admitted.error(), row.error);
      continue;
    }
    ASSERT_TRUE(admitted.has_value()) << admitted.error();
    EXPECT_EQ(admitted->orders.at(1).until_ms, row.until_ms);
    EXPECT_EQ(admitted->hard_cut, row.hard_cut);
    for (const AppEnforceEntry& order : admitted->orders) EXPECT_EQ(order.uid, 1000u);
  }
}

TEST(AdmitOrders, AUsersOrdersHoldAtMost256KiBOfTextAndSitesOnlyFromThePersonAtThisComputer) {
  // Orders of 250-byte program names, filled to the byte budget: one name more is refused for a user, not root.
  // Measured as admitted: stamped with its sender. Each name adds 253 bytes (quotes and comma).
  AppEnforceEntry full{{}, {}, 0, kMergeNow + kHour, 1, false, 1000};
  while (order_text_bytes(full) + 253 <= kMaxOrderBytesPerUid) {
    full.executables.push_back(fmt::format("{:0>250}", full.executables.size()));
  }
  AppEnforceEntry over = full;
  over.executables.push_back(std::string(250, 'x'));
  const AppEnforceEntry second{{std::string(250, 'y'), std::string(250, 'z')}, {}, 0, kMergeNow + kHour, 4, false};
  const std::string byte_refusal = "orders refused: more than 262144 bytes of orders of one user";
  const AppEnforceEntry site_order{{}, {"news.com"}, 0, kMergeNow + kHour, 2, false};
  const AppEnforceEntry program_order{{"game.exe"}, {}, 0, kMergeNow + kHour, 3, false};
  const AppEnforceEntry mixed_order{{"chat.exe"}, {"chat.com"}, 0, kMergeNow + kHour, 4, false};

  const struct {
    const char* name;
    std::vector<AppEnforceEntry> orders;
    uint32_t sender;
    std::optional<uint32_t> seat;
    std::string error;  // empty: admitted
    bool sites_refused = false;
  } table[] = {
      {"a user's orders at the byte budget", {full}, 1000, std::nullopt, ""},
      {"one name more", {over}, 1000, std::nullopt, byte_refusal},
      {"spread over two orders", {full, second}, 1000, std::nullopt, byte_refusal},
      {"root has no byte budget", {over, over}, 0, std::nullopt, ""},
      {"a site from the seat's user", {site_order}, 1000, 1000u, ""},
      {"a site from another user: its programs are kept", {program_order, mixed_order, site_order}, 1001, 1000u, "",
       true},
      {"programs alone from another user", {program_order}, 1001, 1000u, ""},
      {"a site from root", {site_order}, 0, 1000u, ""},
      {"a site from any user where logind names nobody", {site_order}, 1001, std::nullopt, ""},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    const auto admitted = admit_orders(row.orders, row.sender, kMergeNow, row.seat);
    if (row.error.empty()) {
      ASSERT_TRUE(admitted.has_value()) << admitted.error();
      EXPECT_EQ(admitted->sites_refused, row.sites_refused);
      for (std::size_t i = 0; i < row.orders.size(); ++i) {
        EXPECT_EQ(admitted->orders[i].executables, row.orders[i].executables);
        EXPECT_EQ(admitted->orders[i].sites.empty(), row.sites_refused || row.orders[i].sites.empty());
      }
    } else {
      ASSERT_FALSE(admitted.has_value());
      EXPECT_EQ(admitted.error(), row.error);
    }
  }
}

AppEnforceEntry of(uint32_t uid, AppEnforceEntry order) {
  order.uid = uid;
  return order;
}

TEST(ApplySetApps, ASenderReplacesOnlyItsOwnOrdersAndOnesOfNoKnownSenderAreRoots) {
  const AppEnforceEntry other_soft = of(1001, {{"b.exe"}, {}, 0, kMergeNow + kHour, 2, false});
  const AppEnforceEntry own_soft = of(1000, {{"a.exe"}, {}, 0, kMergeNow + kHour, 1, false});
  const AppEnforceEntry legacy_lock{{"old.exe"}, {}, 0, kMergeNow + kHour, 3, true};
  Orders stored{own_soft, other_soft, legacy_lock};
  const auto changed = apply_set_apps(stored, {}, 1000, kMergeNow, std::nullopt);
  ASSERT_TRUE(changed.has_value()) << changed.error();
  EXPECT_TRUE(*changed);
  // The other user's soft order stays; the sender's own soft order goes; the lock of no known sender is no
  // user's to take over.
  EXPECT_EQ(stored, (Orders{other_soft, legacy_lock}));
  // Root's SetApps renews it as root's own.
  ASSERT_TRUE(apply_set_apps(stored, {}, 0, kMergeNow, std::nullopt).has_value());
  EXPECT_EQ(stored, (Orders{other_soft, of(0, legacy_lock)}));
}

TEST(ApplySetApps, ARepeatedSetAppsChangesNothing) {
  const AppEnforceEntry other_lock = of(1001, {{"b.exe"}, {"b.com"}, 0, kMergeNow + kHour, 2, true});
  const AppEnforceEntry own_lock = of(1000, {{"a.exe"}, {"a.com"}, 0, kMergeNow + kHour, 1, true});
  const AppEnforceEntry own_soft = of(1000, {{"c.exe"}, {}, 0, kMergeNow + kHour, 4, false});
  Orders stored{other_lock, own_lock, own_soft};
  const Orders before = stored;
  // The lock renewed by an order equal to it, and the soft order sent again.
  const auto changed = apply_set_apps(stored, {own_lock, own_soft}, 1000, kMergeNow, std::nullopt);
  ASSERT_TRUE(changed.has_value()) << changed.error();
  EXPECT_FALSE(*changed);
  EXPECT_EQ(stored, before);
  // The same orders in another order of the list are a change.
  const auto reordered = apply_set_apps(stored, {own_soft, own_lock}, 1000, kMergeNow, std::nullopt);
  ASSERT_TRUE(reordered.has_value()) << reordered.error();
  EXPECT_TRUE(*reordered);
  EXPECT_EQ(stored, (Orders{other_lock, own_soft, own_lock}));
}

TEST(ApplySetApps, AnOpenEndedSoftRenewalTakesTheLocksEndAndOtherSoftOrdersEndWithin48Hours) {
  const AppEnforceEntry lock = of(1000, {{"a.exe"}, {}, 0, kMergeNow + 2 * kHour, 7, true});
  Orders stored{lock};
  const Orders sent = {of(1000, {{"a.exe"}, {}, 0, kNoEndMs, 7, false}),
                       of(1000, {{"b.exe"}, {}, 0, kNoEndMs, 8, false})};
  ASSERT_TRUE(apply_set_apps(stored, sent, 1000, kMergeNow, std::nullopt).has_value());
  EXPECT_EQ(stored, (Orders{of(1000, {{"a.exe"}, {}, 0, kMergeNow + 2 * kHour, 7, true}),
                            of(1000, {{"b.exe"}, {}, 0, kMergeNow + kMaxOrderAheadMs, 8, false})}));
}

TEST(ApplySetApps, EachBreakLiftsAStartedLockForAtMostAnHourAndTheLockKeepsItsTimeLeft) {
  // The owner of a lock with five hours left takes a break every hour, each asking for a start two hours
  // ahead: each lifts the lock for one hour at most, and the lock never loses any of its five hours.
  const uint64_t left = 5 * kHour;
  Orders stored{of(1000, {{"a.exe"}, {}, kMergeNow - kHour, kMergeNow + left, 7, true})};
  for (uint64_t hour = 0; hour < 3; ++hour) {
    const uint64_t now = kMergeNow + hour * kHour;
    const Orders pause = {of(1000, {{"a.exe"}, {}, now + 2 * kHour, now + 2 * kHour + 1'000, 7, true})};
    ASSERT_TRUE(apply_set_apps(stored, pause, 1000, now, std::nullopt).has_value());
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].from_ms, now + kHour);
    EXPECT_EQ(stored[0].until_ms, now + kHour + left);
  }
  // The break ends early: the lock starts at once with its five hours.
  const uint64_t now = kMergeNow + 2 * kHour + kHour / 2;
  ASSERT_TRUE(apply_set_apps(stored, {of(1000, {{"a.exe"}, {}, 0, now + 1'000, 7, true})}, 1000, now, std::nullopt));
  EXPECT_EQ(stored, (Orders{of(1000, {{"a.exe"}, {}, 0, now + left, 7, true})}));
}

TEST(ApplySetApps, EachBudgetRefusesOnlyTheOneOverItAndLeavesTheStoreAsItWas) {
  const auto with_sites = [](uint32_t uid, uint64_t id, std::size_t count, const std::string& stem) {
    return of(uid, {{}, names(count, stem), 0, kMergeNow + kHour, id, false});
  };
  Orders sixty_five;
  for (uint64_t id = 1; id <= 65; ++id) sixty_five.push_back(of(1000, {{"a.exe"}, {}, 0, kMergeNow + kHour, id, false}));
  // A lock of the sender holding most of its byte budget; a renewal of other names would go over it.
  AppEnforceEntry big_lock = of(1000, {{}, {}, 0, kMergeNow + kHour, 50, true});
  while (order_text_bytes(big_lock) < kMaxOrderBytesPerUid - 1'000) {
    big_lock.executables.push_back(fmt::format("{:0>200}", big_lock.executables.size()));
  }
  AppEnforceEntry big_renewal = of(1000, {{}, {}, 0, kMergeNow + kHour, 50, false});
  for (int i = 0; i < 10; ++i) big_renewal.executables.push_back(fmt::format("renewed-{:0>200}", i));

  const struct {
    const char* name;
    Orders stored;
    Orders sent;
    uint32_t sender;
    std::optional<uint32_t> seat;
    std::string error;  // empty: applied
  } table[] = {
      {"64 orders with a surviving lock", {of(1000, {{"mine.exe"}, {}, 0, kMergeNow + kHour, 100, true})},
       Orders(sixty_five.begin(), sixty_five.begin() + 63), 1000, std::nullopt, ""},
      {"65 orders with a surviving lock", {of(1000, {{"mine.exe"}, {}, 0, kMergeNow + kHour, 100, true})},
       Orders(sixty_five.begin(), sixty_five.begin() + 64), 1000, std::nullopt,
       "orders refused: more than 64 orders of one user"},
      {"a renewal over the byte budget with its lock's names", {big_lock}, {big_renewal}, 1000, std::nullopt,
       "orders refused: more than 262144 bytes of orders of one user"},
      {"root's renewal of the same", {of(0, big_lock)}, {of(0, big_renewal)}, 0, std::nullopt, ""},
      {"2048 sites of a user", {}, {with_sites(1000, 1, 2'048, "mine")}, 1000, std::nullopt, ""},
      {"2049 sites of a user", {}, {with_sites(1000, 1, 1'024, "mine"), with_sites(1000, 2, 1'025, "more")}, 1000,
       std::nullopt, "orders refused: more than 2048 sites of one user"},
      {"another user's 2048 sites never count against the sender's own 2048",
       {with_sites(1001, 9, 2'048, "other")}, {with_sites(1000, 1, 2'048, "mine")}, 1000, std::nullopt, ""},
      // Where logind names no seat user, every user's sites count towards the 8192 in force.
      {"without a seat user, four users hold 8192 sites together",
       {with_sites(1001, 9, 2'048, "b"), with_sites(1002, 9, 2'048, "c"), with_sites(1003, 9, 2'048, "d")},
       {with_sites(1000, 1, 2'048, "a")}, 1000, std::nullopt, ""},
      {"without a seat user, a user's site beyond the 8192 of all is refused",
       {with_sites(1001, 9, 2'048, "b"), with_sites(1002, 9, 2'048, "c"), with_sites(1003, 9, 2'048, "d"),
        with_sites(0, 9, 1, "root")},
       {with_sites(1000, 1, 2'048, "a")}, 1000, std::nullopt,
       "orders refused: more than 8192 sites would be in force"},
      {"without a seat user, root's site beyond the users' 8192 is refused",
       {with_sites(1001, 9, 2'048, "b"), with_sites(1002, 9, 2'048, "c"), with_sites(1003, 9, 2'048, "d"),
        with_sites(1004, 9, 2'048, "e")},
       {with_sites(0, 1, 1, "root")}, 0, std::nullopt, "orders refused: more than 8192 sites would be in force"},
      {"without a seat user, a site that another user blocks too counts once",
       {with_sites(1001, 9, 2'048, "b"), with_sites(1002, 9, 2'048, "c"), with_sites(1003, 9, 2'048, "d"),
        with_sites(1004, 9, 2'048, "e")},
       {with_sites(1000, 1, 2'048, "e")}, 1000, std::nullopt, ""},
      {"root and the seat's user hold 8192 sites together", {with_sites(1000, 9, 2'048, "seat")},
       {with_sites(0, 1, 4'096, "a"), with_sites(0, 2, 2'048, "b")}, 0, 1000u, ""},
      {"one site more of root is refused", {with_sites(1000, 9, 2'048, "seat")},
       {with_sites(0, 1, 4'096, "a"), with_sites(0, 2, 2'049, "b")}, 0, 1000u,
       "orders refused: more than 8192 sites would be in force"},
      {"the seat's user fills what root left", {with_sites(0, 1, 4'096, "a"), with_sites(0, 2, 2'048, "b")},
       {with_sites(1000, 9, 2'048, "seat")}, 1000, 1000u, ""},
      {"the seat's user goes one site over", {with_sites(0, 1, 4'096, "a"), with_sites(0, 2, 2'049, "b")},
       {with_sites(1000, 9, 2'048, "seat")}, 1000, 1000u, "orders refused: more than 8192 sites would be in force"},
      {"a user that is not at the seat (kept from before) never fills root's budget",
       {with_sites(1001, 9, 2'048, "away")}, {with_sites(0, 1, 4'096, "a"), with_sites(0, 2, 4'096, "b")}, 0, 1000u,
       ""},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    Orders stored = row.stored;
    const auto applied = apply_set_apps(stored, row.sent, row.sender, kMergeNow, row.seat);
    if (row.error.empty()) {
      EXPECT_TRUE(applied.has_value()) << applied.error();
      continue;
    }
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error(), row.error);
    EXPECT_EQ(stored, row.stored) << "a refused SetApps leaves the stored orders as they were";
  }
}

TEST(MergeAppEntries, AnIdenticalOrderReplacesItsCopy) {
  const AppEnforceEntry lock{{"a.exe"}, {"a.com"}, 0, kMergeNow + kHour, 0, true};
  Orders stored;
  for (int i = 0; i < 100; ++i) stored = merge_app_entries(stored, Orders{lock, lock}, kMergeNow);
  EXPECT_EQ(stored, Orders{lock});
}

}  // namespace
}  // namespace tallowen::blocker
