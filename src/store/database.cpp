#include "store/database.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <system_error>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "platform/app_dirs.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "platform/os_error.hpp"
#include "store/day_totals.hpp"

namespace tallowen::store {

namespace {

using tallowen::platform::days_from_civil;

constexpr std::string_view kLogTarget = "tallowen::store";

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

Connection::Connection(Connection&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), notes_(std::move(other.notes_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) sqlite3_close_v2(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    notes_ = std::move(other.notes_);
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


// The day number of 1970-01-01 (0001-01-01 is day 1).
constexpr int64_t kEpochDayNumber = days_from_civil(1970, 1, 1) - days_from_civil(1, 1, 1) + 1;
static_assert(kEpochDayNumber == 719163);

constexpr int64_t kMillisPerDay = 86'400'000;
// The first instant whose UTC date lies after 31 December 262143.
constexpr uint64_t kFirstInstantPastCalendar = static_cast<uint64_t>(days_from_civil(262144, 1, 1)) * kMillisPerDay;

}  // namespace

int64_t day_number(int64_t year, int64_t month, int64_t day) {
  return days_from_civil(year, month, day) + kEpochDayNumber;
}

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

constexpr std::array<std::string_view, 6> kPlainIndexes{
    "CREATE INDEX IF NOT EXISTS idx_focus_events_ended ON focus_events(ended_at_ms)",
    "CREATE INDEX IF NOT EXISTS idx_focus_events_local_day ON focus_events(local_day)",
    "CREATE INDEX IF NOT EXISTS idx_focus_events_started ON focus_events(started_at_ms, id)",
    // The statistics: completed starts found one local day at a time, and the blocks caught summed from an index.
    "CREATE INDEX IF NOT EXISTS idx_focus_events_completed_started ON focus_events(started_at_ms) "
    "WHERE completed != 0",
    "CREATE INDEX IF NOT EXISTS idx_focus_events_blocks ON focus_events(killed_total, site_hits)",
    // Events the day totals leave out (a start that is not an integer), found without a scan.
    "CREATE INDEX IF NOT EXISTS idx_focus_events_odd_start ON focus_events(started_at_ms) "
    "WHERE typeof(started_at_ms) != 'integer'"};

Status add_missing_column(Connection& connection, const ColumnSpec& column) {
  auto exists = column_exists(connection, column.name);
  if (!exists) return tallowen::fail(std::move(exists.error()));
  if (*exists) return {};
  return execute(connection, fmt::format("ALTER TABLE focus_events ADD COLUMN {} {}", column.name, column.type));
}

// Fills in the local day of rows written before the column existed (inside the schema's transaction).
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

  auto update = Statement::prepare(connection, "UPDATE focus_events SET local_day = ?1 WHERE id = ?2");
  if (!update) return tallowen::fail(std::move(update.error()));
  for (const auto& [id, ended] : pending) {
    const int64_t day = local_day_number(ended <= 0 ? 0 : static_cast<uint64_t>(ended));
    if (auto status = update->bind(1, day); !status) return status;
    if (auto status = update->bind(2, id); !status) return status;
    if (auto status = update->run(); !status) return status;
    if (auto status = update->reset(); !status) return status;
  }
  return {};
}

Status create_or_migrate(Connection& connection) {
  if (auto status = execute(connection, kTableScript); !status) return status;
  for (const ColumnSpec& column : kUploadColumns)
    if (auto status = add_missing_column(connection, column); !status) return status;
  if (auto status = execute(connection, kIdentityIndex); !status) return status;
  for (const ColumnSpec& column : kLaterColumns)
    if (auto status = add_missing_column(connection, column); !status) return status;
  if (auto status = backfill_local_days(connection); !status) return status;
  for (std::string_view index : kPlainIndexes)
    if (auto status = execute(connection, index); !status) return status;
  return ensure_day_totals(connection);
}

// The whole schema in one transaction: a new file costs one journal round instead of one per statement, and a
// migration cut short leaves the file as it was.
Status init_schema(Connection& connection) {
  auto transaction = Transaction::begin(connection);
  if (!transaction) return tallowen::fail(std::move(transaction.error()));
  if (auto status = create_or_migrate(connection); !status) return status;
  return transaction->commit();
}

}  // namespace

namespace {

// SQLite removes a -wal or -shm file it cannot use when the connection closes; they stay, so that a damaged
// database is set aside whole. The store keeps its rollback journal, so nothing changes for a sound file.
void keep_journal_files(sqlite3* handle) {
  int keep = 1;
  sqlite3_file_control(handle, "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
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
  keep_journal_files(handle);
  // A row replaced by INSERT OR REPLACE then runs the delete trigger that keeps the day totals exact; the
  // statement journal every write with a trigger needs stays in memory instead of a temporary file each time.
  if (auto status = execute(connection, "PRAGMA recursive_triggers = ON; PRAGMA temp_store = MEMORY"); !status)
    return tallowen::fail(fmt::format("open db failed: {}", status.error()));
  if (auto status = init_schema(connection); !status)
    return tallowen::fail(fmt::format("init schema failed: {}", status.error()));
  tallowen::platform::log_info(kLogTarget, "sqlite ready at {}", file);
  return Db(std::make_shared<Db::State>(std::move(connection)));
}

// ---- a damaged file set aside ------------------------------------------------------------------------------

std::optional<std::string> database_damage(const std::string& file) {
  sqlite3* handle = nullptr;
  const int opened = sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  Connection connection(handle);
  if (opened != SQLITE_OK) return std::nullopt;
  keep_journal_files(handle);
  sqlite3_stmt* statement = nullptr;
  int code = sqlite3_prepare_v2(handle, "PRAGMA quick_check", -1, &statement, nullptr);
  std::optional<std::string> damage;
  if (code == SQLITE_OK) code = sqlite3_step(statement);
  if (code == SQLITE_ROW) {
    const auto* verdict = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    const std::string text = verdict != nullptr ? verdict : "";
    if (text != "ok") damage = fmt::format("structure check: {}", text);
  } else if ((code & 0xff) == SQLITE_CORRUPT || (code & 0xff) == SQLITE_NOTADB) {
    damage = sqlite3_errmsg(handle);
  }
  sqlite3_finalize(statement);
  return damage;
}

namespace {

// "tallowen.db.bad-20260119T080000Z", with "-2", "-3", ... added when a file of that name exists.
std::filesystem::path set_aside_name(const std::filesystem::path& file) {
  const int64_t wall_ms = tallowen::platform::clock().wall_ms();
  const time_t seconds = static_cast<time_t>(wall_ms >= 0 ? wall_ms / 1000 : 0);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  const std::string stamp = fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                                        utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  const std::string base = fmt::format("{}.bad-{}", file.filename().string(), stamp);
  std::filesystem::path candidate = file.parent_path() / base;
  std::error_code error;
  for (int suffix = 2; std::filesystem::exists(std::filesystem::symlink_status(candidate, error)); ++suffix)
    candidate = file.parent_path() / fmt::format("{}-{}", base, suffix);
  return candidate;
}

// Moves the file and its journal files to the new name. A journal file that cannot follow is removed, so that
// SQLite never plays it into the fresh database.
Status set_aside(const std::filesystem::path& file, const std::filesystem::path& aside) {
  std::error_code error;
  std::filesystem::rename(file, aside, error);
  if (error)
    return tallowen::fail(fmt::format("set aside {}: {}", file.string(), tallowen::platform::os_error_text(error.value())));
  for (std::string_view suffix : {"-wal", "-shm", "-journal"}) {
    const std::filesystem::path companion = file.string() + std::string(suffix);
    if (!std::filesystem::exists(std::filesystem::symlink_status(companion, error))) continue;
    std::filesystem::rename(companion, aside.string() + std::string(suffix), error);
    if (!error) continue;
    std::filesystem::remove(companion, error);
    if (error)
      return tallowen::fail(
          fmt::format("set aside {}: {}", companion.string(), tallowen::platform::os_error_text(error.value())));
  }
  return {};
}

}  // namespace

Result<OpenedDb> open_db_replacing_damaged_in(const std::filesystem::path& folder) {
  auto opened = open_db_in(folder);
  if (opened) return OpenedDb{std::move(*opened), std::nullopt};
  const std::filesystem::path file = folder / "tallowen.db";
  const std::optional<std::string> damage = database_damage(file.string());
  if (!damage) return tallowen::fail(std::move(opened.error()));

  const std::filesystem::path aside = set_aside_name(file);
  if (auto moved = set_aside(file, aside); !moved) {
    return tallowen::fail(fmt::format("{} (damaged: {}); {}", opened.error(), *damage, moved.error()));
  }
  tallowen::platform::log_error(kLogTarget, "the database {} is damaged ({}; {}): moved aside to {}, starting afresh",
                                file.string(), opened.error(), *damage, aside.string());
  auto fresh = open_db_in(folder);
  if (!fresh) return tallowen::fail(std::move(fresh.error()));
  return OpenedDb{std::move(*fresh), SetAsideDb{aside, *damage}};
}

Result<OpenedDb> open_db_replacing_damaged() {
  auto folder = tallowen::platform::app_data_dir();
  if (!folder) return tallowen::fail(fmt::format("app_data_dir unavailable: {}", folder.error()));
  return open_db_replacing_damaged_in(*folder);
}

}  // namespace tallowen::store
