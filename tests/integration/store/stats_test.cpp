// Weekly statistics, recent sessions and the history page, with a fixed clock and time zone over SQL fixtures.
#include <gtest/gtest.h>

#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/statistics.hpp"
#include "integration/store/db_test_support.hpp"
#include "support/scoped_env.hpp"

namespace tallowen::store {
namespace {

using nlohmann::json;
using test::exec_sql;
using test::ScopedClock;
using test::ScopedTimeZone;

// Whole multiples of kDayMs keep the local wall time only while no clock change falls in between.
// The offsets in these tests stay within May, so kStatsNow - 2 * kDayMs is again noon.
constexpr int64_t kHourMs = 3'600'000;
constexpr int64_t kDayMs = 86'400'000;

// Milliseconds of a 2024 wall time in Central European Summer Time (UTC+2, 31 March to 27 October).
int64_t cest(int month, int day, int hour, int minute = 0) {
  // timegm reads the fields as UTC whatever TZ says, so the result does not depend on the zone in
  // force. Taking off two hours then turns the wall time into an instant: cest(5, 15, 12) is 10:00
  // UTC. tm counts years from 1900 and months from 0, hence the two adjustments.
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  return static_cast<int64_t>(timegm(&tm)) * 1000 - 2 * kHourMs;
}

// Noon leaves twelve hours on either side, so shifts of an hour or a few minutes stay on the same
// local date and whole-day shifts land on the intended one.
const int64_t kStatsNow = cest(5, 15, 12);  // Wednesday 15 May 2024, noon

// Tests set only the fields that matter to them through designated initializers, which must follow
// the declaration order. The other fields keep these defaults.
struct Row {
  std::string name = "s";
  int64_t start = 0;
  int64_t end = 0;
  int64_t planned = 60;
  // An integer rather than a bool, so that a test can store a value such as 2, which the weekly
  // count and the streak treat differently.
  int completed = 0;
  int hard_lock = 0;
  int64_t killed = 0;
  // Unset is stored as NULL and marks a legacy row, whose duration has to come from its start and
  // end times.
  std::optional<int64_t> actual{};
  // Unset is stored as NULL, meaning nothing was recorded, which the history keeps apart from a
  // recorded 0.
  std::optional<int64_t> site_hits{};
};

std::string sql_value(const std::optional<int64_t>& value) { return value ? std::to_string(*value) : "NULL"; }

// The id is left to the table. In a fresh store rows are numbered from 1 in insertion order, and
// the expected history rows rely on that.
void insert(Connection& c, const Row& row) {
  exec_sql(c, "INSERT INTO focus_events (name, started_at_ms, ended_at_ms, planned_seconds, completed, hard_lock, "
              "killed_total, actual_seconds, site_hits) VALUES ('" + row.name + "', " + std::to_string(row.start) +
                  ", " + std::to_string(row.end) + ", " + std::to_string(row.planned) + ", " +
                  std::to_string(row.completed) + ", " + std::to_string(row.hard_lock) + ", " +
                  std::to_string(row.killed) + ", " + sql_value(row.actual) + ", " + sql_value(row.site_hits) + ")");
}

// An in-memory store in CET/CEST with the clock at kStatsNow.
class StatsTest : public ::testing::Test {
 protected:
  // A POSIX rule string, in which the offset's sign is reversed: CET-1 means UTC+1. Summer time
  // runs from the last Sunday of March to the last Sunday of October. Members are built in
  // declaration order, so zone and clock are in place before db_ is opened.
  ScopedTimeZone zone_{"CET-1CEST,M3.5.0,M10.5.0/3"};
  ScopedClock clock_{kStatsNow};
  // Each test gets its own fixture object and so its own empty store. value() throws if the store
  // cannot be opened, which fails the test before its body runs.
  Db db_ = open_db_at(":memory:").value();

