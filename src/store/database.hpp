// The desktop application's local store: one SQLite connection behind one lock (`Db`), its schema and
// column-driven migrations, the key-value table and the account row, the recording of finished focus sessions,
// the statistics and history queries, and the store commands of the web interface.
//
// Every operation below that takes a Connection expects its caller to hold the Db lock (lock_db) for its whole
// sequence; the store commands take the lock themselves. Statements are prepared inside an operation and
// finalised before it returns. Failures are the SQLite error's message (or a fixed text named here).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"
#include "records/focus_event.hpp"
#include "records/json.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace app_lib::db {

using tallowen::Result;
using tallowen::Status;

// ---- connection, statements, transactions ----------------------------------------------------------------

// One open SQLite connection; closed when destroyed.
class Connection {
 public:
  explicit Connection(sqlite3* handle) : handle_(handle) {}
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* handle() const { return handle_; }
  // The message of the connection's last error.
  std::string error_message() const;

 private:
  sqlite3* handle_ = nullptr;
};

// Runs SQL without parameters (several statements separated by semicolons are run in order).
Status execute(Connection& connection, std::string_view sql);

// One prepared statement, finalised when destroyed. Column readers insist on the storage class: an integer
// column that holds a real, a text or a NULL fails instead of being converted.
class Statement {
 public:
  static Result<Statement> prepare(Connection& connection, std::string_view sql);
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters count from 1.
  Status bind(int index, int64_t value);
  Status bind(int index, std::string_view value);
  Status bind(int index, std::optional<int64_t> value);  // none binds NULL

  // Advances: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps a statement that returns no rows to its end.
  Status run();
  // Makes the statement ready to run again (bindings stay until rebound).
  Status reset();

  // Columns count from 0.
  Result<int64_t> column_i64(int column) const;
  Result<uint64_t> column_u64(int column) const;  // an integer of 0 or more
  Result<std::optional<int64_t>> column_optional_i64(int column) const;
  Result<std::string> column_text(int column) const;
  // The storage class of a column of the current row (SQLITE_INTEGER, SQLITE_TEXT, ...).
  int column_type(int column) const;

 private:
  Statement(sqlite3* connection, sqlite3_stmt* statement) : connection_(connection), statement_(statement) {}
  std::string column_type_error(int column) const;
  sqlite3* connection_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
};

// A transaction begun with "BEGIN DEFERRED"; rolled back when destroyed before commit() succeeded.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& connection);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  Status commit();

 private:
  explicit Transaction(Connection* connection) : connection_(connection) {}
  Connection* connection_ = nullptr;  // null once committed or rolled back
};

// ---- the shared database handle --------------------------------------------------------------------------

// The name the application registers the store under, as errors about it say.
inline constexpr std::string_view kDbStateName = "app_lib::db::Db";

// The registered application state: a shared handle to one lock that owns the connection. Copies share it.
class Db {
 public:
  struct State {
    explicit State(Connection open_connection) : connection(std::move(open_connection)) {}
    std::mutex mutex;
    Connection connection;
  };
  explicit Db(std::shared_ptr<State> state) : state_(std::move(state)) {}
  State& state() const { return *state_; }

 private:
  std::shared_ptr<State> state_;
};

// Exclusive use of the connection while alive.
class DbLock {
 public:
  DbLock(std::unique_lock<std::mutex> lock, Connection& connection) : lock_(std::move(lock)), connection_(&connection) {}
  Connection& connection() const { return *connection_; }

 private:
  std::unique_lock<std::mutex> lock_;
  Connection* connection_;
};

// Blocks until the lock is free. A transaction that an earlier holder left open is rolled back first, so a
// failed holder's half-done writes never join the next holder's work.
DbLock lock_db(const Db& db);

// Opens `tallowen.db` in the application data folder: creates the folder, opens the file, brings the schema up
// to date, fills in missing local days and creates the indexes. Errors: "app_data_dir unavailable: {}",
// "create app_data_dir failed: {}", "open db failed: {}", "init schema failed: {}".
Result<Db> open_db();
// The same with `tallowen.db` in the given folder (created when missing).
Result<Db> open_db_in(const std::filesystem::path& folder);
// The same on a file name as SQLite takes it (a path, a "file:" URI or ":memory:").
Result<Db> open_db_at(const std::string& file);

// Whether `focus_events` has a column of exactly this name (case-sensitive).
Result<bool> column_exists(Connection& connection, std::string_view column);

// The local day number of an instant: days of the proleptic Gregorian calendar with 0001-01-01 as day 1, for
// the date the instant has in local time (the injectable clock's time zone). Instants past the year 262,143
// give the whole days since 1970-01-01 instead.
int64_t local_day_number(uint64_t epoch_ms);

// ---- key-value table -------------------------------------------------------------------------------------

