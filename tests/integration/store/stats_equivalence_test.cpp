// The statistics find their local days one indexed lookup per day. These tests run the plain statements the
// day lists and day counts were first written with beside the store's functions over seeded stores in several
// time zones (midnight daylight-saving changes included) and require identical answers.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "integration/store/db_test_support.hpp"
#include "store/statistics.hpp"

namespace app_lib::db {
namespace {

using test::exec_sql;
using test::query_int;
using test::query_texts;
using test::ScopedClock;
using test::ScopedTimeZone;

constexpr int64_t kHour = 3'600'000;
constexpr int64_t kDay = 24 * kHour;
constexpr int64_t kFirst = 1'483'228'800'000;  // 2017-01-01 00:00 UTC
constexpr int64_t kSpan = 3 * 365 * kDay;      // 2017 to 2019: Sao Paulo still moved its clocks at midnight

// The reference: distinct local dates of the completed starts in [from, to), parsed by the store's own rule.
std::vector<int64_t> reference_completed_days(Connection& connection, int64_t from, int64_t to) {
  std::vector<int64_t> days;
  for (const std::string& date : query_texts(connection, "SELECT DISTINCT date(started_at_ms / 1000, 'unixepoch', "
                                                         "'localtime') FROM focus_events WHERE completed != 0 AND "
                                                         "started_at_ms >= " + std::to_string(from) +
                                                         " AND started_at_ms < " + std::to_string(to) + " ORDER BY 1"))
    days.push_back(day_number(std::stoll(date.substr(0, 4)), std::stoll(date.substr(5, 2)), std::stoll(date.substr(8, 2))));
  return days;
}

int64_t reference_active_days(Connection& connection, int64_t from, int64_t to) {
  return query_int(connection, "SELECT COUNT(DISTINCT date(started_at_ms / 1000, 'unixepoch', 'localtime')) FROM "
                               "focus_events WHERE started_at_ms >= " + std::to_string(from) +
                               " AND started_at_ms < " + std::to_string(to));
}

// Seeds `count` sessions over 2017-2019: runs of busy days, empty weeks, starts on both sides of every local
// midnight and of each hour around the clock changes, a fifth of them not completed.
void seed(const Db& db, int count) {
  std::mt19937_64 random(42);
  const DbLock lock = lock_db(db);
  exec_sql(lock.connection(), "BEGIN");
  auto insert = Statement::prepare(lock.connection(),
                                   "INSERT INTO focus_events (name, started_at_ms, ended_at_ms, planned_seconds, "
                                   "completed, hard_lock) VALUES ('s', ?1, ?1 + 1500000, 1500, ?2, 0)")
                    .value();
  for (int i = 0; i < count; ++i) {
    int64_t start = kFirst + static_cast<int64_t>(random() % static_cast<uint64_t>(kSpan));
    if ((start / (7 * kDay)) % 5 == 3) continue;  // an empty week in every five
    // Half of the starts lie within a few seconds of a whole UTC hour, so every local midnight is straddled.
    if (i % 2 == 0) start = start / kHour * kHour + static_cast<int64_t>(random() % 4000) - 2000;
    ASSERT_TRUE(insert.bind(1, start));
    ASSERT_TRUE(insert.bind(2, int64_t{i % 5 != 0}));
    ASSERT_TRUE(insert.run());
    ASSERT_TRUE(insert.reset());
  }
  exec_sql(lock.connection(), "COMMIT");
}

class StatsEquivalence : public ::testing::TestWithParam<const char*> {};

TEST_P(StatsEquivalence, DayListsAndDayCountsMatchThePlainStatements) {
  const ScopedTimeZone zone(GetParam());
  const ScopedClock clock(kFirst + kSpan);
  const Db db = open_db_at(":memory:").value();
  seed(db, 20'000);

  std::mt19937_64 random(7);
  std::vector<std::pair<int64_t, int64_t>> ranges = {{0, INT64_MAX}, {0, kFirst + kSpan + 1}, {kFirst, kFirst + 1}};
  for (int i = 0; i < 60; ++i) {
    const int64_t from = kFirst + static_cast<int64_t>(random() % static_cast<uint64_t>(kSpan));
    const int64_t length = static_cast<int64_t>(random() % static_cast<uint64_t>(i % 3 == 0 ? 2 * kDay : 90 * kDay));
    ranges.emplace_back(from, from + length + 1);
  }
  for (const auto& [from, to] : ranges) {
    const DbLock lock = lock_db(db);
    const auto days = completed_local_days(lock.connection(), from, to);
    ASSERT_TRUE(days.has_value()) << days.error();
    EXPECT_EQ(*days, reference_completed_days(lock.connection(), from, to)) << from << ".." << to;
  }
  for (const auto& [from, to] : ranges) {
    const auto page = focus_history_period(db, from, to, 1, 0);
    ASSERT_TRUE(page.has_value()) << page.error();
    const DbLock lock = lock_db(db);
    EXPECT_EQ(static_cast<int64_t>(page->summary.active_days), reference_active_days(lock.connection(), from, to))
        << from << ".." << to;
  }
}

INSTANTIATE_TEST_SUITE_P(TimeZones, StatsEquivalence,
                         ::testing::Values("UTC0", "Europe/Paris", "America/Sao_Paulo", "Asia/Kolkata",
                                           "Pacific/Chatham"));

// The whole history of a large store, where the per-day lookups replace a scan of every row.
TEST(StatsEquivalenceLarge, HundredThousandEventsGiveTheSameDaysAndCount) {
  const ScopedTimeZone zone("Europe/Paris");
  const ScopedClock clock(kFirst + kSpan);
  const Db db = open_db_at(":memory:").value();
  seed(db, 100'000);
  const DbLock lock = lock_db(db);
  const auto days = completed_local_days(lock.connection(), 0, INT64_MAX);
  ASSERT_TRUE(days.has_value()) << days.error();
  EXPECT_EQ(*days, reference_completed_days(lock.connection(), 0, INT64_MAX));
  EXPECT_GT(days->size(), 700u);
}

}  // namespace
}  // namespace app_lib::db
