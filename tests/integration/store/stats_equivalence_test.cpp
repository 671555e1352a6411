// The statistics read per-UTC-day totals kept by triggers and find the remaining local days one indexed lookup
// per day. These tests run the plain statements the figures, day lists and day counts were first written with
// beside the store's functions over seeded stores in several time zones (midnight daylight-saving changes
// included), before and after inserts, updates and deletes, and require identical answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "integration/store/db_test_support.hpp"
#include "store/day_totals.hpp"
#include "store/statistics.hpp"
#include "support/test_env.hpp"

namespace tallowen::store {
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
    const auto page = focus_history_period(db, from, to, 1, 4'000'000'000);  // past every row: the summary alone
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


// ---- the period summary, the blocks caught and the day rows --------------------------------------------------

// The plain statements of the period summary (its nine sums in one statement, the day count in another); an
// error where a plain statement's result cannot be read.
Result<HistorySummary> reference_summary(Connection& connection, int64_t from, int64_t to, int64_t now) {
  auto statement = Statement::prepare(
      connection,
      "SELECT COUNT(*), COALESCE(SUM(completed != 0), 0), COALESCE(SUM(MAX(0, COALESCE(actual_seconds, 0))), 0), "
      "COALESCE(SUM(actual_seconds IS NOT NULL), 0), COALESCE(SUM(CASE WHEN actual_seconds IS NULL "
      "THEN MAX(0, (ended_at_ms - started_at_ms) / 1000) ELSE 0 END), 0), "
      "COALESCE(MAX(MAX(0, actual_seconds)), 0), COALESCE(SUM(MAX(0, killed_total)), 0), "
      "COALESCE(SUM(MAX(0, COALESCE(site_hits, 0))), 0), COALESCE(SUM(site_hits IS NOT NULL), 0) "
      "FROM focus_events WHERE started_at_ms >= ?1 AND started_at_ms < ?2");
  if (!statement) return tallowen::fail(statement.error());
  EXPECT_TRUE(statement->bind(1, from));
  EXPECT_TRUE(statement->bind(2, to));
  auto row = statement->step();
  if (!row) return tallowen::fail(row.error());
  std::vector<uint64_t> values;
  for (int column = 0; column < 9; ++column) {
    auto value = statement->column_u64(column);
    if (!value) return tallowen::fail(value.error());
    values.push_back(*value);
  }
  values.insert(values.begin() + 5, static_cast<uint64_t>(reference_active_days(connection, from, to)));
  const auto longest_run = [](const std::vector<int64_t>& days) {
    uint64_t run = 0, longest = 0;
    for (std::size_t i = 0; i < days.size(); ++i) {
      run = (i > 0 && days[i] == days[i - 1] + 1) ? run + 1 : 1;
      longest = std::max(longest, run);
    }
    return longest;
  };
  const std::vector<int64_t> history = reference_completed_days(connection, 0, now + 1);
  uint64_t current = 0;
  const int64_t today = local_day_number(static_cast<uint64_t>(now));
  if (!history.empty() && (history.back() == today || history.back() == today - 1))
    for (std::size_t i = history.size(); i > 0 && (i == history.size() || history[i] == history[i - 1] + 1); --i)
      ++current;
  return HistorySummary{values[0], values[1], values[2], values[3], values[4], values[5], values[6], values[7],
                        values[8], values[9], longest_run(history), current,
                        longest_run(reference_completed_days(connection, from, to))};
}

Result<int64_t> reference_blocks(Connection& connection) {
  auto statement = Statement::prepare(
      connection, "SELECT COALESCE(SUM(killed_total), 0) + COALESCE(SUM(site_hits), 0) FROM focus_events");
  if (!statement) return tallowen::fail(statement.error());
  auto row = statement->step();
  if (!row) return tallowen::fail(row.error());
  auto value = statement->column_i64(0);
  if (!value) return tallowen::fail(value.error());
  return std::max<int64_t>(*value, 0);
}

// The period summary and the blocks caught agree with the plain statements: the same figures, or the same error.
void expect_summary_matches(const Db& db, int64_t from, int64_t to, int64_t now) {
  const auto page = focus_history_period(db, from, to, 1, 4'000'000'000);  // past every row: the summary alone
  const DbLock lock = lock_db(db);
  const auto expected = reference_summary(lock.connection(), from, to, now);
  ASSERT_EQ(page.has_value(), expected.has_value())
      << from << ".." << to << ": " << (page ? "" : page.error()) << (expected ? "" : expected.error());
  if (!page) {
    EXPECT_EQ(page.error(), expected.error());
    return;
  }
  EXPECT_EQ(records::write_text(page->summary), records::write_text(*expected)) << from << ".." << to;
}

void expect_blocks_match(const Db& db) {
  const DbLock lock = lock_db(db);
  const auto stats = weekly_stats(lock.connection(), static_cast<uint64_t>(kFirst + kSpan));
  const auto expected = reference_blocks(lock.connection());
  ASSERT_EQ(stats.has_value(), expected.has_value()) << (stats ? "" : stats.error());
  if (stats) EXPECT_EQ(stats->blocks_caught, static_cast<uint64_t>(*expected));
  else EXPECT_EQ(stats.error(), expected.error());
}

constexpr std::string_view kDayRow =
    "SELECT quote(day) || ' ' || quote(sessions) || ' ' || quote(completed) || ' ' || quote(focused) || ' ' || "
    "quote(measured) || ' ' || quote(legacy) || ' ' || quote(closures) || ' ' || quote(redirects) || ' ' || "
    "quote(recorded) || ' ' || quote(kill_debits) || ' ' || quote(site_debits) || ' ' || quote(irregular) || ' ' || "
    "quote(longest) || ' ' || quote(first_start) || ' ' || quote(last_start) || ' ' || quote(first_completed) || "
    "' ' || quote(last_completed) FROM focus_event_days ";

// The day rows the triggers kept are the rows a rebuild from the events gives (days with odd figures by key
// only: their sums are never read).
void expect_day_rows_match_a_rebuild(const Db& db) {
  const DbLock lock = lock_db(db);
  Connection& connection = lock.connection();
  const auto kept = query_texts(connection, std::string(kDayRow) + "WHERE irregular = 0 ORDER BY day");
  const auto kept_days = query_texts(connection, "SELECT day FROM focus_event_days ORDER BY day");
  exec_sql(connection, "DROP TABLE focus_event_days");
  ASSERT_TRUE(ensure_day_totals(connection));
  EXPECT_EQ(query_texts(connection, std::string(kDayRow) + "WHERE irregular = 0 ORDER BY day"), kept);
  EXPECT_EQ(query_texts(connection, "SELECT day FROM focus_event_days ORDER BY day"), kept_days);
}

// Sessions with every kind of figure: measured and legacy rows, browser counts or none, closures, starts on
// both sides of local midnights and clock changes, empty weeks.
void seed_varied(const Db& db, int count, uint64_t seed_value) {
  std::mt19937_64 random(seed_value);
  const DbLock lock = lock_db(db);
  exec_sql(lock.connection(), "BEGIN");
  auto insert = Statement::prepare(lock.connection(),
                                   "INSERT INTO focus_events (name, started_at_ms, ended_at_ms, planned_seconds, "
                                   "completed, hard_lock, killed_total, actual_seconds, site_hits) "
                                   "VALUES ('s', ?1, ?1 + ?2, 1500, ?3, 0, ?4, ?5, ?6)")
                    .value();
  for (int i = 0; i < count; ++i) {
    int64_t start = kFirst + static_cast<int64_t>(random() % static_cast<uint64_t>(kSpan));
    if ((start / (7 * kDay)) % 5 == 3) continue;
    if (i % 2 == 0) start = start / kHour * kHour + static_cast<int64_t>(random() % 4000) - 2000;
    const int64_t length = static_cast<int64_t>(random() % 5'000'000) - 500'000;  // a few run backwards
    ASSERT_TRUE(insert.bind(1, start));
    ASSERT_TRUE(insert.bind(2, length));
    ASSERT_TRUE(insert.bind(3, int64_t{i % 5 != 0}));
    ASSERT_TRUE(insert.bind(4, static_cast<int64_t>(random() % 9) - 1));
    ASSERT_TRUE(insert.bind(5, i % 4 == 0 ? std::optional<int64_t>{}
                                          : std::optional<int64_t>(static_cast<int64_t>(random() % 4000) - 100)));
    ASSERT_TRUE(insert.bind(6, i % 3 == 0 ? std::optional<int64_t>{}
                                          : std::optional<int64_t>(static_cast<int64_t>(random() % 12) - 2)));
    ASSERT_TRUE(insert.run());
    ASSERT_TRUE(insert.reset());
  }
  exec_sql(lock.connection(), "COMMIT");
}

// Whole-history, multi-month, few-day and sub-day periods, with edges anywhere in a day.
std::vector<std::pair<int64_t, int64_t>> summary_ranges(uint64_t seed_value, int count) {
  std::mt19937_64 random(seed_value);
  std::vector<std::pair<int64_t, int64_t>> ranges = {
      {0, INT64_MAX}, {0, kFirst + kSpan + 1}, {kFirst, kFirst + 1}, {kFirst, kFirst + kDay}, {kFirst + 1, kFirst + 3 * kDay}};
  for (int i = 0; i < count; ++i) {
    const int64_t from = kFirst + static_cast<int64_t>(random() % static_cast<uint64_t>(kSpan));
    const int64_t length = static_cast<int64_t>(random() % static_cast<uint64_t>(i % 3 == 0 ? 3 * kDay : 200 * kDay));
    ranges.emplace_back(i % 4 == 0 ? from / kDay * kDay : from, from + length + 1);
  }
  return ranges;
}

void expect_everything_matches(const Db& db, uint64_t seed_value) {
  for (const auto& [from, to] : summary_ranges(seed_value, 25)) {
    expect_summary_matches(db, from, to, kFirst + kSpan);
    const DbLock lock = lock_db(db);
    const auto days = completed_local_days(lock.connection(), from, to);
    ASSERT_TRUE(days.has_value()) << days.error();
    EXPECT_EQ(*days, reference_completed_days(lock.connection(), from, to)) << from << ".." << to;
  }
  expect_blocks_match(db);
}

// Random inserts, deletes (single events and whole days) and updates of every figure the statistics read.
void mutate(const Db& db, int operations, uint64_t seed_value) {
  std::mt19937_64 random(seed_value);
  const DbLock lock = lock_db(db);
  Connection& connection = lock.connection();
  const int64_t max_id = query_int(connection, "SELECT MAX(id) FROM focus_events");
  const auto some_id = [&] { return std::to_string(1 + static_cast<int64_t>(random() % static_cast<uint64_t>(max_id))); };
  const auto some_start = [&] {
    const int64_t start = kFirst + static_cast<int64_t>(random() % static_cast<uint64_t>(kSpan));
    return std::to_string(start / kHour * kHour + static_cast<int64_t>(random() % 4000) - 2000);
  };
  for (int i = 0; i < operations; ++i) {
    switch (random() % 8) {
      case 0:
        exec_sql(connection, "INSERT INTO focus_events (name, started_at_ms, ended_at_ms, planned_seconds, completed, "
                             "hard_lock, killed_total, actual_seconds, site_hits) VALUES ('n', " + some_start() +
                                 ", " + some_start() + ", 60, " + std::to_string(random() % 2) + ", 0, " +
                                 std::to_string(random() % 5) + ", " + (random() % 2 ? "NULL" : "7000") + ", " +
                                 (random() % 2 ? "NULL" : "3") + ")");
        break;
      case 1: exec_sql(connection, "DELETE FROM focus_events WHERE id = " + some_id()); break;
      case 2: {  // a whole UTC day emptied
        const int64_t day = kFirst / kDay + static_cast<int64_t>(random() % static_cast<uint64_t>(kSpan / kDay));
        exec_sql(connection, "DELETE FROM focus_events WHERE started_at_ms >= " + std::to_string(day * kDay) +
                                 " AND started_at_ms < " + std::to_string((day + 1) * kDay));
        break;
      }
      case 3: exec_sql(connection, "UPDATE focus_events SET started_at_ms = " + some_start() + " WHERE id = " + some_id()); break;
      case 4: exec_sql(connection, "UPDATE focus_events SET completed = 1 - completed WHERE id = " + some_id()); break;
      case 5:
        exec_sql(connection, "UPDATE focus_events SET actual_seconds = " +
                                 std::string(random() % 3 == 0 ? "NULL" : std::to_string(random() % 9000)) +
                                 ", ended_at_ms = ended_at_ms + 3600000 WHERE id = " + some_id());
        break;
      case 6:
        exec_sql(connection, "UPDATE focus_events SET killed_total = " + std::to_string(random() % 20) +
                                 ", site_hits = " + (random() % 2 ? "NULL" : std::to_string(random() % 20)) +
                                 " WHERE id = " + some_id());
        break;
      default:  // the outbox's bookkeeping leaves the figures alone
        exec_sql(connection, "UPDATE focus_events SET synced = 1, sync_error = 'x' WHERE id = " + some_id());
        break;
    }
  }
}

class PeriodEquivalence : public ::testing::TestWithParam<const char*> {};

TEST_P(PeriodEquivalence, SummaryAndBlocksMatchThePlainStatementsBeforeAndAfterChanges) {
  const ScopedTimeZone zone(GetParam());
  const ScopedClock clock(kFirst + kSpan);
  const Db db = open_db_at(":memory:").value();
  seed_varied(db, 6'000, 11);
  expect_everything_matches(db, 5);
  expect_day_rows_match_a_rebuild(db);
  for (uint64_t round = 0; round < 3; ++round) {
    mutate(db, 400, 100 + round);
    expect_everything_matches(db, 200 + round);
  }
  expect_day_rows_match_a_rebuild(db);
}

INSTANTIATE_TEST_SUITE_P(TimeZones, PeriodEquivalence,
                         ::testing::Values("UTC0", "Europe/Paris", "America/Sao_Paulo", "Asia/Kolkata",
                                           "Pacific/Chatham"));

// Figures that are not plain integers, sums past the largest integer and starts that are not integers: the
// answers (or errors) stay those of the plain statements, and the day rows answer again once they are gone.
TEST(PeriodEquivalenceOddFigures, OddRowsGiveThePlainAnswersAndLeaveNoTrace) {
  const ScopedTimeZone zone("Europe/Paris");
  const ScopedClock clock(kFirst + kSpan);
  const Db db = open_db_at(":memory:").value();
  seed_varied(db, 2'000, 3);
  const std::string day = std::to_string(kFirst + 40 * kDay + 5 * kHour);
  const std::vector<std::string> odd_rows = {
      "'s', " + day + ", " + day + " + 60000, 1, 1, 0, 2, 12.5, 3",                     // real focus time
      "'s', " + day + ", " + day + " + 60000, 1, 1, 0, 'many', 10, 3",                  // text closures
      "'s', " + day + ", " + day + " + 60000, 1, 1, 0, 2, 10, 2.5",                     // real browser count
      "'s', " + day + ", 9223372036854775807, 1, 1, 0, 2, NULL, 3",                     // legacy span overflows
      "'s', -9223372036854775807, " + day + ", 1, 1, 0, 2, NULL, 3",                    // the other way
      "'s', " + day + ", " + day + ", 1, 1, 0, 9223372036854775807, 10, 3",            // closures sum overflows
      "'s', " + day + ", " + day + ", 1, 1, 0, -9223372036854775807, 10, -9223372036854775807",  // blocks overflow
      "'s', " + day + ".5, " + day + ", 1, 1, 0, 2, 10, 3",                             // a real start
      "'s', 'soon', " + day + ", 1, 1, 0, 2, 10, 3",                                    // a text start
  };
  for (const std::string& odd : odd_rows) {
    SCOPED_TRACE(odd);
    exec_sql(db, "INSERT INTO focus_events (name, started_at_ms, ended_at_ms, planned_seconds, completed, hard_lock, "
                 "killed_total, actual_seconds, site_hits) VALUES (" + odd + ")");
    exec_sql(db, "INSERT INTO focus_events (name, started_at_ms, ended_at_ms, planned_seconds, completed, hard_lock, "
                 "killed_total, actual_seconds, site_hits) VALUES (" + odd + ")");
    expect_summary_matches(db, 0, INT64_MAX, kFirst + kSpan);
    expect_summary_matches(db, kFirst + 39 * kDay, kFirst + 41 * kDay + 1, kFirst + kSpan);
    expect_summary_matches(db, kFirst + 30 * kDay, kFirst + 60 * kDay, kFirst + kSpan);
    expect_blocks_match(db);
    exec_sql(db, "DELETE FROM focus_events WHERE id = (SELECT MAX(id) FROM focus_events)");
    expect_summary_matches(db, kFirst + 30 * kDay, kFirst + 60 * kDay, kFirst + kSpan);
    exec_sql(db, "DELETE FROM focus_events WHERE id = (SELECT MAX(id) FROM focus_events)");
    expect_summary_matches(db, kFirst + 30 * kDay, kFirst + 60 * kDay, kFirst + kSpan);
    expect_blocks_match(db);
    expect_day_rows_match_a_rebuild(db);
  }
}

// A row replaced in place (INSERT OR REPLACE) leaves its old figures behind nowhere.
TEST(PeriodEquivalenceReplace, ReplacedRowsCountOnce) {
  const ScopedClock clock(kFirst + kSpan);
  const Db db = open_db_at(":memory:").value();
  seed_varied(db, 500, 8);
  exec_sql(db, "INSERT OR REPLACE INTO focus_events (id, name, started_at_ms, ended_at_ms, planned_seconds, completed, "
               "hard_lock, killed_total) SELECT id, name, started_at_ms + 3 * 86400000, ended_at_ms, 1, 1, 0, 9 "
               "FROM focus_events WHERE id % 7 = 0");
  expect_summary_matches(db, 0, INT64_MAX, kFirst + kSpan);
  expect_blocks_match(db);
  expect_day_rows_match_a_rebuild(db);
}

// The whole days are read from the day rows, not from the events: a day row altered behind the triggers' back
// shows in the figures of every period that holds its whole day, and not in one that holds only part of it.
TEST(DayTotals, WholeDaysComeFromTheDayRows) {
  const ScopedTimeZone zone("UTC0");
  const ScopedClock clock(kFirst + kSpan);
  const Db db = open_db_at(":memory:").value();
  exec_sql(db, "INSERT INTO focus_events (name, started_at_ms, ended_at_ms, planned_seconds, completed, hard_lock) "
               "VALUES ('s', " + std::to_string(kFirst + kDay + kHour) + ", " + std::to_string(kFirst + kDay + 2 * kHour) +
               ", 60, 1, 0)");
  exec_sql(db, "UPDATE focus_event_days SET sessions = 5");
  EXPECT_EQ(focus_history_period(db, kFirst, kFirst + 3 * kDay, 1, 0).value().summary.sessions_count, 5u);
  EXPECT_EQ(focus_history_period(db, kFirst + kDay + 1, kFirst + 3 * kDay, 1, 0).value().summary.sessions_count, 1u);
}

// A file written before the day rows existed gets them filled from its events when it is opened.
TEST(DayTotals, AnOlderFileIsFilledWhenOpened) {
  const ScopedTimeZone zone("America/Sao_Paulo");
  const ScopedClock clock(kFirst + kSpan);
  tallowen::test::TempDir dir;
  const std::string file = (dir / "tallowen.db").string();
  {
    const Db db = open_db_at(file).value();
    seed_varied(db, 3'000, 21);
    exec_sql(db, "DROP TRIGGER focus_event_days_insert; DROP TRIGGER focus_event_days_delete; "
                 "DROP TRIGGER focus_event_days_update; DROP TABLE focus_event_days");
    exec_sql(db, "DELETE FROM focus_events WHERE id % 10 = 0");  // written without the triggers
  }
  const Db db = open_db_at(file).value();
  expect_everything_matches(db, 31);
  expect_day_rows_match_a_rebuild(db);
  {
    const DbLock lock = lock_db(db);
    EXPECT_GT(query_int(lock.connection(), "SELECT COUNT(*) FROM focus_event_days"), 500);
  }
}

}  // namespace
}  // namespace tallowen::store