// The stored value; an empty array for a missing row, a query error, a non-text value or invalid JSON.
nlohmann::json kv_get_json(Connection& connection, std::string_view key);
// The stored value when it is a JSON string; none otherwise (errors included).
std::optional<std::string> kv_get_string(Connection& connection, std::string_view key);
// Stores the value as compact JSON text (object keys in byte order) with the current time.
Status kv_set_json(Connection& connection, std::string_view key, const nlohmann::json& value);

// The `settings` value whatever its JSON type; an empty object when missing, unreadable or on error.
nlohmann::json load_settings(Connection& connection);
// The settings member of that name when it is a string, else the fallback.
std::string settings_string(Connection& connection, std::string_view key, std::string_view fallback);

std::optional<std::string> load_device_id(Connection& connection);
Status store_device_id(Connection& connection, std::string_view device_id);
std::optional<std::string> load_data_owner(Connection& connection);
Status store_data_owner(Connection& connection, std::string_view user_id);
// True unless `schedule_active` holds the boolean false.
bool load_schedule_active(Connection& connection);
Status store_schedule_active(Connection& connection, bool active);
// Removes today's schedule override; no stored override is not an error.
Status clear_schedule_override(Connection& connection);

// ---- account row -----------------------------------------------------------------------------------------

struct AccountRow {
  std::string user_id;
  std::string email;
  bool operator==(const AccountRow&) const = default;
};

// The signed-in account; none when there is no row and on any error.
std::optional<AccountRow> load_account_row(Connection& connection);
Status save_account_row(Connection& connection, std::string_view user_id, std::string_view email);
Status delete_account_row(Connection& connection);

// ---- wipe of the user's data -----------------------------------------------------------------------------

// Raised (never lowered) whenever the local account data is replaced or wiped; long-running work compares it
// before and after and drops its result when it moved.
inline std::atomic<uint64_t> LOCAL_DATA_EPOCH{0};

// Raises LOCAL_DATA_EPOCH, then deletes the study-room states, the account's lists and schedules, the weekly
// report marker, the account profile, the inbox and every focus event. Settings, device id, data owner, focus
// sound, invite targets, update marker and the account row stay. Opens no transaction: callers run it in theirs.
Status wipe_user_data(Connection& connection);

// ---- focus-event recording -------------------------------------------------------------------------------

// A fresh identity: "win-" and 32 lower-case hexadecimal digits from SQLite's random source.
Result<records::EventIdentity> new_event_identity(Connection& connection, std::string_view owner,
                                                  std::string_view device);
// Stores an identified event for upload; a second insert of the same (owner, id) changes nothing and succeeds.
// A killed_total or site_hits past the signed 64-bit range fails.
Status enqueue_focus_event(Connection& connection, const records::EventIdentity& identity,
                           const records::FocusEventInput& event);
// Stores an event without identity (local statistics only); never de-duplicated.
Status insert_focus_event(Connection& connection, const records::FocusEventInput& event);
// Takes the lock and stores the event without identity.
Status record_focus_unscoped(const Db& db, const records::FocusEventInput& event);

// ---- statistics and history ------------------------------------------------------------------------------

// Results for the web interface, written as JSON objects with their keys in declaration order.
struct WeeklyStats {
  uint64_t focused_seconds_week = 0;
  uint64_t sessions_count = 0;
  uint64_t completed_count_week = 0;
  uint64_t longest_focus_seconds_week = 0;
  uint32_t day_streak = 0;
  std::optional<uint32_t> held_pct_week;
  uint64_t blocks_caught = 0;

  static constexpr std::string_view json_name = "WeeklyStats";
  static constexpr auto json_fields() {
    using records::json::field;
    using records::json::Presence;
    return std::make_tuple(field("focused_seconds_week", &WeeklyStats::focused_seconds_week, Presence::required),
                           field("sessions_count", &WeeklyStats::sessions_count, Presence::required),
                           field("completed_count_week", &WeeklyStats::completed_count_week, Presence::required),
                           field("longest_focus_seconds_week", &WeeklyStats::longest_focus_seconds_week,
                                 Presence::required),
                           field("day_streak", &WeeklyStats::day_streak, Presence::required),
                           field("held_pct_week", &WeeklyStats::held_pct_week, Presence::nullable),
                           field("blocks_caught", &WeeklyStats::blocks_caught, Presence::required));
  }
};

struct HistoryRow {
  int64_t id = 0;
  std::string name;
  int64_t started_at_ms = 0;
  int64_t ended_at_ms = 0;
  int64_t planned_seconds = 0;
  int64_t actual_seconds = 0;  // measured, or the legacy elapsed time; never below 0
  bool focus_time_measured = false;
  bool completed = false;
  bool hard_lock = false;
  int64_t killed_total = 0;
  std::optional<int64_t> site_hits;

