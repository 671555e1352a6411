#include "store/day_totals.hpp"

#include <sqlite3.h>

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/clock.hpp"

namespace tallowen::store {

namespace {

// One figure of a day row and the per-event term it gathers; `{r}` is the event's prefix (NEW., OLD. or none).
struct DayColumn {
  std::string_view name;
  std::string_view term;
};

// Summed figures: the period totals' terms, the signed parts of the blocks caught and the count of events
// whose figures are not plain integers (a day with any is never read for its sums).
constexpr std::array<DayColumn, 10> kSummed{{
    {"completed", "({r}completed != 0)"},
    {"focused", "MAX(0, COALESCE({r}actual_seconds, 0))"},
    {"measured", "({r}actual_seconds IS NOT NULL)"},
    {"legacy", "CASE WHEN {r}actual_seconds IS NULL THEN MAX(0, ({r}ended_at_ms - {r}started_at_ms) / 1000) ELSE 0 END"},
    {"closures", "MAX(0, {r}killed_total)"},
    {"redirects", "MAX(0, COALESCE({r}site_hits, 0))"},
    {"recorded", "({r}site_hits IS NOT NULL)"},
    {"kill_debits", "MIN(0, {r}killed_total)"},
    {"site_debits", "MIN(0, COALESCE({r}site_hits, 0))"},
    {"irregular",
     "NOT (typeof({r}ended_at_ms) = 'integer' AND typeof({r}killed_total) = 'integer' AND "
     "typeof({r}actual_seconds) IN ('integer', 'null') AND typeof({r}site_hits) IN ('integer', 'null') AND "
     "({r}actual_seconds IS NOT NULL OR typeof({r}ended_at_ms - {r}started_at_ms) = 'integer'))"},
}};

constexpr std::string_view kLongestTerm = "MAX(0, {r}actual_seconds)";
constexpr std::string_view kCompletedStart = "CASE WHEN {r}completed != 0 THEN {r}started_at_ms END";

std::string term(std::string_view text, std::string_view prefix) {
  return fmt::format(fmt::runtime(text), fmt::arg("r", prefix));
}

// The UTC day of a start, rounded down for starts before 1970.
std::string day_of(std::string_view prefix) {
  return term("CASE WHEN {r}started_at_ms >= 0 THEN {r}started_at_ms / 86400000 "
              "ELSE -1 - (-1 - {r}started_at_ms) / 86400000 END",
              prefix);
}

// The events with an integer start on the UTC day of the prefixed event.
std::string rows_of_day(std::string_view prefix) {
  const std::string day = day_of(prefix);
  return fmt::format("started_at_ms BETWEEN ({0}) * 86400000 AND ({0}) * 86400000 + 86399999 AND "
                     "typeof(started_at_ms) = 'integer' AND {1} = {0}",
                     day, day_of(""));
}

std::string column_list() {
  std::string list = "day, sessions";
  for (const DayColumn& column : kSummed) list += fmt::format(", {}", column.name);
  list += ", longest, first_start, last_start, first_completed, last_completed";
  return list;
}

// The day rows of the events matching `where`, one per UTC day, when `gate` holds (tested once, before any
// event is read). Sums go through TOTAL, which never fails: a sum at or past 2^53 stays a real number, which
// readers refuse.
std::string recompute(std::string_view where, std::string_view gate = "1") {
  std::string select = fmt::format("INSERT INTO focus_event_days ({}) SELECT {}, COUNT(*)", column_list(), day_of(""));
  for (const DayColumn& column : kSummed) {
    const std::string total = fmt::format("TOTAL({})", term(column.term, ""));
    select += fmt::format(", CASE WHEN abs({0}) < 9007199254740992.0 THEN CAST({0} AS INTEGER) ELSE {0} END", total);
  }
  const std::string completed_start = term(kCompletedStart, "");
  select += fmt::format(", MAX({}), MIN(started_at_ms), MAX(started_at_ms), MIN({}), MAX({})", term(kLongestTerm, ""),
                        completed_start, completed_start);
  select += fmt::format(" FROM (SELECT 1 WHERE {}) CROSS JOIN focus_events WHERE {} GROUP BY 1;", gate, where);
  return select;
}

// Replaces the prefixed event's day row with one recomputed from its events, when `condition` holds.
std::string recompute_day_of(std::string_view prefix, std::string_view condition) {
  return fmt::format("DELETE FROM focus_event_days WHERE day = {} AND {}; {}", day_of(prefix), condition,
                     recompute(fmt::format("{} AND {}", rows_of_day(prefix), condition)));
}

// A day row whose sums are not all integers (an overflow, or odd figures of events since deleted).
std::string has_inexact_sum() {
  std::string test = "typeof(longest) NOT IN ('integer', 'null')";
  for (const DayColumn& column : kSummed) test += fmt::format(" OR typeof({}) != 'integer'", column.name);
  return test;
}

std::string table_sql() {
  std::string columns = "day INTEGER PRIMARY KEY, sessions";
  for (const DayColumn& column : kSummed) columns += fmt::format(", {}", column.name);
  // No declared types: a real sum stays real instead of being turned into an integer.
  columns += ", longest, first_start, last_start, first_completed, last_completed";
  return fmt::format("CREATE TABLE focus_event_days ({})", columns);
}

// An insert adds the event's terms to its day (integer sums that overflow turn real, which readers refuse).
std::string insert_trigger_sql() {
  std::string values = fmt::format("{}, 1", day_of("NEW."));
  std::string updates = "sessions = sessions + 1";
  for (const DayColumn& column : kSummed) {
    values += fmt::format(", {}", term(column.term, "NEW."));
    updates += fmt::format(", {0} = {0} + excluded.{0}", column.name);
  }
  const std::string completed_start = term(kCompletedStart, "NEW.");
  values += fmt::format(", {}, NEW.started_at_ms, NEW.started_at_ms, {}, {}", term(kLongestTerm, "NEW."),
                        completed_start, completed_start);
  updates +=
      ", longest = CASE WHEN longest IS NULL OR excluded.longest > longest THEN excluded.longest ELSE longest END"
      ", first_start = MIN(first_start, excluded.first_start), last_start = MAX(last_start, excluded.last_start)"
      ", first_completed = CASE WHEN first_completed IS NULL OR excluded.first_completed < first_completed "
      "THEN excluded.first_completed ELSE first_completed END"
      ", last_completed = CASE WHEN last_completed IS NULL OR excluded.last_completed > last_completed "
      "THEN excluded.last_completed ELSE last_completed END";
  return fmt::format(
      "CREATE TRIGGER focus_event_days_insert AFTER INSERT ON focus_events "
      "WHEN typeof(NEW.started_at_ms) = 'integer' BEGIN "
      "INSERT INTO focus_event_days ({}) VALUES ({}) ON CONFLICT(day) DO UPDATE SET {}; END",
      column_list(), values, updates);
}

// A delete of a plain event subtracts its terms and looks up again only the extremes it held (the longest only
// when no other event of the day ties it). A day left
// without events loses its row; a delete of an event with odd figures, or one that leaves a sum that is not an
// integer, recomputes the day from its events.
std::string delete_trigger_sql() {
  const std::string day = day_of("OLD.");
  const std::string regular = fmt::format("NOT ({})", term(kSummed.back().term, "OLD."));
  const std::string rows = rows_of_day("OLD.");
  std::string subtract = "sessions = sessions - 1";
  for (const DayColumn& column : kSummed)
    subtract += fmt::format(", {0} = {0} - ({1})", column.name, term(column.term, "OLD."));
  return fmt::format(
      "CREATE TRIGGER focus_event_days_delete AFTER DELETE ON focus_events "
      "WHEN typeof(OLD.started_at_ms) = 'integer' BEGIN "
      "UPDATE focus_event_days SET {subtract} WHERE day = {day} AND {regular}; "
      "UPDATE focus_event_days SET first_start = (SELECT MIN(started_at_ms) FROM focus_events WHERE {rows}), "
      "last_start = (SELECT MAX(started_at_ms) FROM focus_events WHERE {rows}) "
      "WHERE day = {day} AND {regular} AND OLD.started_at_ms IN (first_start, last_start); "
      "UPDATE focus_event_days SET "
      "first_completed = (SELECT MIN(started_at_ms) FROM focus_events WHERE completed != 0 AND {rows}), "
      "last_completed = (SELECT MAX(started_at_ms) FROM focus_events WHERE completed != 0 AND {rows}) "
      "WHERE day = {day} AND {regular} AND OLD.completed != 0 "
      "AND OLD.started_at_ms IN (first_completed, last_completed); "
      "UPDATE focus_event_days SET longest = (SELECT MAX({longest}) FROM focus_events WHERE {rows}) "
      "WHERE day = {day} AND {regular} AND {old_longest} = longest "
      "AND NOT EXISTS (SELECT 1 FROM focus_events WHERE {rows} AND {longest} = longest); "
      "DELETE FROM focus_event_days WHERE day = {day} AND (NOT ({regular}) OR sessions = 0 OR {inexact}); "
      "{recompute} END",
      fmt::arg("subtract", subtract), fmt::arg("day", day), fmt::arg("regular", regular), fmt::arg("rows", rows),
      fmt::arg("longest", term(kLongestTerm, "")), fmt::arg("old_longest", term(kLongestTerm, "OLD.")),
      fmt::arg("inexact", has_inexact_sum()),
      fmt::arg("recompute",
               recompute(rows, fmt::format("NOT EXISTS (SELECT 1 FROM focus_event_days WHERE day = {})", day))));
}

// An update of a figure the statistics read recomputes the event's old and new days.
std::string update_trigger_sql() {
  return fmt::format(
      "CREATE TRIGGER focus_event_days_update AFTER UPDATE OF started_at_ms, ended_at_ms, completed, actual_seconds, "
      "killed_total, site_hits ON focus_events BEGIN {} {} END",
      recompute_day_of("OLD.", "typeof(OLD.started_at_ms) = 'integer'"),
      recompute_day_of("NEW.", "typeof(NEW.started_at_ms) = 'integer'"));
}

struct SchemaObject {
  std::string_view type;
  std::string_view name;
  std::string sql;
};

std::array<SchemaObject, 4> day_schema() {
  return {{{"table", "focus_event_days", table_sql()},
           {"trigger", "focus_event_days_insert", insert_trigger_sql()},
           {"trigger", "focus_event_days_delete", delete_trigger_sql()},
           {"trigger", "focus_event_days_update", update_trigger_sql()}}};
}

Result<bool> schema_is_current(Connection& connection, const std::array<SchemaObject, 4>& objects) {
  auto statement = Statement::prepare(connection, "SELECT sql FROM sqlite_master WHERE type = ?1 AND name = ?2");
  if (!statement) return tallowen::fail(std::move(statement.error()));
  for (const SchemaObject& object : objects) {
    if (auto status = statement->reset(); !status) return tallowen::fail(std::move(status.error()));
    if (auto status = statement->bind(1, object.type); !status) return tallowen::fail(std::move(status.error()));
    if (auto status = statement->bind(2, object.name); !status) return tallowen::fail(std::move(status.error()));
    auto row = statement->step();
    if (!row) return tallowen::fail(std::move(row.error()));
    if (!*row || statement->column_type(0) != SQLITE_TEXT) return false;
    auto sql = statement->column_text(0);
    if (!sql) return tallowen::fail(std::move(sql.error()));
    if (*sql != object.sql) return false;
  }
  return true;
}

// Reads column `column` as an integer; none for any other storage class.
std::optional<int64_t> integer_at(const Statement& statement, int column) {
  if (statement.column_type(column) != SQLITE_INTEGER) return std::nullopt;
  auto value = statement.column_i64(column);
  return value ? std::optional<int64_t>(*value) : std::nullopt;
}

int64_t floor_div(int64_t value, int64_t divisor) {
  const int64_t quotient = value / divisor;
  return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

// Days from 1970 on are provable up to here; later ones (near SQLite's last date) are read from their events.
constexpr int64_t kLastProvableDay = tallowen::platform::days_from_civil(9000, 1, 1);
// The day number (0001-01-01 is day 1) of 1970-01-01.
constexpr int64_t kEpochDayNumber = 719'163;

}  // namespace

Status ensure_day_totals(Connection& connection) {
  const auto objects = day_schema();
  auto current = schema_is_current(connection, objects);
  if (!current) return tallowen::fail(std::move(current.error()));
  if (*current) return {};
  std::optional<Transaction> own;
  if (sqlite3_get_autocommit(connection.handle()) != 0) {
    auto transaction = Transaction::begin(connection);
    if (!transaction) return tallowen::fail(std::move(transaction.error()));
    own.emplace(std::move(*transaction));
  }
  for (const SchemaObject& object : objects)
    if (auto status = execute(connection, fmt::format("DROP {} IF EXISTS {}", object.type, object.name)); !status)
      return status;
  for (const SchemaObject& object : objects)
    if (auto status = execute(connection, object.sql); !status) return status;
  if (auto status = execute(connection, recompute("typeof(started_at_ms) = 'integer'")); !status) return status;
  return own ? own->commit() : Status{};
}

Result<bool> has_odd_starts(Connection& connection) {
  auto statement = Statement::prepare(
      connection, "SELECT EXISTS (SELECT 1 FROM focus_events WHERE typeof(started_at_ms) != 'integer')");
  if (!statement) return tallowen::fail(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return tallowen::fail(std::move(row.error()));
  if (!*row) return tallowen::fail("Query returned no rows");
  auto exists = statement->column_i64(0);
  if (!exists) return tallowen::fail(std::move(exists.error()));
  return *exists != 0;
}

std::optional<DayRangeTotals> day_range_totals(Connection& connection, int64_t first_day, int64_t end_day) {
  auto statement = Statement::prepare(
      connection,
      "SELECT COALESCE(SUM(sessions), 0), COALESCE(SUM(completed), 0), COALESCE(SUM(focused), 0), "
      "COALESCE(SUM(measured), 0), COALESCE(SUM(legacy), 0), MAX(longest), COALESCE(SUM(closures), 0), "
      "COALESCE(SUM(redirects), 0), COALESCE(SUM(recorded), 0), COALESCE(SUM(irregular), 0) "
      "FROM focus_event_days WHERE day >= ?1 AND day < ?2");
  if (!statement || !statement->bind(1, first_day) || !statement->bind(2, end_day)) return std::nullopt;
  auto row = statement->step();
  if (!row || !*row) return std::nullopt;
  std::array<uint64_t, 10> values{};
  for (int column = 0; column < 10; ++column) {
    if (column == 5) continue;
    const auto value = integer_at(*statement, column);
    if (!value || *value < 0) return std::nullopt;
    values[static_cast<std::size_t>(column)] = static_cast<uint64_t>(*value);
  }
  if (values[9] != 0) return std::nullopt;
  DayRangeTotals totals{values[0], values[1], values[2], values[3], values[4], std::nullopt,
                        values[6], values[7], values[8]};
  if (statement->column_type(5) != SQLITE_NULL) {
    const auto longest = integer_at(*statement, 5);
    if (!longest || *longest < 0) return std::nullopt;
    totals.longest_focus_seconds = static_cast<uint64_t>(*longest);
  }
  return totals;
}

std::optional<int64_t> all_blocks_caught(Connection& connection) {
  auto statement = Statement::prepare(connection,
                                      "SELECT COALESCE(SUM(closures), 0), COALESCE(SUM(kill_debits), 0), "
                                      "COALESCE(SUM(redirects), 0), COALESCE(SUM(site_debits), 0), "
                                      "COALESCE(SUM(irregular), 0) FROM focus_event_days");
  if (!statement) return std::nullopt;
  auto row = statement->step();
  if (!row || !*row) return std::nullopt;
  std::array<int64_t, 5> values{};
  for (int column = 0; column < 5; ++column) {
    const auto value = integer_at(*statement, column);
    if (!value) return std::nullopt;
    values[static_cast<std::size_t>(column)] = *value;
  }
  if (values[4] != 0) return std::nullopt;
  // Every partial sum of a column lies between its debits and its credits, both in range, so SQLite's sum
  // over the events cannot overflow in any order and equals credits plus debits.
  const int64_t killed = values[0] + values[1];
  const int64_t site_hits = values[2] + values[3];
  int64_t both = 0;
  if (__builtin_add_overflow(killed, site_hits, &both)) return std::nullopt;
  return both;
}

Result<std::vector<UtcDayDates>> utc_day_dates(Connection& connection, int64_t first_day, int64_t end_day,
                                               bool completed_only) {
  const std::string_view first = completed_only ? "first_completed" : "first_start";
  const std::string_view last = completed_only ? "last_completed" : "last_start";
  // SQLite's local time is the C library's: it follows a zone changed since the last query only once read again.
  tallowen::platform::reload_time_zone();
  auto statement = Statement::prepare(
      connection,
      fmt::format("SELECT day, {0}, {1}, CAST(strftime('%s', {0} / 1000, 'unixepoch', 'localtime') AS INTEGER), "
                  "CAST(strftime('%s', {1} / 1000, 'unixepoch', 'localtime') AS INTEGER) FROM focus_event_days "
                  "WHERE day >= ?1 AND day < ?2 AND {0} IS NOT NULL ORDER BY day",
                  first, last));
  if (!statement) return tallowen::fail(std::move(statement.error()));
  if (auto status = statement->bind(1, first_day); !status) return tallowen::fail(std::move(status.error()));
  if (auto status = statement->bind(2, end_day); !status) return tallowen::fail(std::move(status.error()));
  std::vector<UtcDayDates> days;
  while (true) {
    auto row = statement->step();
    if (!row) return tallowen::fail(std::move(row.error()));
    if (!*row) return days;
    UtcDayDates dates;
    const auto day = integer_at(*statement, 0);
    if (!day) return tallowen::fail("a day row without its day");
    dates.day = *day;
    const auto first_ms = integer_at(*statement, 1);
    const auto last_ms = integer_at(*statement, 2);
    const auto first_local = integer_at(*statement, 3);
    const auto last_local = integer_at(*statement, 4);
    // Within one UTC day, one offset at both ends (and dates at most one apart) means every start between them
    // falls on one of their two dates.
    if (first_ms && last_ms && first_local && last_local && *first_ms >= 0 && *first_ms <= *last_ms &&
        dates.day >= 0 && dates.day < kLastProvableDay &&
        *first_local - *first_ms / 1000 == *last_local - *last_ms / 1000) {
      dates.first_local_day = floor_div(*first_local, 86'400) + kEpochDayNumber;
      dates.last_local_day = floor_div(*last_local, 86'400) + kEpochDayNumber;
      dates.proven = dates.last_local_day - dates.first_local_day <= 1 && dates.first_local_day <= dates.last_local_day;
    }
    days.push_back(dates);
  }
}

}  // namespace tallowen::store
