#include "store/statistics.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "records/command_args.hpp"
#include "store/day_totals.hpp"

namespace tallowen::store {

namespace {

int64_t saturating_i64(uint64_t value) {
  return value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                             : static_cast<int64_t>(value);
}

int64_t saturating_add(int64_t value, int64_t delta) {
  if (delta > 0 && value > std::numeric_limits<int64_t>::max() - delta) return std::numeric_limits<int64_t>::max();
  return value + delta;
}

// Day number of a "%Y-%m-%d" date as SQLite's date() writes it.
Result<int64_t> parse_local_date(std::string_view text) {
  const auto digits = [&](std::size_t from, std::size_t count) -> std::optional<int> {
    int value = 0;
    for (std::size_t i = from; i < from + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  if (text.size() < 10) return tallowen::fail(fmt::format("premature end of input in date `{}`", text));
  if (text.size() > 10) return tallowen::fail(fmt::format("trailing input in date `{}`", text));
  const auto year = digits(0, 4);
  const auto month = digits(5, 2);
  const auto day = digits(8, 2);
  if (!year || !month || !day || text[4] != '-' || text[7] != '-')
    return tallowen::fail(fmt::format("input contains invalid characters in date `{}`", text));
  const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  constexpr std::array<int, 12> kMonthDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (*month < 1 || *month > 12 || *day < 1 ||
      *day > kMonthDays[static_cast<std::size_t>(*month - 1)] + (*month == 2 && leap ? 1 : 0))
    return tallowen::fail(fmt::format("input is out of range in date `{}`", text));
  return day_number(*year, *month, *day);
}

// The length of the run of consecutive days that ends at the last day (0 for no days).
uint64_t final_run(const std::vector<int64_t>& days) {
  uint64_t run = 0;
  for (std::size_t i = 0; i < days.size(); ++i) run = (i > 0 && days[i] == days[i - 1] + 1) ? run + 1 : 1;
  return run;
}

uint64_t longest_run(const std::vector<int64_t>& days) {
  uint64_t run = 0;
  uint64_t longest = 0;
  for (std::size_t i = 0; i < days.size(); ++i) {
    run = (i > 0 && days[i] == days[i - 1] + 1) ? run + 1 : 1;
    longest = std::max(longest, run);
  }
  return longest;
}

// The final run while it reaches today or yesterday, else 0.
uint64_t current_streak(const std::vector<int64_t>& days, int64_t today) {
  if (days.empty()) return 0;
  const int64_t last = days.back();
  return (last == today || last == today - 1) ? final_run(days) : 0;
}

// Whole percent, halves away from zero, of the completed share.
uint32_t held_percent(uint64_t completed, uint64_t sessions) {
  const double percent = std::round(static_cast<double>(completed) / static_cast<double>(sessions) * 100.0);
  return static_cast<uint32_t>(std::clamp(percent, 0.0, 4294967295.0));
}

constexpr std::string_view kRowColumns =
    "SELECT id, name, started_at_ms, ended_at_ms, planned_seconds, "
    "COALESCE(actual_seconds, (ended_at_ms - started_at_ms) / 1000), "
    "completed, hard_lock, killed_total, site_hits, actual_seconds IS NOT NULL "
    "FROM focus_events ";

Result<HistoryRow> read_history_row(const Statement& statement) {
  HistoryRow row;
  auto fail_with = [](std::string error) -> Result<HistoryRow> { return tallowen::fail(std::move(error)); };
  auto id = statement.column_i64(0);
  if (!id) return fail_with(id.error());
  auto name = statement.column_text(1);
  if (!name) return fail_with(name.error());
  auto started = statement.column_i64(2);
  if (!started) return fail_with(started.error());
  auto ended = statement.column_i64(3);
  if (!ended) return fail_with(ended.error());
  auto planned = statement.column_i64(4);
  if (!planned) return fail_with(planned.error());
  auto actual = statement.column_i64(5);
  if (!actual) return fail_with(actual.error());
  auto completed = statement.column_i64(6);
  if (!completed) return fail_with(completed.error());
  auto hard_lock = statement.column_i64(7);
  if (!hard_lock) return fail_with(hard_lock.error());
  auto killed_total = statement.column_i64(8);
  if (!killed_total) return fail_with(killed_total.error());
  auto site_hits = statement.column_optional_i64(9);
  if (!site_hits) return fail_with(site_hits.error());
  auto measured = statement.column_i64(10);
  if (!measured) return fail_with(measured.error());
  row.id = *id;
  row.name = std::move(*name);
  row.started_at_ms = *started;
  row.ended_at_ms = *ended;
  row.planned_seconds = *planned;
  row.actual_seconds = std::max<int64_t>(*actual, 0);
  row.focus_time_measured = *measured != 0;
  row.completed = *completed != 0;
  row.hard_lock = *hard_lock != 0;
  row.killed_total = *killed_total;
  row.site_hits = *site_hits;
  return row;
}

Result<std::vector<HistoryRow>> read_history_rows(Statement& statement) {
  std::vector<HistoryRow> rows;
  while (true) {
    auto more = statement.step();
    if (!more) return tallowen::fail(std::move(more.error()));
    if (!*more) return rows;
    auto row = read_history_row(statement);
    if (!row) return tallowen::fail(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
}

// One page holds 1 row for a limit of 0 and at most 200.
int64_t page_size(uint32_t limit) { return limit == 0 ? 1 : std::min<int64_t>(limit, 200); }

// Runs a one-row query and reads its integer columns as Int (int64_t, or uint64_t refusing negatives).
template <class Int>
Result<std::vector<Int>> query_integers(Connection& connection, std::string_view sql,
                                        const std::vector<int64_t>& parameters, int columns) {
  auto statement = Statement::prepare(connection, sql);
  if (!statement) return tallowen::fail(std::move(statement.error()));
  for (std::size_t i = 0; i < parameters.size(); ++i)
    if (auto status = statement->bind(static_cast<int>(i + 1), parameters[i]); !status)
      return tallowen::fail(std::move(status.error()));
  auto row = statement->step();
  if (!row) return tallowen::fail(std::move(row.error()));
  if (!*row) return tallowen::fail("Query returned no rows");
  std::vector<Int> values;
  for (int column = 0; column < columns; ++column) {
    Result<Int> value;
    if constexpr (std::is_same_v<Int, uint64_t>) value = statement->column_u64(column);
    else value = statement->column_i64(column);
    if (!value) return tallowen::fail(std::move(value.error()));
    values.push_back(*value);
  }
  return values;
}

}  // namespace

namespace {

// The ascending distinct local start dates (SQLite's local time, as day numbers) of the sessions that started
// in [from_ms, to_ms), completed ones only or all. One indexed lookup per date: the first start at or after the
// cursor gives its date, then the cursor jumps to the next local midnight.
Result<std::vector<int64_t>> distinct_local_start_days(Connection& connection, int64_t from_ms, int64_t to_ms,
                                                       bool completed_only) {
  // SQLite's local time is the C library's: it follows a zone changed since the last query only once read again.
  tallowen::platform::reload_time_zone();
  constexpr std::string_view kDate = "date(started_at_ms / 1000, 'unixepoch', 'localtime')";
  const std::string next_midnight = fmt::format("CAST(strftime('%s', {}, '+1 day', 'utc') AS INTEGER)", kDate);
  const std::string sql = fmt::format(
      "SELECT {0}, CAST(started_at_ms AS INTEGER), {1}, date({1} - 1, 'unixepoch', 'localtime') "
      "FROM focus_events WHERE {2}started_at_ms >= ?1 AND started_at_ms < ?2 ORDER BY started_at_ms LIMIT 1",
      kDate, next_midnight, completed_only ? "completed != 0 AND " : "");
  auto statement = Statement::prepare(connection, sql);
  if (!statement) return tallowen::fail(std::move(statement.error()));
  std::vector<int64_t> days;
  int64_t cursor = from_ms;
  while (cursor < to_ms) {
    if (auto status = statement->reset(); !status) return tallowen::fail(std::move(status.error()));
    if (auto status = statement->bind(1, cursor); !status) return tallowen::fail(std::move(status.error()));
    if (auto status = statement->bind(2, to_ms); !status) return tallowen::fail(std::move(status.error()));
    auto row = statement->step();
    if (!row) return tallowen::fail(std::move(row.error()));
    if (!*row) break;
    // A start past SQLite's date range has no local date: the count of all days skips it (as COUNT(DISTINCT)
    // does), the completed days fail on it; every later start lies past the range too.
    if (!completed_only && statement->column_type(0) == SQLITE_NULL) break;
    auto text = statement->column_text(0);
    if (!text) return tallowen::fail(std::move(text.error()));
    auto started = statement->column_i64(1);
    if (!started) return tallowen::fail(std::move(started.error()));
    auto day = parse_local_date(*text);
    if (!day) return tallowen::fail(std::move(day.error()));
    days.push_back(*day);
    // The cursor jumps to the next local midnight when the second before it still has this date; where local
    // time makes that midnight uncertain it steps to the next start instead, never backwards.
    auto next_midnight_s = statement->column_i64(2);
    auto day_before_midnight = statement->column_text(3);
    const bool jump = next_midnight_s && day_before_midnight && *day_before_midnight == *text &&
                      *next_midnight_s < std::numeric_limits<int64_t>::max() / 1000;
    if (*started == std::numeric_limits<int64_t>::max()) break;
    cursor = std::max(jump ? *next_midnight_s * 1000 : 0, *started + 1);
  }
  // Local time that steps back over midnight can give a date out of order.
  std::sort(days.begin(), days.end());
  days.erase(std::unique(days.begin(), days.end()), days.end());
  return days;
}

}  // namespace

namespace {

// The whole UTC days [first, end) inside [from_ms, to_ms), for from_ms >= 0 (none when first >= end).
std::pair<int64_t, int64_t> full_utc_days(int64_t from_ms, int64_t to_ms) {
  return {from_ms / kMillisPerUtcDay + (from_ms % kMillisPerUtcDay != 0 ? 1 : 0), to_ms / kMillisPerUtcDay};
}

// The local start days in [from_ms, to_ms): the whole UTC days from their first and last starts in `dates`
// where those prove the day's dates, everything else (the partial days at both ends, unproven days) from the
// events. `dates` covers at least the range's whole days.
Result<std::vector<int64_t>> local_start_days(Connection& connection, int64_t from_ms, int64_t to_ms,
                                              bool completed_only, const std::vector<UtcDayDates>& dates) {
  const auto [first_day, end_day] = full_utc_days(from_ms, to_ms);
  if (first_day >= end_day) return distinct_local_start_days(connection, from_ms, to_ms, completed_only);
  std::vector<int64_t> days;
  const auto add_from_events = [&](int64_t from, int64_t to) -> Status {
    if (from >= to) return {};
    auto part = distinct_local_start_days(connection, from, to, completed_only);
    if (!part) return tallowen::fail(std::move(part.error()));
    days.insert(days.end(), part->begin(), part->end());
    return {};
  };
  if (auto status = add_from_events(from_ms, first_day * kMillisPerUtcDay); !status)
    return tallowen::fail(std::move(status.error()));
  for (const UtcDayDates& day : dates) {
    if (day.day < first_day || day.day >= end_day) continue;
    if (day.proven) {
      days.push_back(day.first_local_day);
      days.push_back(day.last_local_day);
    } else if (auto status = add_from_events(day.day * kMillisPerUtcDay, (day.day + 1) * kMillisPerUtcDay); !status) {
      return tallowen::fail(std::move(status.error()));
    }
  }
  if (auto status = add_from_events(end_day * kMillisPerUtcDay, to_ms); !status)
    return tallowen::fail(std::move(status.error()));
  std::sort(days.begin(), days.end());
  days.erase(std::unique(days.begin(), days.end()), days.end());
  return days;
}

// The day rows that cover the whole UTC days of every range given, read once for them all.
Result<std::vector<UtcDayDates>> dates_for(Connection& connection,
                                           std::initializer_list<std::pair<int64_t, int64_t>> ranges,
                                           bool completed_only) {
  int64_t first = std::numeric_limits<int64_t>::max();
  int64_t end = std::numeric_limits<int64_t>::min();
  for (const auto& [from_ms, to_ms] : ranges) {
    const auto [first_day, end_day] = full_utc_days(from_ms, to_ms);
    if (first_day >= end_day) continue;
    first = std::min(first, first_day);
    end = std::max(end, end_day);
  }
  if (first >= end) return std::vector<UtcDayDates>{};
  return utc_day_dates(connection, first, end, completed_only);
}

// The local start days in [from_ms, to_ms), from the day rows where they can answer.
Result<std::vector<int64_t>> start_days(Connection& connection, int64_t from_ms, int64_t to_ms, bool completed_only,
                                        bool odd_starts) {
  if (odd_starts || from_ms < 0) return distinct_local_start_days(connection, from_ms, to_ms, completed_only);
  auto dates = dates_for(connection, {{from_ms, to_ms}}, completed_only);
  if (!dates) return tallowen::fail(std::move(dates.error()));
  return local_start_days(connection, from_ms, to_ms, completed_only, *dates);
}

constexpr std::string_view kPeriodTotals =
    "SELECT COUNT(*), COALESCE(SUM(completed != 0), 0), "
    "COALESCE(SUM(MAX(0, COALESCE(actual_seconds, 0))), 0), COALESCE(SUM(actual_seconds IS NOT NULL), 0), "
    "COALESCE(SUM(CASE WHEN actual_seconds IS NULL "
    "THEN MAX(0, (ended_at_ms - started_at_ms) / 1000) ELSE 0 END), 0), "
    "COALESCE(MAX(MAX(0, actual_seconds)), 0), COALESCE(SUM(MAX(0, killed_total)), 0), "
    "COALESCE(SUM(MAX(0, COALESCE(site_hits, 0))), 0), COALESCE(SUM(site_hits IS NOT NULL), 0) "
    "FROM focus_events WHERE started_at_ms >= ?1 AND started_at_ms < ?2";
constexpr std::size_t kLongestTotal = 5;

// The period totals from the day rows of the whole UTC days and the events of the partial days at both ends;
// none where any part cannot answer exactly (the plain statement then answers, with its own error if any).
std::optional<std::vector<uint64_t>> totals_from_days(Connection& connection, int64_t start_ms, int64_t end_ms) {
  const auto [first_day, end_day] = full_utc_days(start_ms, end_ms);
  if (first_day >= end_day) return std::nullopt;
  const auto days = day_range_totals(connection, first_day, end_day);
  if (!days) return std::nullopt;
  std::vector<uint64_t> totals{days->sessions,     days->completed,    days->focused_seconds,
                               days->measured,     days->legacy_elapsed_seconds,
                               days->longest_focus_seconds.value_or(0), days->app_closures,
                               days->browser_redirects, days->browser_recorded};
  for (const auto& [from, to] : std::array<std::pair<int64_t, int64_t>, 2>{
           {{start_ms, first_day * kMillisPerUtcDay}, {end_day * kMillisPerUtcDay, end_ms}}}) {
    if (from >= to) continue;
    auto edge = query_integers<uint64_t>(connection, kPeriodTotals, {from, to}, 9);
    if (!edge) return std::nullopt;
    for (std::size_t i = 0; i < totals.size(); ++i) {
      if (i == kLongestTotal) {
        totals[i] = std::max(totals[i], (*edge)[i]);
      } else {
        totals[i] += (*edge)[i];
        // SQLite's sum over the events fails past the largest integer; the plain statement says so.
        if (totals[i] > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      }
    }
  }
  return totals;
}

}  // namespace

Result<std::vector<int64_t>> completed_local_days(Connection& connection, int64_t from_ms, int64_t to_ms) {
  auto odd_starts = has_odd_starts(connection);
  if (!odd_starts) return tallowen::fail(std::move(odd_starts.error()));
  return start_days(connection, from_ms, to_ms, true, *odd_starts);
}

Result<WeeklyStats> weekly_stats(Connection& connection, uint64_t now_ms) {
  // One read transaction: the few hundred day lookups share one file lock and one check of the page cache
  // instead of taking them each. Nothing is written, so it ends by rolling back.
  auto reading = Transaction::begin(connection);
  if (!reading) return tallowen::fail(std::move(reading.error()));
  const int64_t now = saturating_i64(now_ms);
  const int64_t window_start = std::max<int64_t>(now - 604'800'000, 0);
  auto window = query_integers<int64_t>(
      connection,
      "SELECT COALESCE(SUM(COALESCE(actual_seconds, (ended_at_ms - started_at_ms) / 1000)), 0), COUNT(*), "
      "COALESCE(SUM(CASE WHEN completed = 1 THEN 1 ELSE 0 END), 0), "
      "COALESCE(MAX(COALESCE(actual_seconds, (ended_at_ms - started_at_ms) / 1000)), 0) "
      "FROM focus_events WHERE ended_at_ms >= ?1",
      {window_start}, 4);
  if (!window) return tallowen::fail(std::move(window.error()));
  auto days = completed_local_days(connection, 0, saturating_add(now, 1));
  if (!days) return tallowen::fail(std::move(days.error()));
  std::optional<int64_t> blocks_caught = all_blocks_caught(connection);
  if (blocks_caught) {
    auto odd_starts = has_odd_starts(connection);
    if (!odd_starts) return tallowen::fail(std::move(odd_starts.error()));
    if (*odd_starts) blocks_caught.reset();
  }
  if (!blocks_caught) {
    auto blocks = query_integers<int64_t>(
        connection, "SELECT COALESCE(SUM(killed_total), 0) + COALESCE(SUM(site_hits), 0) FROM focus_events", {}, 1);
    if (!blocks) return tallowen::fail(std::move(blocks.error()));
    blocks_caught = (*blocks)[0];
  }

  const auto floored = [](int64_t value) { return static_cast<uint64_t>(std::max<int64_t>(value, 0)); };
  WeeklyStats stats;
  stats.focused_seconds_week = floored((*window)[0]);
  stats.sessions_count = floored((*window)[1]);
  stats.completed_count_week = floored((*window)[2]);
  stats.longest_focus_seconds_week = floored((*window)[3]);
  stats.day_streak = static_cast<uint32_t>(
      std::min<uint64_t>(current_streak(*days, local_day_number(now_ms)), std::numeric_limits<uint32_t>::max()));
  if (stats.sessions_count > 0) stats.held_pct_week = held_percent(stats.completed_count_week, stats.sessions_count);
  stats.blocks_caught = floored(*blocks_caught);
  return stats;
}

Result<std::vector<HistoryRow>> recent_focus_events(const Db& db, uint32_t limit) {
  const DbLock lock = lock_db(db);
  auto statement = Statement::prepare(lock.connection(), std::string(kRowColumns) +
                                                             "ORDER BY ended_at_ms DESC, id DESC LIMIT ?1");
  if (!statement) return tallowen::fail(std::move(statement.error()));
  if (auto status = statement->bind(1, page_size(limit)); !status) return tallowen::fail(std::move(status.error()));
  return read_history_rows(*statement);
}

Result<HistoryPage> focus_history_period(const Db& db, int64_t start_ms, int64_t end_ms, uint32_t limit,
                                         uint32_t offset) {
  if (start_ms < 0 || start_ms >= end_ms) return tallowen::fail("Invalid history date range");
  const DbLock lock = lock_db(db);
  Connection& connection = lock.connection();
  auto reading = Transaction::begin(connection);  // one read transaction, as in weekly_stats
  if (!reading) return tallowen::fail(std::move(reading.error()));

  auto odd_starts = has_odd_starts(connection);
  if (!odd_starts) return tallowen::fail(std::move(odd_starts.error()));
  std::optional<std::vector<uint64_t>> fast_totals;
  if (!*odd_starts) fast_totals = totals_from_days(connection, start_ms, end_ms);
  auto totals = fast_totals ? Result<std::vector<uint64_t>>(std::move(*fast_totals))
                            : query_integers<uint64_t>(connection, kPeriodTotals, {start_ms, end_ms}, 9);
  if (!totals) return tallowen::fail(std::move(totals.error()));
  auto active_days = start_days(connection, start_ms, end_ms, false, *odd_starts);
  if (!active_days) return tallowen::fail(std::move(active_days.error()));

  // The history's and the period's completed days share one read of the day rows.
  const uint64_t now_ms = tallowen::platform::clock().now_ms();
  const int64_t history_end = saturating_add(saturating_i64(now_ms), 1);
  Result<std::vector<int64_t>> history_days;
  Result<std::vector<int64_t>> period_days;
  if (*odd_starts) {
    history_days = distinct_local_start_days(connection, 0, history_end, true);
    period_days = distinct_local_start_days(connection, start_ms, end_ms, true);
  } else {
    auto dates = dates_for(connection, {{0, history_end}, {start_ms, end_ms}}, true);
    if (!dates) return tallowen::fail(std::move(dates.error()));
    history_days = local_start_days(connection, 0, history_end, true, *dates);
    if (history_days) period_days = local_start_days(connection, start_ms, end_ms, true, *dates);
  }
  if (!history_days) return tallowen::fail(std::move(history_days.error()));
  if (!period_days) return tallowen::fail(std::move(period_days.error()));

  auto statement = Statement::prepare(connection, std::string(kRowColumns) +
                                                      "WHERE started_at_ms >= ?1 AND started_at_ms < ?2 "
                                                      "ORDER BY started_at_ms DESC, id DESC LIMIT ?3 OFFSET ?4");
  if (!statement) return tallowen::fail(std::move(statement.error()));
  for (const auto& [index, value] : std::array<std::pair<int, int64_t>, 4>{
           {{1, start_ms}, {2, end_ms}, {3, page_size(limit)}, {4, static_cast<int64_t>(offset)}}})
    if (auto status = statement->bind(index, value); !status) return tallowen::fail(std::move(status.error()));
  auto rows = read_history_rows(*statement);
  if (!rows) return tallowen::fail(std::move(rows.error()));

  HistoryPage page;
  page.rows = std::move(*rows);
  HistorySummary& summary = page.summary;
  const std::vector<uint64_t>& t = *totals;
  summary.sessions_count = t[0];
  summary.completed_count = t[1];
  summary.focused_seconds = t[2];
  summary.measured_count = t[3];
  summary.legacy_elapsed_seconds = t[4];
  summary.active_days = active_days->size();
  summary.longest_focus_seconds = t[5];
  summary.app_closures = t[6];
  summary.browser_redirects = t[7];
  summary.browser_recorded_count = t[8];
  summary.best_streak_days = longest_run(*history_days);
  summary.current_streak_days = current_streak(*history_days, local_day_number(now_ms));
  summary.period_streak_days = longest_run(*period_days);
  return page;
}

Result<std::string> db_stats(const Db& db, const nlohmann::json&) {
  const DbLock lock = lock_db(db);
  auto stats = weekly_stats(lock.connection(), tallowen::platform::clock().now_ms());
  if (!stats) return tallowen::fail(std::move(stats.error()));
  return records::write_text(*stats);
}

Result<std::string> db_recent_focus(const Db& db, const nlohmann::json& args) {
  auto limit = records::read_typed_arg<uint32_t>(args, "db_recent_focus", "limit");
  if (!limit) return tallowen::fail(std::move(limit.error()));
  auto rows = recent_focus_events(db, *limit);
  if (!rows) return tallowen::fail(std::move(rows.error()));
  return records::write_text(*rows);
}

Result<std::string> db_focus_history_period(const Db& db, const nlohmann::json& args) {
  constexpr std::string_view kCommand = "db_focus_history_period";
  auto start_ms = records::read_typed_arg<int64_t>(args, kCommand, "startMs");
  if (!start_ms) return tallowen::fail(std::move(start_ms.error()));
  auto end_ms = records::read_typed_arg<int64_t>(args, kCommand, "endMs");
  if (!end_ms) return tallowen::fail(std::move(end_ms.error()));
  auto limit = records::read_typed_arg<uint32_t>(args, kCommand, "limit");
  if (!limit) return tallowen::fail(std::move(limit.error()));
  auto offset = records::read_typed_arg<uint32_t>(args, kCommand, "offset");
  if (!offset) return tallowen::fail(std::move(offset.error()));
  auto page = focus_history_period(db, *start_ms, *end_ms, *limit, *offset);
  if (!page) return tallowen::fail(std::move(page.error()));
  return records::write_text(*page);
}

}  // namespace tallowen::store