  // One lock and one transaction cover the whole batch, so a few hundred rows need a single
  // commit. The lock is released on return, before the test starts its queries.
  void add(const std::vector<Row>& rows) {
    const DbLock lock = lock_db(db_);
    exec_sql(lock.connection(), "BEGIN");
    for (const Row& row : rows) insert(lock.connection(), row);
    exec_sql(lock.connection(), "COMMIT");
  }
  // EXPECT does not stop the test, so a failed call is reported with its error text and a null
  // json is returned in place of reading a missing value.
  json stats() {
    auto text = db_stats(db_, json::object());
    EXPECT_TRUE(text.has_value()) << (text ? "" : text.error());
    return text ? json::parse(*text) : json();
  }
  json recent(uint32_t limit) {
    auto text = db_recent_focus(db_, {{"limit", limit}});
    EXPECT_TRUE(text.has_value()) << (text ? "" : text.error());
    return text ? json::parse(*text) : json();
  }
  // The period is half-open: a session starting at start belongs to it, one starting at end does
  // not. The default limit of 200 is the same number at which the recent list is capped.
  json history(int64_t start, int64_t end, uint32_t limit = 200, uint32_t offset = 0) {
    auto text = db_focus_history_period(db_, {{"startMs", start}, {"endMs", end}, {"limit", limit}, {"offset", offset}});
    EXPECT_TRUE(text.has_value()) << (text ? "" : text.error());
    return text ? json::parse(*text) : json();
  }
};

// held is a json so that it can carry either a percentage or null. Comparing parsed objects
// ignores key order; the test on the empty table checks the exact text.
json weekly(uint64_t focused, uint64_t sessions, uint64_t completed, uint64_t longest, uint32_t streak, json held,
            uint64_t blocks) {
  return {{"focused_seconds_week", focused}, {"sessions_count", sessions}, {"completed_count_week", completed},
          {"longest_focus_seconds_week", longest}, {"day_streak", streak}, {"held_pct_week", held},
          {"blocks_caught", blocks}};
}

// actual_seconds is passed in because the reported value can differ from the stored one: legacy
// rows fall back to their span, and negative durations show as 0. focus_time_measured depends only
// on a value being stored, so a row holding -50 still counts as measured. killed_total and
// site_hits are expected unchanged, even when negative.
json history_row(int64_t id, const Row& row, int64_t actual_seconds) {
  return {{"id", id},
          {"name", row.name},
          {"started_at_ms", row.start},
          {"ended_at_ms", row.end},
          {"planned_seconds", row.planned},
          {"actual_seconds", actual_seconds},
          {"focus_time_measured", row.actual.has_value()},
          {"completed", row.completed != 0},
          {"hard_lock", row.hard_lock != 0},
          {"killed_total", row.killed},
          {"site_hits", row.site_hits ? json(*row.site_hits) : json(nullptr)}};
}

TEST_F(StatsTest, EmptyTableGivesZeroesNullShareAndNoRows) {
  // The raw text is compared, which fixes the key order as well. With no sessions the held share
  // is null, not 0, since there is nothing to take a share of.
  EXPECT_EQ(db_stats(db_, json::object()).value(),
            R"({"focused_seconds_week":0,"sessions_count":0,"completed_count_week":0,)"
            R"("longest_focus_seconds_week":0,"day_streak":0,"held_pct_week":null,"blocks_caught":0})");
  EXPECT_EQ(db_recent_focus(db_, {{"limit", 10}}).value(), "[]");
  EXPECT_EQ(db_focus_history_period(db_, {{"startMs", 0}, {"endMs", kStatsNow}, {"limit", 10}, {"offset", 0}}).value(),
            R"({"rows":[],"summary":{"sessions_count":0,"completed_count":0,"focused_seconds":0,"measured_count":0,)"
            R"("legacy_elapsed_seconds":0,"active_days":0,"longest_focus_seconds":0,"app_closures":0,)"
            R"("browser_redirects":0,"browser_recorded_count":0,"best_streak_days":0,"current_streak_days":0,)"
            R"("period_streak_days":0}})");
}

TEST_F(StatsTest, WeeklyWindowIsChosenByEndTimeAndBlocksCoverEveryRow) {
  // The window starts exactly seven days before the clock, inclusive, and has no upper end: the
  // session ending an hour from now counts too.
  add({
      {.start = kStatsNow - 8 * kDayMs, .end = kStatsNow - 6 * kDayMs, .completed = 1, .killed = 1, .actual = 100, .site_hits = 2},
      {.start = kStatsNow - 9 * kDayMs, .end = kStatsNow - 8 * kDayMs, .completed = 1, .killed = 5, .actual = 50},  // too old
      {.start = kStatsNow - 7 * kDayMs - kHourMs, .end = kStatsNow - 7 * kDayMs, .actual = 10},  // ends on the window's start
      {.start = kStatsNow - 8 * kDayMs, .end = kStatsNow - 7 * kDayMs - 1, .actual = 1000},    // ends 1 ms before it
      {.start = kStatsNow - kHourMs, .end = kStatsNow + kHourMs, .completed = 1, .actual = 20, .site_hits = 3},  // ends later
      {.start = kStatsNow - kDayMs, .end = kStatsNow - kDayMs + 600'000},               // legacy, 600 s span
      {.start = kStatsNow - 2 * kDayMs, .end = kStatsNow - 2 * kDayMs - 300'000},       // legacy, ends before it started
  });
  // 100 + 10 + 20 + 600 - 300; completed (exactly 1) 2 of 5 = 40 %; completed days -9, -8 and today.
  EXPECT_EQ(stats(), weekly(430, 5, 2, 600, 1, 40, 1 + 5 + 2 + 3));
}

TEST_F(StatsTest, NegativeWeeklyTotalsAreFlooredAtZero) {
  // The span is -500 s and the blocks sum to -7, and both must come out as 0. The row ended within
  // the week, so it still counts as one session.
  add({{.start = kStatsNow - kDayMs, .end = kStatsNow - kDayMs - 500'000, .completed = 2, .killed = -7}});
  // completed 2 is not "exactly 1" for the week's count, but it is a completed day for the streak.
  EXPECT_EQ(stats(), weekly(0, 1, 0, 0, 1, 0, 0));
}

TEST_F(StatsTest, HeldPercentRoundsHalvesAwayFromZeroAfterDividing) {
  struct Case {
    int completed;
    int total;
    uint32_t expected;
  };
  // 1 of 8 is exactly 12.5 and gives 13, where rounding halves to even would give 12. 57 of 200
  // depends on the order of operations: 0.285 has no exact binary form, and times 100 it lands
  // just below 28.5, giving 28. Multiplying first would give exactly 28.5 and so 29.
  for (const Case& c : std::vector<Case>{{1, 8, 13}, {2, 3, 67}, {1, 3, 33}, {0, 5, 0}, {57, 200, 28}, {4, 4, 100}}) {
    {
      // The inner block ends the lock's life before add() takes it again, and emptying the table
      // keeps one case's rows out of the next.
      const DbLock lock = lock_db(db_);
      exec_sql(lock.connection(), "DELETE FROM focus_events");
    }
    std::vector<Row> rows;
    // All rows share the same times inside the week, so only the number of completed ones moves
    // the share.
    for (int i = 0; i < c.total; ++i)
      rows.push_back({.start = kStatsNow - 2 * kDayMs, .end = kStatsNow - 2 * kDayMs + 60'000, .completed = i < c.completed ? 1 : 0,
                      .actual = 60});
    add(rows);
    const json result = stats();
    EXPECT_EQ(result["held_pct_week"], c.expected) << c.completed << " of " << c.total;
    EXPECT_EQ(result["sessions_count"], c.total);
  }
}

// The system's zone changes while the store is open (as an automatic time zone does): the local days follow at the
// next query, from the day rows and from the events alike, without a restart.
TEST_F(StatsTest, LocalDaysFollowAZoneChangedWhileOpen) {
  // 01:00 CEST on 14 and 15 May is 19:00 of the day before in New York.
  add({{.start = cest(5, 14, 1), .end = cest(5, 14, 2), .completed = 1, .actual = 60},
       {.start = cest(5, 15, 1), .end = cest(5, 15, 2), .completed = 1, .actual = 60}});
  // Looks up the distinct local days directly, without going through a command, so that the day
  // numbers themselves can be compared.
  const auto days = [&](int64_t from, int64_t to) {
    const DbLock lock = lock_db(db_);
    auto found = completed_local_days(lock.connection(), from, to);
    EXPECT_TRUE(found.has_value()) << (found ? "" : found.error());
    return found ? *found : std::vector<int64_t>{};
  };
  const int64_t whole_history = std::numeric_limits<int64_t>::max();
  // 03:00 on 15 May. Together with a start at midnight this cuts a range inside one local day,
  // which holds only the session begun at 01:00.
  const int64_t within_a_day = cest(5, 15, 3);
  EXPECT_EQ(days(0, whole_history), (std::vector<int64_t>{day_number(2024, 5, 14), day_number(2024, 5, 15)}));
  EXPECT_EQ(days(cest(5, 15, 0), within_a_day), (std::vector<int64_t>{day_number(2024, 5, 15)}));

  tallowen::test::ScopedEnvironment environment;
  environment.set("TZ", "America/New_York");  // no one reads the zone again on the store's behalf
  // The stored instants are untouched, yet both days move back by one, from 14 and 15 May to 13
  // and 14 May. A day remembered from the earlier zone would show up here.
  EXPECT_EQ(days(0, whole_history), (std::vector<int64_t>{day_number(2024, 5, 13), day_number(2024, 5, 14)}));
  EXPECT_EQ(days(cest(5, 15, 0), within_a_day), (std::vector<int64_t>{day_number(2024, 5, 14)}));
}

TEST_F(StatsTest, StreaksEndTodayYesterdayOrEarlier) {
  struct Case {
    std::vector<int> completed_days;  // relative to today; each a session at local noon
    std::vector<int> other_days;      // sessions that did not complete
    uint64_t current;
    uint64_t best;
  };
  // The current streak counts back from today, or from yesterday when today has no completed
  // session yet. In the fifth case day -2 has only an uncompleted session, so days -1 and -3 stay
  // separate runs of 1.
  const std::vector<Case> cases = {
      {{-1, -2}, {}, 2, 2},                // ends yesterday
      {{0, -1}, {}, 2, 2},                 // ends today
      {{0, 0, -1}, {}, 2, 2},              // two sessions on one date count once
      {{-2, -3, -4, -10}, {}, 0, 3},       // ended two days ago: no current streak, the best stays
      {{-1, -3}, {-2, 0}, 1, 1},           // sessions that did not complete never extend a streak
      {{1, -1}, {}, 1, 1},                 // a session starting tomorrow is not yet history
      {{}, {0, -1}, 0, 0},                 // nothing completed
      {{-5, -4, -3, -2, -1, 0}, {}, 6, 6},
  };
  for (const Case& c : cases) {
    {
      const DbLock lock = lock_db(db_);
      exec_sql(lock.connection(), "DELETE FROM focus_events");
    }
    std::vector<Row> rows;
    // Day 0 starts exactly at the clock's time and must count, so only starts later than now are
    // left out.
    for (int day : c.completed_days)
      rows.push_back({.start = kStatsNow + day * kDayMs, .end = kStatsNow + day * kDayMs + 60'000, .completed = 1, .actual = 60});
    for (int day : c.other_days)
      rows.push_back({.start = kStatsNow + day * kDayMs - kHourMs, .end = kStatsNow + day * kDayMs, .actual = 60});
    add(rows);
    const std::string label = ::testing::PrintToString(c.completed_days);
    EXPECT_EQ(stats()["day_streak"], c.current) << label;
    // The period reaches three days past the clock, so tomorrow's session lies inside it. Its
    // absence from the streaks is therefore due to the clock and not to the period's end.
    const json summary = history(0, kStatsNow + 3 * kDayMs)["summary"];
    EXPECT_EQ(summary["current_streak_days"], c.current) << label;
    EXPECT_EQ(summary["best_streak_days"], c.best) << label;
  }
}

TEST_F(StatsTest, PeriodStreakIsTheLongestRunInsideThePeriod) {
  const int64_t may_first = cest(5, 1, 0);
  const int64_t june_first = cest(6, 1, 0);
  std::vector<Row> rows;
  // Completed days are 3, 4, 5 and 9 May. The uncompleted session on the 6th must not lengthen the
  // first run to four.
  for (int day : {3, 4, 5, 9}) rows.push_back({.start = cest(5, day, 12), .end = cest(5, day, 13), .completed = 1});
  rows.push_back({.start = cest(5, 6, 12), .end = cest(5, 6, 13)});  // not completed
  add(rows);
  EXPECT_EQ(history(may_first, june_first)["summary"]["period_streak_days"], 3);
  // The period cuts the run of 3 to 5 May down to the 4th and 5th, and ends at midnight before the
  // session on the 9th.
  EXPECT_EQ(history(cest(5, 4, 0), cest(5, 9, 0))["summary"]["period_streak_days"], 2);
  EXPECT_EQ(history(cest(5, 7, 0), june_first)["summary"]["period_streak_days"], 1);
  // The best streak covers the whole history, so it stays 3 although the period holds only the
  // 9th.
  EXPECT_EQ(history(cest(5, 7, 0), june_first)["summary"]["best_streak_days"], 3);
  EXPECT_EQ(history(cest(5, 10, 0), june_first)["summary"]["period_streak_days"], 0);
}

TEST_F(StatsTest, HistoryPageAndSummaryOverLegacyAndNegativeRows) {
  const int64_t period_start = cest(5, 1, 0);
  const int64_t period_end = cest(6, 1, 0);
  // Insertion order gives ids 1 to 7. The first five rows fall in the period; AtEnd starts on its
  // exclusive end and Before the day ahead of it.
  const std::vector<Row> rows = {
      {.name = "Measured", .start = cest(5, 10, 10), .end = cest(5, 10, 10) + 1'500'000, .planned = 1500,
       .completed = 1, .hard_lock = 1, .killed = 2, .actual = 1200, .site_hits = 4},
      {.name = "Legacy", .start = cest(5, 11, 9), .end = cest(5, 11, 9) + 600'000, .planned = 900, .killed = -3},
      {.name = "Backwards", .start = cest(5, 11, 20), .end = cest(5, 11, 20) - 300'000, .site_hits = 0},
      {.name = "Negative", .start = cest(5, 12, 8), .end = cest(5, 12, 8) + 60'000, .completed = 1, .killed = 1,
       .actual = -50, .site_hits = -2},
      {.name = "AtStart", .start = period_start, .end = period_start + 60'000, .completed = 1, .actual = 60},
      {.name = "AtEnd", .start = period_end, .end = period_end + 60'000, .completed = 1, .actual = 30},
      {.name = "Before", .start = cest(4, 30, 12), .end = cest(4, 30, 13), .completed = 1, .actual = 100},
  };
  add(rows);
  // Unlike the weekly totals, negatives are floored row by row: focused is 1200 + 0 + 60, legacy
  // 600 + 0, closures 2 + 0 + 1 and redirects 4 + 0 + 0. Three rows have recorded site hits, since
  // 0 and -2 are not NULL. Active days are 1, 10, 11 and 12 May. The best streak of 2 joins 30
  // April, outside the period, to 1 May.
  const json summary = {{"sessions_count", 5},         {"completed_count", 3},
                        {"focused_seconds", 1260},     {"measured_count", 3},
                        {"legacy_elapsed_seconds", 600}, {"active_days", 4},
                        {"longest_focus_seconds", 1200}, {"app_closures", 3},
                        {"browser_redirects", 4},      {"browser_recorded_count", 3},
                        {"best_streak_days", 2},       {"current_streak_days", 0},
                        {"period_streak_days", 1}};
  const json newest_first = {history_row(4, rows[3], 0), history_row(3, rows[2], 0), history_row(2, rows[1], 600),
                             history_row(1, rows[0], 1200), history_row(5, rows[4], 60)};
  EXPECT_EQ(history(period_start, period_end, 10, 0), (json{{"rows", newest_first}, {"summary", summary}}));
  // Skipping one row and taking two gives ids 3 and 2. The summary stays the same because it
  // describes the whole period, not the page.
  EXPECT_EQ(history(period_start, period_end, 2, 1),
            (json{{"rows", {newest_first[1], newest_first[2]}}, {"summary", summary}}));
  EXPECT_EQ(history(period_start, period_end, 10, 5), (json{{"rows", json::array()}, {"summary", summary}}));
  // A limit of 0 is raised to 1 instead of giving an empty page.
  EXPECT_EQ(history(period_start, period_end, 0, 0)["rows"], json::array({newest_first[0]}));

  // The recent list orders every row by end time, newest first; the period plays no part.
  EXPECT_EQ(recent(3), (json{history_row(6, rows[5], 30), history_row(4, rows[3], 0), history_row(3, rows[2], 0)}));
}

TEST_F(StatsTest, RecentListLimitsAndTies) {
  std::vector<Row> rows;
  // Every row ends at the same instant, which leaves the id as the only thing that can order them.
  for (int i = 0; i < 250; ++i) rows.push_back({.name = "r" + std::to_string(i), .start = 0, .end = 1000, .actual = 1});
  add(rows);
  // The limit is held between 1 and 200: 0 returns one row, and 500 returns 200 of the 250.
  const json one = recent(0);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["id"], 250);
  EXPECT_EQ(recent(500).size(), 200u);
  const json three = recent(3);
  // Ties in end time go to the higher id, so the row inserted last comes first.
  EXPECT_EQ((std::vector<int64_t>{three[0]["id"], three[1]["id"], three[2]["id"]}),
            (std::vector<int64_t>{250, 249, 248}));
}

TEST_F(StatsTest, HistoryRangeErrorsComeBeforeAnyQuery) {
  // Without the table any query on it fails with a different message, so getting the range error
  // shows that the check ran first.
  exec_sql(db_, "DROP TABLE focus_events");
  // An empty range, a reversed one and a negative start are all refused with the same text.
  for (const auto& [start, end] : std::vector<std::pair<int64_t, int64_t>>{{5, 5}, {6, 5}, {-1, 5}}) {
    const auto result = db_focus_history_period(db_, {{"startMs", start}, {"endMs", end}, {"limit", 1}, {"offset", 0}});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Invalid history date range") << start << ".." << end;
  }
  // The counterpart to the loop: a valid range passes the check and reaches the database, whose
  // own error comes through unchanged.
  const auto valid = db_focus_history_period(db_, {{"startMs", 0}, {"endMs", 5}, {"limit", 1}, {"offset", 0}});
  ASSERT_FALSE(valid.has_value());
  EXPECT_EQ(valid.error(), "no such table: focus_events");
}

TEST_F(StatsTest, ArgumentsAreReadStrictly) {
  // Both commands share one signature, so a function pointer lets a single loop drive them. The
  // number 1.0 is refused although it is whole, the string "0" is not parsed, and 4294967296 is
  // one more than a u32 can hold.
  const std::vector<std::tuple<Result<std::string> (*)(const Db&, const json&), json, std::string>> cases = {
      {db_recent_focus, json::object(),
       "invalid args `limit` for command `db_recent_focus`: command db_recent_focus missing required key limit"},
      {db_recent_focus, {{"limit", -1}},
       "invalid args `limit` for command `db_recent_focus`: invalid value: integer `-1`, expected u32"},
      {db_recent_focus, {{"limit", 1.0}},
       "invalid args `limit` for command `db_recent_focus`: invalid type: floating point `1.0`, expected u32"},
      {db_focus_history_period, {{"startMs", "0"}, {"endMs", 1}, {"limit", 1}, {"offset", 0}},
       "invalid args `startMs` for command `db_focus_history_period`: invalid type: string \"0\", expected i64"},
      {db_focus_history_period, {{"startMs", 0}, {"endMs", 1}, {"limit", 1}},
       "invalid args `offset` for command `db_focus_history_period`: command db_focus_history_period missing "
       "required key offset"},
      {db_focus_history_period, {{"startMs", 0}, {"endMs", 1}, {"limit", 4294967296}, {"offset", 0}},
       "invalid args `limit` for command `db_focus_history_period`: invalid value: integer `4294967296`, expected "
       "u32"},
  };
  for (const auto& [command, args, expected] : cases) {
    const auto result = command(db_, args);
    ASSERT_FALSE(result.has_value()) << args.dump();
    EXPECT_EQ(result.error(), expected);
  }
}

TEST_F(StatsTest, AWrongStorageClassFailsTheCallInsteadOfBeingConverted) {
  // The flags state which calls must fail for the damaged column. A false flag is checked as
  // strictly as a true one: that call must succeed.
  struct Case {
    std::string column;
    std::string literal;
    bool stats_fails;
    bool recent_fails;
    bool history_fails;
  };
  // SQLite keeps a value as it is when the column's affinity cannot convert it without loss. That
  // is why the literals have fractions: under integer affinity 60.0 would quietly become 60, while
  // 60.0001 stays real.
  const std::vector<Case> cases = {
      {"actual_seconds", "1.5", true, true, true},
      {"killed_total", "'many'", true, true, true},
      {"site_hits", "2.5", true, true, true},
      {"started_at_ms", "0.5", false, true, false},  // outside the period, so the history never reads it
      {"completed", "'yes'", false, true, true},
      {"planned_seconds", "60.0001", false, true, true},
      {"name", "x'00'", false, true, true},
  };
  for (const Case& c : cases) {
    {
      const DbLock lock = lock_db(db_);
      exec_sql(lock.connection(), "DELETE FROM focus_events");
      // A sound row goes in first and is then damaged by UPDATE, because Row's typed fields cannot
      // hold these literals. It is the only row, so the UPDATE needs no WHERE.
      insert(lock.connection(), {.start = kStatsNow - kDayMs, .end = kStatsNow - kDayMs + 60'000, .completed = 1, .killed = 1,
                                 .actual = 60, .site_hits = 1});
      exec_sql(lock.connection(), "UPDATE focus_events SET " + c.column + " = " + c.literal);
    }
    // The commands are called directly here, since the fixture's helpers would report an expected
    // error as a test failure.
    const auto weekly_result = db_stats(db_, json::object());
    const auto recent_result = db_recent_focus(db_, {{"limit", 5}});
    const auto history_result =
        db_focus_history_period(db_, {{"startMs", kStatsNow - 2 * kDayMs}, {"endMs", kStatsNow}, {"limit", 5}, {"offset", 0}});
    EXPECT_EQ(!weekly_result.has_value(), c.stats_fails) << c.column;
    EXPECT_EQ(!recent_result.has_value(), c.recent_fails) << c.column;
    EXPECT_EQ(!history_result.has_value(), c.history_fails) << c.column;
    // Pointers let the loop visit the three results without copying them. The check on the text
    // makes sure that a call failed over the column's type and not for some other reason.
    for (const auto* result : {&weekly_result, &recent_result, &history_result})
      if (!result->has_value()) {
        EXPECT_TRUE(result->error().starts_with("Invalid column type")) << result->error();
      }
  }
}

TEST_F(StatsTest, ErrorTextsNameTheColumn) {
  add({{.start = kStatsNow - kDayMs, .end = kStatsNow - kDayMs + 60'000, .completed = 1, .actual = 60}});
  exec_sql(db_, "UPDATE focus_events SET actual_seconds = 1.5");
  // The index counts from 0, and the name is the SQL text of the result column. Rewording that
  // expression in the query therefore changes this message.
  EXPECT_EQ(db_recent_focus(db_, {{"limit", 1}}).error(),
            "Invalid column type Real at index: 5, name: COALESCE(actual_seconds, (ended_at_ms - started_at_ms) / 1000)");
  // A completed start past SQLite's date range has no local date.
  exec_sql(db_, "UPDATE focus_events SET actual_seconds = 60, started_at_ms = 9223372036854775000");
  EXPECT_EQ(
      db_focus_history_period(db_, {{"startMs", 0}, {"endMs", INT64_MAX}, {"limit", 1}, {"offset", 0}}).error(),
      "Invalid column type Null at index: 0, name: date(started_at_ms / 1000, 'unixepoch', 'localtime')");
}

}  // namespace
}  // namespace tallowen::store
