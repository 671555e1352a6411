#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "bin/tallowen-blocker/enforcement_store.hpp"

namespace tallowen_blocker::enforcement_store {
namespace {

using app_lib::records::AppEnforceEntry;
using app_lib::records::kNoEndMs;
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

}  // namespace
}  // namespace tallowen_blocker::enforcement_store