  static constexpr std::string_view json_name = "HistoryRow";
  static constexpr auto json_fields() {
    using records::json::field;
    using records::json::Presence;
    return std::make_tuple(field("id", &HistoryRow::id, Presence::required),
                           field("name", &HistoryRow::name, Presence::required),
                           field("started_at_ms", &HistoryRow::started_at_ms, Presence::required),
                           field("ended_at_ms", &HistoryRow::ended_at_ms, Presence::required),
                           field("planned_seconds", &HistoryRow::planned_seconds, Presence::required),
                           field("actual_seconds", &HistoryRow::actual_seconds, Presence::required),
                           field("focus_time_measured", &HistoryRow::focus_time_measured, Presence::required),
                           field("completed", &HistoryRow::completed, Presence::required),
                           field("hard_lock", &HistoryRow::hard_lock, Presence::required),
                           field("killed_total", &HistoryRow::killed_total, Presence::required),
                           field("site_hits", &HistoryRow::site_hits, Presence::nullable));
  }
};

struct HistorySummary {
  uint64_t sessions_count = 0;
  uint64_t completed_count = 0;
  uint64_t focused_seconds = 0;
  uint64_t measured_count = 0;
  uint64_t legacy_elapsed_seconds = 0;
  uint64_t active_days = 0;
  uint64_t longest_focus_seconds = 0;
  uint64_t app_closures = 0;
  uint64_t browser_redirects = 0;
  uint64_t browser_recorded_count = 0;
  uint64_t best_streak_days = 0;
  uint64_t current_streak_days = 0;
  uint64_t period_streak_days = 0;

  static constexpr std::string_view json_name = "HistorySummary";
  static constexpr auto json_fields() {
    using records::json::field;
    using records::json::Presence;
    using S = HistorySummary;
    return std::make_tuple(field("sessions_count", &S::sessions_count, Presence::required),
                           field("completed_count", &S::completed_count, Presence::required),
                           field("focused_seconds", &S::focused_seconds, Presence::required),
                           field("measured_count", &S::measured_count, Presence::required),
                           field("legacy_elapsed_seconds", &S::legacy_elapsed_seconds, Presence::required),
                           field("active_days", &S::active_days, Presence::required),
                           field("longest_focus_seconds", &S::longest_focus_seconds, Presence::required),
                           field("app_closures", &S::app_closures, Presence::required),
                           field("browser_redirects", &S::browser_redirects, Presence::required),
                           field("browser_recorded_count", &S::browser_recorded_count, Presence::required),
                           field("best_streak_days", &S::best_streak_days, Presence::required),
                           field("current_streak_days", &S::current_streak_days, Presence::required),
                           field("period_streak_days", &S::period_streak_days, Presence::required));
  }
};

struct HistoryPage {
  std::vector<HistoryRow> rows;
  HistorySummary summary;

  static constexpr std::string_view json_name = "HistoryPage";
  static constexpr auto json_fields() {
    using records::json::field;
    using records::json::Presence;
    return std::make_tuple(field("rows", &HistoryPage::rows, Presence::required),
                           field("summary", &HistoryPage::summary, Presence::required));
  }
};

// The weekly figures at now_ms (the caller holds the lock).
Result<WeeklyStats> weekly_stats(Connection& connection, uint64_t now_ms);
// Distinct local start dates (day numbers, ascending) of the completed sessions started in [from_ms, to_ms).
Result<std::vector<int64_t>> completed_local_days(Connection& connection, int64_t from_ms, int64_t to_ms);
// The newest sessions by end time: 1 row for limit 0, at most 200.
Result<std::vector<HistoryRow>> recent_focus_events(const Db& db, uint32_t limit);
// One page of the sessions started in [start_ms, end_ms), newest first, with the period's summary.
Result<HistoryPage> focus_history_period(const Db& db, int64_t start_ms, int64_t end_ms, uint32_t limit,
                                         uint32_t offset);

// ---- store commands ----------------------------------------------------------------------------------------
// Called by the command router with the call's argument object; each returns its result as compact JSON text
// ("null" for none) or the error text for the web interface.

Result<std::string> db_get_settings(const Db& db, const nlohmann::json& args);
Result<std::string> db_set_settings(const Db& db, const nlohmann::json& args);          // `value`
Result<std::string> db_get_focus_sound(const Db& db, const nlohmann::json& args);
Result<std::string> db_set_focus_sound(const Db& db, const nlohmann::json& args);       // `value`
Result<std::string> db_load(const Db& db, const nlohmann::json& args);
Result<std::string> db_load_schedules(const Db& db, const nlohmann::json& args);
Result<std::string> db_get_data_owner(const Db& db, const nlohmann::json& args);
Result<std::string> db_record_focus(const Db& db, const nlohmann::json& args);          // `event`
Result<std::string> db_stats(const Db& db, const nlohmann::json& args);
Result<std::string> db_recent_focus(const Db& db, const nlohmann::json& args);          // `limit`
Result<std::string> db_focus_history_period(const Db& db, const nlohmann::json& args);  // `startMs`, `endMs`,
                                                                                        // `limit`, `offset`

}  // namespace app_lib::db
