#include "db.hpp"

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

#include "platform/app_dirs.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "platform/os_error.hpp"
#include "records/command_args.hpp"

namespace app_lib::db {

namespace {

constexpr std::string_view kLogTarget = "app_lib::db";

int64_t saturating_i64(uint64_t value) {
  return value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                             : static_cast<int64_t>(value);
}

int64_t saturating_add(int64_t value, int64_t delta) {
  if (delta > 0 && value > std::numeric_limits<int64_t>::max() - delta) return std::numeric_limits<int64_t>::max();
  return value + delta;
}

int64_t now_ms_i64() { return saturating_i64(tallowen::platform::clock().now_ms()); }

std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

}  // namespace

// ---- connection, statements, transactions ----------------------------------------------------------------

Connection::Connection(Connection&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) sqlite3_close_v2(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  if (handle_ != nullptr) sqlite3_close_v2(handle_);
}

std::string Connection::error_message() const { return sqlite3_errmsg(handle_); }

Status execute(Connection& connection, std::string_view sql) {
  const std::string text(sql);
  char* message = nullptr;
  if (sqlite3_exec(connection.handle(), text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string error = message != nullptr ? message : connection.error_message();
    sqlite3_free(message);
    return tallowen::fail(std::move(error));
  }
  return {};
}

Result<Statement> Statement::prepare(Connection& connection, std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(connection.handle(), sql.data(), static_cast<int>(sql.size()), &statement, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(statement);
    return tallowen::fail(connection.error_message());
  }
  return Statement(connection.handle(), statement);
}

Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_), statement_(std::exchange(other.statement_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(statement_);
    connection_ = other.connection_;
    statement_ = std::exchange(other.statement_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(statement_); }

namespace {

Status bind_result(sqlite3* connection, int code) {
  if (code != SQLITE_OK) return tallowen::fail(sqlite3_errmsg(connection));
  return {};
}

}  // namespace

Status Statement::bind(int index, int64_t value) {
  return bind_result(connection_, sqlite3_bind_int64(statement_, index, value));
}

Status Statement::bind(int index, std::string_view value) {
  return bind_result(connection_, sqlite3_bind_text64(statement_, index, value.data(), value.size(),
                                                      SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind(int index, std::optional<int64_t> value) {
  if (!value) return bind_result(connection_, sqlite3_bind_null(statement_, index));
  return bind(index, *value);
}

Result<bool> Statement::step() {
  switch (sqlite3_step(statement_)) {
    case SQLITE_ROW: return true;
    case SQLITE_DONE: return false;
    default: return tallowen::fail(sqlite3_errmsg(connection_));
  }
}

Status Statement::run() {
  while (true) {
    auto row = step();
    if (!row) return tallowen::fail(std::move(row.error()));
    if (!*row) return {};
  }
}

Status Statement::reset() {
  if (sqlite3_reset(statement_) != SQLITE_OK) return tallowen::fail(sqlite3_errmsg(connection_));
  return {};
}

int Statement::column_type(int column) const { return sqlite3_column_type(statement_, column); }

std::string Statement::column_type_error(int column) const {
  const char* name = sqlite3_column_name(statement_, column);
  return fmt::format("Invalid column type {} at index: {}, name: {}", storage_class_name(column_type(column)),
                     column, name != nullptr ? name : "");
}

Result<int64_t> Statement::column_i64(int column) const {
  if (column_type(column) != SQLITE_INTEGER) return tallowen::fail(column_type_error(column));
  return static_cast<int64_t>(sqlite3_column_int64(statement_, column));
}

Result<uint64_t> Statement::column_u64(int column) const {
  auto value = column_i64(column);
  if (!value) return tallowen::fail(std::move(value.error()));
  if (*value < 0) {
    const char* name = sqlite3_column_name(statement_, column);
    return tallowen::fail(
        fmt::format("Integer {} out of range at index: {}, name: {}", *value, column, name != nullptr ? name : ""));
  }
  return static_cast<uint64_t>(*value);
}

Result<std::optional<int64_t>> Statement::column_optional_i64(int column) const {
  if (column_type(column) == SQLITE_NULL) return std::optional<int64_t>{};
  auto value = column_i64(column);
  if (!value) return tallowen::fail(std::move(value.error()));
  return std::optional<int64_t>(*value);
}

Result<std::string> Statement::column_text(int column) const {
  if (column_type(column) != SQLITE_TEXT) return tallowen::fail(column_type_error(column));
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  const int size = sqlite3_column_bytes(statement_, column);
  return std::string(bytes != nullptr ? bytes : "", static_cast<std::size_t>(size));
}

Result<Transaction> Transaction::begin(Connection& connection) {
  if (auto status = execute(connection, "BEGIN DEFERRED"); !status) return tallowen::fail(std::move(status.error()));
  return Transaction(&connection);
}

Transaction::Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction::~Transaction() {
  // A failed statement may already have ended the transaction; roll back only one that is still open.
  if (connection_ != nullptr && sqlite3_get_autocommit(connection_->handle()) == 0)
    (void)execute(*connection_, "ROLLBACK");
}

Status Transaction::commit() {
  if (connection_ == nullptr) return tallowen::fail("the transaction has already ended");
  if (auto status = execute(*connection_, "COMMIT"); !status) return status;
  connection_ = nullptr;
  return {};
}

// ---- the shared database handle --------------------------------------------------------------------------

DbLock lock_db(const Db& db) {
  Db::State& state = db.state();
  std::unique_lock lock(state.mutex);
  if (sqlite3_get_autocommit(state.connection.handle()) == 0) {
    if (auto status = execute(state.connection, "ROLLBACK"); !status)
      tallowen::platform::log_warn(kLogTarget, "rolling back a transaction left open failed: {}", status.error());
    else
      tallowen::platform::log_warn(kLogTarget, "rolled back a transaction left open by an earlier holder");
  }
  return DbLock(std::move(lock), state.connection);
}

Result<bool> column_exists(Connection& connection, std::string_view column) {
  auto statement = Statement::prepare(connection, "PRAGMA table_info(focus_events)");
  if (!statement) return tallowen::fail(std::move(statement.error()));
  while (true) {
    auto row = statement->step();
    if (!row) return tallowen::fail(std::move(row.error()));
    if (!*row) return false;
    auto name = statement->column_text(1);
    if (!name) return tallowen::fail(std::move(name.error()));
    if (*name == column) return true;
  }
}

namespace {

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
constexpr int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

// The day number of 1970-01-01 (0001-01-01 is day 1).
constexpr int64_t kEpochDayNumber = days_from_civil(1970, 1, 1) - days_from_civil(1, 1, 1) + 1;
static_assert(kEpochDayNumber == 719163);

constexpr int64_t kMillisPerDay = 86'400'000;
// The first instant whose UTC date lies after 31 December 262143.
constexpr uint64_t kFirstInstantPastCalendar = static_cast<uint64_t>(days_from_civil(262144, 1, 1)) * kMillisPerDay;

int64_t day_number(int64_t year, int64_t month, int64_t day) {
  return days_from_civil(year, month, day) + kEpochDayNumber;
}

}  // namespace

int64_t local_day_number(uint64_t epoch_ms) {
  if (epoch_ms >= kFirstInstantPastCalendar) return static_cast<int64_t>(epoch_ms / kMillisPerDay);
  const auto local = tallowen::platform::clock().local_time(static_cast<int64_t>(epoch_ms));
  return day_number(local.year, local.month, local.day);
}

// ---- schema ----------------------------------------------------------------------------------------------

namespace {

constexpr std::string_view kTableScript = R"sql(
CREATE TABLE IF NOT EXISTS kv (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL, -- JSON blob
  updated_at INTEGER NOT NULL -- epoch ms
);
CREATE TABLE IF NOT EXISTS focus_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  started_at_ms INTEGER NOT NULL,
  ended_at_ms INTEGER NOT NULL,
  planned_seconds INTEGER NOT NULL,
  completed INTEGER NOT NULL, -- 0/1
  hard_lock INTEGER NOT NULL, -- 0/1
  killed_total INTEGER NOT NULL DEFAULT 0,
  synced INTEGER NOT NULL DEFAULT 0, -- 0/1, for future cloud sync
  actual_seconds INTEGER, -- focus time minus breaks; NULL on legacy rows
  local_day INTEGER, -- local calendar day, stamped at write time
  site_hits INTEGER -- browser-friction redirects confirmed; NULL before the layer
);
CREATE TABLE IF NOT EXISTS account (
  id INTEGER PRIMARY KEY CHECK (id = 1), -- exactly one row
  user_id TEXT NOT NULL,
  email TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);
)sql";

struct ColumnSpec {
  std::string_view name;
  std::string_view type;
};

// The upload bookkeeping columns, added in this order to files that predate them.
constexpr std::array<ColumnSpec, 8> kUploadColumns{{{"owner_user_id", "TEXT"},
                                                    {"client_event_id", "TEXT"},
                                                    {"source_device_id", "TEXT"},
                                                    {"payload_version", "INTEGER"},
                                                    {"sync_error", "TEXT"},
                                                    {"next_attempt_ms", "INTEGER"},
                                                    {"sync_attempts", "INTEGER"},
                                                    {"credited", "INTEGER"}}};

// Columns of the table definition that older files lack.
constexpr std::array<ColumnSpec, 3> kLaterColumns{
    {{"actual_seconds", "INTEGER"}, {"local_day", "INTEGER"}, {"site_hits", "INTEGER"}}};

constexpr std::string_view kIdentityIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_focus_event_identity ON focus_events(owner_user_id,client_event_id) "
    "WHERE client_event_id IS NOT NULL";

constexpr std::array<std::string_view, 3> kPlainIndexes{
    "CREATE INDEX IF NOT EXISTS idx_focus_events_ended ON focus_events(ended_at_ms)",
    "CREATE INDEX IF NOT EXISTS idx_focus_events_local_day ON focus_events(local_day)",
    "CREATE INDEX IF NOT EXISTS idx_focus_events_started ON focus_events(started_at_ms, id)"};

Status add_missing_column(Connection& connection, const ColumnSpec& column) {
  auto exists = column_exists(connection, column.name);
  if (!exists) return tallowen::fail(std::move(exists.error()));
  if (*exists) return {};
  return execute(connection, fmt::format("ALTER TABLE focus_events ADD COLUMN {} {}", column.name, column.type));
}

// Fills in the local day of rows written before the column existed, all in one transaction.
Status backfill_local_days(Connection& connection) {
  std::vector<std::pair<int64_t, int64_t>> pending;  // (id, ended_at_ms)
  {
    auto select = Statement::prepare(connection, "SELECT id, ended_at_ms FROM focus_events WHERE local_day IS NULL");
    if (!select) return tallowen::fail(std::move(select.error()));
    while (true) {
      auto row = select->step();
      if (!row) return tallowen::fail(std::move(row.error()));
      if (!*row) break;
      auto id = select->column_i64(0);
      if (!id) return tallowen::fail(std::move(id.error()));
      auto ended = select->column_i64(1);
      if (!ended) return tallowen::fail(std::move(ended.error()));
      pending.emplace_back(*id, *ended);
    }
  }
  if (pending.empty()) return {};

  auto transaction = Transaction::begin(connection);
  if (!transaction) return tallowen::fail(std::move(transaction.error()));
  {
    auto update = Statement::prepare(connection, "UPDATE focus_events SET local_day = ?1 WHERE id = ?2");
    if (!update) return tallowen::fail(std::move(update.error()));
    for (const auto& [id, ended] : pending) {
      const int64_t day = local_day_number(ended <= 0 ? 0 : static_cast<uint64_t>(ended));
      if (auto status = update->bind(1, day); !status) return status;
      if (auto status = update->bind(2, id); !status) return status;
      if (auto status = update->run(); !status) return status;
      if (auto status = update->reset(); !status) return status;
    }
  }
  return transaction->commit();
}

Status init_schema(Connection& connection) {
  if (auto status = execute(connection, kTableScript); !status) return status;
  for (const ColumnSpec& column : kUploadColumns)
    if (auto status = add_missing_column(connection, column); !status) return status;
  if (auto status = execute(connection, kIdentityIndex); !status) return status;
  for (const ColumnSpec& column : kLaterColumns)
    if (auto status = add_missing_column(connection, column); !status) return status;
  if (auto status = backfill_local_days(connection); !status) return status;
  for (std::string_view index : kPlainIndexes)
    if (auto status = execute(connection, index); !status) return status;
  return {};
}

}  // namespace

Result<Db> open_db() {
  auto folder = tallowen::platform::app_data_dir();
  if (!folder) return tallowen::fail(fmt::format("app_data_dir unavailable: {}", folder.error()));
  return open_db_in(*folder);
}

Result<Db> open_db_in(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error)
    return tallowen::fail(
        fmt::format("create app_data_dir failed: {}", tallowen::platform::os_error_text(error.value())));
  return open_db_at((folder / "tallowen.db").string());
}

Result<Db> open_db_at(const std::string& file) {
  if (const auto nul = file.find('\0'); nul != std::string::npos)
    return tallowen::fail(fmt::format("open db failed: nul byte found in provided data at position: {}", nul));
  sqlite3* handle = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI;
  const int code = sqlite3_open_v2(file.c_str(), &handle, flags, nullptr);
  Connection connection(handle);
  if (code != SQLITE_OK) {
    const std::string message = handle != nullptr ? connection.error_message() : sqlite3_errstr(code);
    return tallowen::fail(fmt::format("open db failed: {}", message));
  }
  sqlite3_busy_timeout(handle, 5000);
  if (auto status = init_schema(connection); !status)
    return tallowen::fail(fmt::format("init schema failed: {}", status.error()));
  tallowen::platform::log_info(kLogTarget, "sqlite ready at {}", file);
  return Db(std::make_shared<Db::State>(std::move(connection)));
}

// ---- key-value table -------------------------------------------------------------------------------------

namespace {

// The stored text of a key: none for a missing row or a value that is not text. A database error fails.
Result<std::optional<std::string>> kv_read_text(Connection& connection, std::string_view key) {
  auto statement = Statement::prepare(connection, "SELECT value FROM kv WHERE key = ?1");
  if (!statement) return tallowen::fail(std::move(statement.error()));
  if (auto status = statement->bind(1, key); !status) return tallowen::fail(std::move(status.error()));
  auto row = statement->step();
  if (!row) return tallowen::fail(std::move(row.error()));
  if (!*row || statement->column_type(0) != SQLITE_TEXT) return std::optional<std::string>{};
  auto text = statement->column_text(0);
  if (!text) return tallowen::fail(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

// The stored JSON value: none for a missing row, a non-text value or text that is not JSON. A database
// error fails, for the readers that must not mistake it for nothing stored.
Result<std::optional<nlohmann::json>> kv_read_json(Connection& connection, std::string_view key) {
  auto text = kv_read_text(connection, key);
  if (!text) return tallowen::fail(std::move(text.error()));
  if (!*text) return std::optional<nlohmann::json>{};
  auto document = records::json::parse_text(**text);
  if (!document) return std::optional<nlohmann::json>{};
  return std::optional<nlohmann::json>(records::json::node_to_value(document->root));
}

// A stored value, or the array that stands for nothing stored; database errors pass through.
Result<nlohmann::json> kv_read_json_or_empty(Connection& connection, std::string_view key) {
  auto value = kv_read_json(connection, key);
  if (!value) return tallowen::fail(std::move(value.error()));
  return value->value_or(nlohmann::json::array());
}

Result<nlohmann::json> read_settings(Connection& connection) {
  auto value = kv_read_json(connection, "settings");
  if (!value) return tallowen::fail(std::move(value.error()));
  return value->value_or(nlohmann::json::object());
}

Result<bool> read_schedule_active(Connection& connection) {
  auto value = kv_read_json(connection, "schedule_active");
  if (!value) return tallowen::fail(std::move(value.error()));
  return !(*value && (*value)->is_boolean() && !(*value)->get<bool>());
}

}  // namespace

nlohmann::json kv_get_json(Connection& connection, std::string_view key) {
  return kv_read_json_or_empty(connection, key).value_or(nlohmann::json::array());
}

std::optional<std::string> kv_get_string(Connection& connection, std::string_view key) {
  auto value = kv_read_json(connection, key);
  if (!value || !*value || !(*value)->is_string()) return std::nullopt;
  return (*value)->get<std::string>();
}

Status kv_set_json(Connection& connection, std::string_view key, const nlohmann::json& value) {
  const std::string text = records::json::dump(value);
  auto statement = Statement::prepare(connection,
                                      "INSERT INTO kv (key, value, updated_at) VALUES (?1, ?2, ?3) "
                                      "ON CONFLICT(key) DO UPDATE SET value = excluded.value, "
                                      "updated_at = excluded.updated_at");
  if (!statement) return tallowen::fail(std::move(statement.error()));
  if (auto status = statement->bind(1, key); !status) return status;
  if (auto status = statement->bind(2, std::string_view(text)); !status) return status;
  if (auto status = statement->bind(3, now_ms_i64()); !status) return status;
  return statement->run();
}

nlohmann::json load_settings(Connection& connection) {
  return read_settings(connection).value_or(nlohmann::json::object());
}

std::string settings_string(Connection& connection, std::string_view key, std::string_view fallback) {
  const nlohmann::json settings = load_settings(connection);
  if (settings.is_object()) {
    const auto found = settings.find(key);
    if (found != settings.end() && found->is_string()) return found->get<std::string>();
  }
  return std::string(fallback);
}

std::optional<std::string> load_device_id(Connection& connection) { return kv_get_string(connection, "device_id"); }

Status store_device_id(Connection& connection, std::string_view device_id) {
  return kv_set_json(connection, "device_id", nlohmann::json(std::string(device_id)));
}

std::optional<std::string> load_data_owner(Connection& connection) {
  return kv_get_string(connection, "data_owner");
}

Status store_data_owner(Connection& connection, std::string_view user_id) {
  return kv_set_json(connection, "data_owner", nlohmann::json(std::string(user_id)));
}

bool load_schedule_active(Connection& connection) { return read_schedule_active(connection).value_or(true); }

Status store_schedule_active(Connection& connection, bool active) {
  return kv_set_json(connection, "schedule_active", nlohmann::json(active));
}

Status clear_schedule_override(Connection& connection) {
  return execute(connection, "DELETE FROM kv WHERE key='schedule_override'");
}

// ---- account row -----------------------------------------------------------------------------------------

std::optional<AccountRow> load_account_row(Connection& connection) {
  auto statement = Statement::prepare(connection, "SELECT user_id, email FROM account WHERE id = 1");
  if (!statement) return std::nullopt;
  auto row = statement->step();
  if (!row || !*row) return std::nullopt;
  auto user_id = statement->column_text(0);
  auto email = statement->column_text(1);
  if (!user_id || !email) return std::nullopt;
  return AccountRow{std::move(*user_id), std::move(*email)};
}

Status save_account_row(Connection& connection, std::string_view user_id, std::string_view email) {
  auto statement = Statement::prepare(connection,
                                      "INSERT INTO account (id, user_id, email, updated_at) VALUES (1, ?1, ?2, ?3) "
                                      "ON CONFLICT(id) DO UPDATE SET user_id = excluded.user_id, "
                                      "email = excluded.email, updated_at = excluded.updated_at");
  if (!statement) return tallowen::fail(std::move(statement.error()));
  if (auto status = statement->bind(1, user_id); !status) return status;
  if (auto status = statement->bind(2, email); !status) return status;
  if (auto status = statement->bind(3, now_ms_i64()); !status) return status;
  return statement->run();
}

Status delete_account_row(Connection& connection) { return execute(connection, "DELETE FROM account WHERE id = 1"); }

Status wipe_user_data(Connection& connection) {
  LOCAL_DATA_EPOCH.fetch_add(1);
  constexpr std::array<std::string_view, 3> kDeletes{
      "DELETE FROM kv WHERE key GLOB 'friend_focus.v1.*'",
      "DELETE FROM kv WHERE key IN ('blocklists', 'sessions', 'schedules', 'schedule_active', "
      "'schedule_override', 'weekly_report_week', 'account_profile', 'notification_inbox')",
      "DELETE FROM focus_events"};
  for (std::string_view statement : kDeletes)
    if (auto status = execute(connection, statement); !status) return status;
  return {};
}

// ---- focus-event recording -------------------------------------------------------------------------------

Result<records::EventIdentity> new_event_identity(Connection& connection, std::string_view owner,
                                                  std::string_view device) {
  auto statement = Statement::prepare(connection, "SELECT lower(hex(randomblob(16)))");
  if (!statement) return tallowen::fail(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return tallowen::fail(std::move(row.error()));
  if (!*row) return tallowen::fail("Query returned no rows");
  auto hex = statement->column_text(0);
  if (!hex) return tallowen::fail(std::move(hex.error()));
  return records::EventIdentity{std::string(owner), std::string(device), "win-" + *hex};
}

namespace {

// A counter that must fit the column's signed 64-bit integer.
Result<int64_t> checked_i64(std::string_view column, uint64_t value) {
  if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return tallowen::fail(
        fmt::format("conversion of {} failed: {} is out of range for a signed 64-bit integer", column, value));
  return static_cast<int64_t>(value);
}

// Binds ?1 to ?10: name, start, end, planned, completed, hard lock, killed total, actual seconds, local day,
// site hits. Timestamps and (when not checked) counters are stored bit for bit as signed 64-bit integers.
Status bind_event(Statement& statement, const records::FocusEventInput& event, int64_t killed_total,
                  std::optional<int64_t> site_hits) {
  const std::optional<int64_t> actual =
      event.actual_seconds ? std::optional<int64_t>(*event.actual_seconds) : std::nullopt;
  if (auto status = statement.bind(1, std::string_view(event.name)); !status) return status;
  if (auto status = statement.bind(2, static_cast<int64_t>(event.started_at_ms)); !status) return status;
  if (auto status = statement.bind(3, static_cast<int64_t>(event.ended_at_ms)); !status) return status;
  if (auto status = statement.bind(4, static_cast<int64_t>(event.planned_seconds)); !status) return status;
  if (auto status = statement.bind(5, int64_t{event.completed ? 1 : 0}); !status) return status;
  if (auto status = statement.bind(6, int64_t{event.hard_lock ? 1 : 0}); !status) return status;
  if (auto status = statement.bind(7, killed_total); !status) return status;
  if (auto status = statement.bind(8, actual); !status) return status;
  if (auto status = statement.bind(9, local_day_number(event.ended_at_ms)); !status) return status;
  return statement.bind(10, site_hits);
}

}  // namespace

Status enqueue_focus_event(Connection& connection, const records::EventIdentity& identity,
                           const records::FocusEventInput& event) {
  auto killed_total = checked_i64("killed_total", event.killed_total);
  if (!killed_total) return tallowen::fail(std::move(killed_total.error()));
  std::optional<int64_t> site_hits;
  if (event.site_hits) {
    auto checked = checked_i64("site_hits", *event.site_hits);
    if (!checked) return tallowen::fail(std::move(checked.error()));
    site_hits = *checked;
  }
  auto statement = Statement::prepare(
      connection,
      "INSERT INTO focus_events (name, started_at_ms, ended_at_ms, planned_seconds, completed, hard_lock, "
      "killed_total, actual_seconds, local_day, site_hits, owner_user_id, client_event_id, source_device_id, "
      "payload_version) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, 2) "
      "ON CONFLICT(owner_user_id,client_event_id) WHERE client_event_id IS NOT NULL DO NOTHING");
  if (!statement) return tallowen::fail(std::move(statement.error()));
  if (auto status = bind_event(*statement, event, *killed_total, site_hits); !status) return status;
  if (auto status = statement->bind(11, std::string_view(identity.owner)); !status) return status;
  if (auto status = statement->bind(12, std::string_view(identity.id)); !status) return status;
  if (auto status = statement->bind(13, std::string_view(identity.device)); !status) return status;
  return statement->run();
}

Status insert_focus_event(Connection& connection, const records::FocusEventInput& event) {
  auto statement = Statement::prepare(
      connection,
      "INSERT INTO focus_events (name, started_at_ms, ended_at_ms, planned_seconds, completed, hard_lock, "
      "killed_total, actual_seconds, local_day, site_hits) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
  if (!statement) return tallowen::fail(std::move(statement.error()));
  const std::optional<int64_t> site_hits =
      event.site_hits ? std::optional<int64_t>(static_cast<int64_t>(*event.site_hits)) : std::nullopt;
  if (auto status = bind_event(*statement, event, static_cast<int64_t>(event.killed_total), site_hits); !status)
    return status;
  return statement->run();
}

Status record_focus_unscoped(const Db& db, const records::FocusEventInput& event) {
  const DbLock lock = lock_db(db);
  return insert_focus_event(lock.connection(), event);
}

// ---- store commands --------------------------------------------------------------------------------------

namespace {

Result<nlohmann::json> read_any_arg(const nlohmann::json& args, std::string_view command,
                                    std::string_view argument) {
  return records::read_required_arg(args, command, argument, [](const nlohmann::json& value) {
    return records::json::read_value<nlohmann::json>(value);
  });
}

template <class T>
Result<T> read_typed_arg(const nlohmann::json& args, std::string_view command, std::string_view argument) {
  return records::read_required_arg(args, command, argument,
                                    [](const nlohmann::json& value) { return records::json::read_value<T>(value); });
}

Result<std::string> store_value_command(const Db& db, const nlohmann::json& args, std::string_view command,
                                        std::string_view key) {
  auto value = read_any_arg(args, command, "value");
  if (!value) return tallowen::fail(std::move(value.error()));
  const DbLock lock = lock_db(db);
  if (auto status = kv_set_json(lock.connection(), key, *value); !status)
    return tallowen::fail(std::move(status.error()));
  return std::string("null");
}

}  // namespace

Result<std::string> db_get_settings(const Db& db, const nlohmann::json&) {
  const DbLock lock = lock_db(db);
  auto settings = read_settings(lock.connection());
  if (!settings) return tallowen::fail(std::move(settings.error()));
  return records::json::dump(*settings);
}

Result<std::string> db_set_settings(const Db& db, const nlohmann::json& args) {
  return store_value_command(db, args, "db_set_settings", "settings");
}

Result<std::string> db_get_focus_sound(const Db& db, const nlohmann::json&) {
  const DbLock lock = lock_db(db);
  auto value = kv_read_json_or_empty(lock.connection(), "focus_sound");
  if (!value) return tallowen::fail(std::move(value.error()));
  return records::json::dump(*value);
}

Result<std::string> db_set_focus_sound(const Db& db, const nlohmann::json& args) {
  return store_value_command(db, args, "db_set_focus_sound", "focus_sound");
}

Result<std::string> db_load(const Db& db, const nlohmann::json&) {
  const DbLock lock = lock_db(db);
  auto blocklists = kv_read_json_or_empty(lock.connection(), "blocklists");
  if (!blocklists) return tallowen::fail(std::move(blocklists.error()));
  auto sessions = kv_read_json_or_empty(lock.connection(), "sessions");
  if (!sessions) return tallowen::fail(std::move(sessions.error()));
  records::json::Writer out;
  out.begin_object();
  out.key("blocklists");
  out.value(*blocklists);
  out.key("sessions");
  out.value(*sessions);
  out.end_object();
  return out.take();
}

Result<std::string> db_load_schedules(const Db& db, const nlohmann::json&) {
  const DbLock lock = lock_db(db);
  auto schedules = kv_read_json_or_empty(lock.connection(), "schedules");
  if (!schedules) return tallowen::fail(std::move(schedules.error()));
  auto active = read_schedule_active(lock.connection());
  if (!active) return tallowen::fail(std::move(active.error()));
  auto today_override = kv_read_json_or_empty(lock.connection(), "schedule_override");
  if (!today_override) return tallowen::fail(std::move(today_override.error()));
  records::json::Writer out;
  out.begin_object();
  out.key("schedules");
  out.value(*schedules);
  out.key("active");
  out.boolean(*active);
  out.key("todayOverride");
  out.value(*today_override);
  out.end_object();
  return out.take();
}

Result<std::string> db_get_data_owner(const Db& db, const nlohmann::json&) {
  const DbLock lock = lock_db(db);
  const auto owner = load_data_owner(lock.connection());
  return owner ? records::json::dump(nlohmann::json(*owner)) : std::string("null");
}

Result<std::string> db_record_focus(const Db& db, const nlohmann::json& args) {
  auto event = read_typed_arg<records::FocusEventInput>(args, "db_record_focus", "event");
  if (!event) return tallowen::fail(std::move(event.error()));
  if (auto status = record_focus_unscoped(db, *event); !status) return tallowen::fail(std::move(status.error()));
  return std::string("null");
}

// ---- statistics and history ------------------------------------------------------------------------------

namespace {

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

Result<std::vector<int64_t>> completed_local_days(Connection& connection, int64_t from_ms, int64_t to_ms) {
  auto statement = Statement::prepare(connection,
                                      "SELECT DISTINCT date(started_at_ms / 1000, 'unixepoch', 'localtime') "
                                      "FROM focus_events WHERE completed != 0 AND started_at_ms >= ?1 "
                                      "AND started_at_ms < ?2 ORDER BY 1");
  if (!statement) return tallowen::fail(std::move(statement.error()));
  if (auto status = statement->bind(1, from_ms); !status) return tallowen::fail(std::move(status.error()));
  if (auto status = statement->bind(2, to_ms); !status) return tallowen::fail(std::move(status.error()));
  std::vector<int64_t> days;
  while (true) {
    auto row = statement->step();
    if (!row) return tallowen::fail(std::move(row.error()));
    if (!*row) return days;
    auto text = statement->column_text(0);
    if (!text) return tallowen::fail(std::move(text.error()));
    auto day = parse_local_date(*text);
    if (!day) return tallowen::fail(std::move(day.error()));
    days.push_back(*day);
  }
}

Result<WeeklyStats> weekly_stats(Connection& connection, uint64_t now_ms) {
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
  auto blocks = query_integers<int64_t>(
      connection, "SELECT COALESCE(SUM(killed_total), 0) + COALESCE(SUM(site_hits), 0) FROM focus_events", {}, 1);
  if (!blocks) return tallowen::fail(std::move(blocks.error()));

  const auto floored = [](int64_t value) { return static_cast<uint64_t>(std::max<int64_t>(value, 0)); };
  WeeklyStats stats;
  stats.focused_seconds_week = floored((*window)[0]);
  stats.sessions_count = floored((*window)[1]);
  stats.completed_count_week = floored((*window)[2]);
  stats.longest_focus_seconds_week = floored((*window)[3]);
  stats.day_streak = static_cast<uint32_t>(
      std::min<uint64_t>(current_streak(*days, local_day_number(now_ms)), std::numeric_limits<uint32_t>::max()));
  if (stats.sessions_count > 0) stats.held_pct_week = held_percent(stats.completed_count_week, stats.sessions_count);
  stats.blocks_caught = floored((*blocks)[0]);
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

  auto totals = query_integers<uint64_t>(
      connection,
      "SELECT COUNT(*), COALESCE(SUM(completed != 0), 0), "
      "COALESCE(SUM(MAX(0, COALESCE(actual_seconds, 0))), 0), COALESCE(SUM(actual_seconds IS NOT NULL), 0), "
      "COALESCE(SUM(CASE WHEN actual_seconds IS NULL "
      "THEN MAX(0, (ended_at_ms - started_at_ms) / 1000) ELSE 0 END), 0), "
      "COUNT(DISTINCT date(started_at_ms / 1000, 'unixepoch', 'localtime')), "
      "COALESCE(MAX(MAX(0, actual_seconds)), 0), COALESCE(SUM(MAX(0, killed_total)), 0), "
      "COALESCE(SUM(MAX(0, COALESCE(site_hits, 0))), 0), COALESCE(SUM(site_hits IS NOT NULL), 0) "
      "FROM focus_events WHERE started_at_ms >= ?1 AND started_at_ms < ?2",
      {start_ms, end_ms}, 10);
  if (!totals) return tallowen::fail(std::move(totals.error()));

  const uint64_t now_ms = tallowen::platform::clock().now_ms();
  auto history_days = completed_local_days(connection, 0, saturating_add(saturating_i64(now_ms), 1));
  if (!history_days) return tallowen::fail(std::move(history_days.error()));
  auto period_days = completed_local_days(connection, start_ms, end_ms);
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
  summary.active_days = t[5];
  summary.longest_focus_seconds = t[6];
  summary.app_closures = t[7];
  summary.browser_redirects = t[8];
  summary.browser_recorded_count = t[9];
  summary.best_streak_days = longest_run(*history_days);
  summary.current_streak_days = current_streak(*history_days, local_day_number(now_ms));
  summary.period_streak_days = longest_run(*period_days);
  return page;
}

Result<std::string> db_stats(const Db& db, const nlohmann::json&) {
  const DbLock lock = lock_db(db);
  auto stats = weekly_stats(lock.connection(), tallowen::platform::clock().now_ms());
  if (!stats) return tallowen::fail(std::move(stats.error()));
  return records::json::write_text(*stats);
}

Result<std::string> db_recent_focus(const Db& db, const nlohmann::json& args) {
  auto limit = read_typed_arg<uint32_t>(args, "db_recent_focus", "limit");
  if (!limit) return tallowen::fail(std::move(limit.error()));
  auto rows = recent_focus_events(db, *limit);
  if (!rows) return tallowen::fail(std::move(rows.error()));
  return records::json::write_text(*rows);
}

Result<std::string> db_focus_history_period(const Db& db, const nlohmann::json& args) {
  constexpr std::string_view kCommand = "db_focus_history_period";
  auto start_ms = read_typed_arg<int64_t>(args, kCommand, "startMs");
  if (!start_ms) return tallowen::fail(std::move(start_ms.error()));
  auto end_ms = read_typed_arg<int64_t>(args, kCommand, "endMs");
  if (!end_ms) return tallowen::fail(std::move(end_ms.error()));
  auto limit = read_typed_arg<uint32_t>(args, kCommand, "limit");
  if (!limit) return tallowen::fail(std::move(limit.error()));
  auto offset = read_typed_arg<uint32_t>(args, kCommand, "offset");
  if (!offset) return tallowen::fail(std::move(offset.error()));
  auto page = focus_history_period(db, *start_ms, *end_ms, *limit, *offset);
  if (!page) return tallowen::fail(std::move(page.error()));
  return records::json::write_text(*page);
}

}  // namespace app_lib::db
