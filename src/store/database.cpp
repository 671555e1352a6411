#include "store/database.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <ctime>
#include <expected>
#include <fstream>
#include <limits>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/app_dirs.hpp"
#include "platform/atomic_file.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "platform/os_error.hpp"
#include "store/day_totals.hpp"
#include "store/file_header.hpp"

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

Status Statement::bind_column_of(int index, const Statement& row, int column) {
  return bind_result(connection_, sqlite3_bind_value(statement_, index, sqlite3_column_value(row.statement_, column)));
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

namespace {

// The deadline lock_db counts from on this thread, when the work it runs was asked for earlier (DbAskedAt).
thread_local std::optional<std::chrono::steady_clock::time_point> asked_at_on_this_thread;

// SQLite's busy handler: waits in growing steps while another program holds the file, until the holder's
// deadline or an earlier one of a caller waiting for the lock; then SQLite fails the statement with "database is
// locked".
int wait_for_busy_file(void* opaque, int attempt) {
  auto& state = *static_cast<Db::State*>(opaque);
  auto deadline = state.busy_deadline;
  {
    std::lock_guard turns(state.turns_mutex);
    if (!state.waiting.empty()) deadline = std::min(deadline, state.waiting.begin()->first);
  }
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  constexpr std::array<int, 7> kSteps{1, 2, 5, 10, 20, 50, 100};
  const std::chrono::milliseconds step(kSteps[std::min<std::size_t>(static_cast<std::size_t>(attempt), kSteps.size() - 1)]);
  std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, left));
  return 1;
}

}  // namespace

Db::State::State(Connection open_connection) : connection(std::move(open_connection)) {
  if (connection.handle() != nullptr) sqlite3_busy_handler(connection.handle(), wait_for_busy_file, this);
}

DbAskedAt::DbAskedAt(std::chrono::steady_clock::time_point asked_at) : before_(asked_at_on_this_thread) {
  asked_at_on_this_thread = asked_at;
}

DbAskedAt::~DbAskedAt() { asked_at_on_this_thread = before_; }

DbLock lock_db(const Db& db) {
  Db::State& state = db.state();
  const auto deadline = asked_at_on_this_thread.value_or(std::chrono::steady_clock::now()) + kBusyTimeout;
  tallowen::platform::note_lock_wanted(tallowen::platform::LockRank::database);
  {
    std::unique_lock turns(state.turns_mutex);
    const Db::State::Waiter me{deadline, state.arrivals++};
    state.waiting.insert(me);
    state.turn_changed.wait(turns, [&] { return !state.held && *state.waiting.begin() == me; });
    state.waiting.erase(me);
    state.held = true;
    state.busy_deadline = deadline;
  }
  DbLock lock(state);
  if (sqlite3_get_autocommit(state.connection.handle()) == 0) {
    if (auto status = execute(state.connection, "ROLLBACK"); !status)
      tallowen::platform::log_warn(kLogTarget, "rolling back a transaction left open failed: {}", status.error());
    else
      tallowen::platform::log_warn(kLogTarget, "rolled back a transaction left open by an earlier holder");
  }
  return lock;
}

DbLock::~DbLock() {
  if (state_ == nullptr) return;
  {
    std::lock_guard turns(state_->turns_mutex);
    state_->held = false;
  }
  state_->turn_changed.notify_all();
  tallowen::platform::note_lock_released(tallowen::platform::LockRank::database);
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

// Columns of the table definition that older files lack, and (last) the id of the session a row without
// identity records (its start), added to every file after the table.
constexpr std::array<ColumnSpec, 4> kLaterColumns{{{"actual_seconds", "INTEGER"},
                                                   {"local_day", "INTEGER"},
                                                   {"site_hits", "INTEGER"},
                                                   {"session_id", "INTEGER"}}};

constexpr std::string_view kIdentityIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_focus_event_identity ON focus_events(owner_user_id,client_event_id) "
    "WHERE client_event_id IS NOT NULL";
// A session recorded without identity is recorded once: a second insert for it does nothing.
constexpr std::string_view kSessionIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_focus_event_session ON focus_events(session_id) "
    "WHERE session_id IS NOT NULL";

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
  if (auto status = execute(connection, kSessionIndex); !status) return status;
  if (auto status = backfill_local_days(connection); !status) return status;
  for (std::string_view index : kPlainIndexes)
    if (auto status = execute(connection, index); !status) return status;
  return ensure_day_totals(connection);
}

// The whole schema in one transaction: a new file costs one journal round instead of one per statement, and a
// migration cut short leaves the file as it was. On failure `code` is SQLite's result code, taken before the
// transaction's rollback replaces it.
Status init_schema(Connection& connection, int& code) {
  auto transaction = Transaction::begin(connection);
  if (!transaction) {
    code = sqlite3_errcode(connection.handle());
    return tallowen::fail(std::move(transaction.error()));
  }
  Status done = create_or_migrate(connection);
  if (done) done = transaction->commit();
  if (!done) code = sqlite3_errcode(connection.handle());
  return done;
}

// SQLite removes a -wal or -shm file it cannot use when the connection closes; they stay, so that a damaged
// database is set aside whole. The store keeps its rollback journal, so nothing changes for a sound file.
void keep_journal_files(sqlite3* handle) {
  int keep = 1;
  sqlite3_file_control(handle, "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
}

// The store's file is its user's alone whatever the umask; SQLite gives each journal it creates the file's mode.
void keep_to_its_user(const std::string& file) {
  if (file.empty() || file == ":memory:" || file.starts_with("file:")) return;
  std::error_code not_ours;
  std::filesystem::permissions(file, std::filesystem::perms::group_all | std::filesystem::perms::others_all,
                               std::filesystem::perm_options::remove, not_ours);
}

// Why a file could not be opened as the store: SQLite's result code, the step ("open db failed",
// "init schema failed") and SQLite's message.
struct OpenFailure {
  int code = SQLITE_ERROR;
  std::string step;
  std::string message;

  std::string text() const { return fmt::format("{}: {}", step, message); }
};

// Opens the file with the connection's settings, before anything is written to it, telling why it could not.
std::expected<Connection, OpenFailure> open_connection(const std::string& file) {
  if (const auto nul = file.find('\0'); nul != std::string::npos)
    return std::unexpected(OpenFailure{SQLITE_MISUSE, "open db failed",
                                       fmt::format("nul byte found in provided data at position: {}", nul)});
  sqlite3* handle = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI;
  const int code = sqlite3_open_v2(file.c_str(), &handle, flags, nullptr);
  Connection connection(handle);
  if (code != SQLITE_OK) {
    const std::string message = handle != nullptr ? connection.error_message() : sqlite3_errstr(code);
    return std::unexpected(OpenFailure{code, "open db failed", message});
  }
  keep_to_its_user(file);
  sqlite3_busy_timeout(handle, static_cast<int>(kBusyTimeout.count()));
  keep_journal_files(handle);
  // A row replaced by INSERT OR REPLACE then runs the delete trigger that keeps the day totals exact; the
  // statement journal every write with a trigger needs stays in memory instead of a temporary file each time.
  if (auto status = execute(connection, "PRAGMA recursive_triggers = ON; PRAGMA temp_store = MEMORY"); !status)
    return std::unexpected(OpenFailure{sqlite3_errcode(handle), "open db failed", status.error()});
  return connection;
}

// Brings the schema of an opened file up to date and hands it out as the store, telling why it could not.
std::expected<Db, OpenFailure> with_schema(Connection connection, const std::string& file) {
  int schema_code = SQLITE_OK;
  if (Status schema = init_schema(connection, schema_code); !schema)
    return std::unexpected(OpenFailure{schema_code, "init schema failed", schema.error()});
  tallowen::platform::log_info(kLogTarget, "sqlite ready at {}", file);
  return Db(std::make_shared<Db::State>(std::move(connection)));
}

// Opens the file and brings its schema up to date (open_db_at), telling why it could not.
std::expected<Db, OpenFailure> open_store(const std::string& file) {
  auto connection = open_connection(file);
  if (!connection) return std::unexpected(std::move(connection.error()));
  return with_schema(std::move(*connection), file);
}

}  // namespace

Result<Db> open_db() {
  auto folder = tallowen::platform::app_data_dir();
  if (!folder) return tallowen::fail(fmt::format("app_data_dir unavailable: {}", folder.error()));
  return open_db_in(*folder);
}

namespace {

// The folder and what is in it are the user's alone: made 0700, and what an earlier version left open to others
// closed to them.
Status create_data_folder(const std::filesystem::path& folder) {
  if (Status made = tallowen::platform::make_owner_only_folders(folder); !made)
    return tallowen::fail(fmt::format("create app_data_dir failed: {}: {}", folder.string(), made.error()));
  if (Status kept = tallowen::platform::keep_from_others(folder); !kept)
    tallowen::platform::log_warn(kLogTarget, "{}", kept.error());
  return {};
}

}  // namespace

Result<Db> open_db_in(const std::filesystem::path& folder) {
  if (Status created = create_data_folder(folder); !created) return tallowen::fail(std::move(created.error()));
  return open_db_at((folder / "tallowen.db").string());
}

Result<Db> open_db_at(const std::string& file) {
  auto opened = open_store(file);
  if (!opened) return tallowen::fail(opened.error().text());
  return std::move(*opened);
}

Result<Db> open_memory_store() {
  auto memory = open_db_at(":memory:");
  if (memory) memory->state().lasting = false;
  return memory;
}

// ---- a file that cannot be used, set aside ------------------------------------------------------------------

namespace {

// PRAGMA quick_check on the connection: its verdict when it finds the file unsound ("structure check: ..."), or
// SQLite's message when the check cannot read the file (prefixed too when `say_check`); none when the file is
// sound or busy.
std::optional<std::string> check_structure(Connection& connection, bool say_check) {
  sqlite3* handle = connection.handle();
  sqlite3_stmt* statement = nullptr;
  int code = sqlite3_prepare_v2(handle, "PRAGMA quick_check", -1, &statement, nullptr);
  std::optional<std::string> damage;
  if (code == SQLITE_OK) code = sqlite3_step(statement);
  if (code == SQLITE_ROW) {
    const auto* verdict = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    const std::string text = verdict != nullptr ? verdict : "";
    if (text != "ok") damage = fmt::format("structure check: {}", text);
  } else if (code != SQLITE_DONE && (code & 0xff) != SQLITE_BUSY && (code & 0xff) != SQLITE_LOCKED) {
    damage = say_check ? fmt::format("structure check: {}", sqlite3_errmsg(handle)) : sqlite3_errmsg(handle);
  }
  sqlite3_finalize(statement);
  return damage;
}

}  // namespace

std::optional<std::string> structure_damage(const Db& db) {
  const DbLock lock = lock_db(db);
  return check_structure(lock.connection(), true);
}

namespace {

// Whether a fresh file in its place would do: the file is what SQLite cannot use (damaged, not a database,
// read-only, refused, a folder). A file that is busy or locked by another program, a full disk or memory run
// out are not the file's fault: moving it aside would only hide the user's data.
bool file_at_fault(int code) {
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_FULL:
    case SQLITE_NOMEM:
    case SQLITE_INTERRUPT: return false;
    default: return true;
  }
}

// Moves the file's journal files to the name chosen for it (a journal file that cannot follow is removed, so that
// SQLite never plays it into the fresh database), then the file itself, never over another file. The journals go
// first: a start cut short in between still finds the file where it was.
Status set_aside(const std::filesystem::path& file, const std::filesystem::path& aside,
                 const std::function<void(RepairStep)>& reached) {
  std::error_code error;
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
  if (reached) reached(RepairStep::journals_set_aside);
  return tallowen::platform::move_damaged_file_to(file, aside);
}

// The start goes on with a store in memory: nothing of this run is kept, and the file stays as it is.
Result<OpenedDb> in_memory_instead(const std::filesystem::path& file, std::string reason) {
  auto memory = open_memory_store();
  if (!memory) return tallowen::fail(fmt::format("{}; {}", reason, memory.error()));
  tallowen::platform::log_error(kLogTarget,
                                "the database {} cannot be used ({}): running with a store in memory, nothing of "
                                "this run is kept",
                                file.string(), reason);
  return OpenedDb{std::move(*memory), std::nullopt, UnusableDb{file, std::move(reason)}};
}

// ---- the rows a damaged file still holds ----------------------------------------------------------------------

// The tables whose rows a damaged file gives the fresh one; the day totals are the events' sums, made again by
// the triggers as the events go in.
constexpr std::array<std::string_view, 3> kKeptTables{"kv", "focus_events", "account"};

// The column names of a table, in order; empty when its definition cannot be read.
std::vector<std::string> table_columns(Connection& connection, std::string_view table) {
  std::vector<std::string> columns;
  auto statement = Statement::prepare(connection, fmt::format("PRAGMA table_info({})", table));
  if (!statement) return columns;
  while (true) {
    auto row = statement->step();
    if (!row || !*row) break;
    if (auto name = statement->column_text(1)) columns.push_back(std::move(*name));
  }
  return columns;
}

// Reads a table of a damaged file in row order, never through an index, passing over the rows its broken pages
// hold: where a read fails, the first row id from which the rows read again is looked for further on (twice as
// far each time, then halfway back), so that a broken page costs the rows it holds and no more. (A look for a row
// id lands in the page that would hold it: the row just after a broken page is only found from its own id on.)
class RowReader {
 public:
  RowReader(Connection& source, std::string_view table, const std::vector<std::string>& columns)
      : source_(source),
        select_(fmt::format("SELECT rowid, {} FROM {} NOT INDEXED WHERE rowid >= ?1 ORDER BY rowid",
                            fmt::join(columns, ", "), table)) {}

  // Calls `take` with each row that reads (its columns from 1 on), in row order.
  template <class Take>
  void each_row(Take take) {
    int64_t from = std::numeric_limits<int64_t>::min();
    while (true) {
      std::optional<int64_t> last;
      auto statement = Statement::prepare(source_, select_);
      if (!statement || !statement->bind(1, from)) return;
      while (true) {
        auto row = statement->step();
        if (!row) break;
        if (!*row) return;
        const Result<int64_t> row_id = statement->column_i64(0);
        if (!row_id) return;
        last = *row_id;
        take(*statement);
      }
      // Past the last row read, and never back where this read began.
      const int64_t failed = std::max(last.value_or(from), from);
      if (failed == std::numeric_limits<int64_t>::max()) return;
      const std::optional<int64_t> next = next_readable(failed + 1);
      if (!next) return;
      from = *next;
    }
  }

 private:
  // Whether the first row from `from` on reads (or there is none).
  bool reads_from(int64_t from) {
    auto statement = Statement::prepare(source_, select_ + " LIMIT 1");
    return statement && statement->bind(1, from) && statement->step().has_value();
  }

  // The smallest row id from `start` on from which the rows read; none when none does.
  std::optional<int64_t> next_readable(int64_t start) {
    if (reads_from(start)) return start;
    // Row ids as unsigned distances from `start`, so that no step overflows.
    const auto at = [start](uint64_t distance) {
      return static_cast<int64_t>(static_cast<uint64_t>(start) + distance);
    };
    const uint64_t room = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - static_cast<uint64_t>(start);
    uint64_t bad = 0;
    uint64_t good = std::min<uint64_t>(1, room);
    while (!reads_from(at(good))) {
      if (good >= room) return std::nullopt;
      bad = good;
      good = good > room / 2 ? room : good * 2;
    }
    while (good - bad > 1) {
      const uint64_t middle = bad + (good - bad) / 2;
      if (reads_from(at(middle))) good = middle;
      else bad = middle;
    }
    return at(good);
  }

  Connection& source_;
  std::string select_;
};

// A damaged file opened to read the rows it still holds; none when it cannot be opened.
std::optional<Connection> open_for_reading(const std::filesystem::path& damaged) {
  sqlite3* handle = nullptr;
  const int code = sqlite3_open_v2(damaged.c_str(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  Connection source(handle);
  if (code != SQLITE_OK) return std::nullopt;
  // A file shorter than its header says is read as far as it goes, and a schema entry that does not parse is
  // passed over (the connection writes nothing).
  (void)execute(source, "PRAGMA writable_schema = ON");
  return source;
}

// How many rows of the kept tables a damaged file still gives, read as they are copied.
uint64_t readable_rows(const std::filesystem::path& damaged) {
  uint64_t rows = 0;
  std::optional<Connection> source = open_for_reading(damaged);
  if (!source) return rows;
  for (const std::string_view table : kKeptTables) {
    const std::vector<std::string> columns = table_columns(*source, table);
    if (!columns.empty()) RowReader(*source, table, columns).each_row([&rows](const Statement&) { ++rows; });
  }
  return rows;
}

// Copies every row of the kept tables that can still be read from the damaged file into the fresh store (inside
// one transaction), each table's columns that both know; what each table gave.
KeptRows copy_readable_rows(const std::filesystem::path& damaged, Connection& fresh) {
  KeptRows kept;
  std::optional<Connection> opened = open_for_reading(damaged);
  if (!opened) return kept;
  Connection& source = *opened;
  auto transaction = Transaction::begin(fresh);
  if (!transaction) return kept;
  for (const std::string_view table : kKeptTables) {
    const std::vector<std::string> fresh_columns = table_columns(fresh, table);
    std::vector<std::string> columns;
    for (std::string& column : table_columns(source, table)) {
      if (std::ranges::find(fresh_columns, column) != fresh_columns.end()) columns.push_back(std::move(column));
    }
    if (columns.empty()) continue;
    const std::vector<std::string_view> places(columns.size(), "?");
    auto insert = Statement::prepare(fresh, fmt::format("INSERT OR IGNORE INTO {} ({}) VALUES ({})", table,
                                                        fmt::join(columns, ", "), fmt::join(places, ", ")));
    if (!insert) continue;
    uint64_t& count = table == "kv" ? kept.values : table == "focus_events" ? kept.focus_events : kept.account;
    RowReader(source, table, columns).each_row([&](const Statement& row) {
      bool bound = true;
      for (int column = 1; bound && column <= static_cast<int>(columns.size()); ++column)
        bound = insert->bind_column_of(column, row, column).has_value();
      if (bound && insert->run() && sqlite3_changes(fresh.handle()) > 0) ++count;
      (void)insert->reset();
    });
  }
  if (Status committed = transaction->commit(); !committed) {
    tallowen::platform::log_error(kLogTarget, "keeping the readable rows of {} failed: {}", damaged.string(),
                                  committed.error());
    return KeptRows{};
  }
  return kept;
}

// The fresh store's file while it is being filled: renamed over the database file once that is set aside.
std::filesystem::path new_file_of(const std::filesystem::path& file) { return file.string() + ".new"; }

// Removes a file and its journal files; quietly, for what an earlier start left half made.
void remove_with_journals(const std::filesystem::path& file) {
  std::error_code ignored;
  for (std::string_view suffix : {"", "-journal", "-wal", "-shm"})
    std::filesystem::remove(file.string() + std::string(suffix), ignored);
}

// The structure check of a file that can only be read.
std::optional<std::string> read_only_structure_damage(const std::filesystem::path& file) {
  sqlite3* handle = nullptr;
  const int code = sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  Connection connection(handle);
  if (code != SQLITE_OK) return fmt::format("structure check: {}", sqlite3_errstr(code));
  return check_structure(connection, false);
}

// The copy of a damaged file that is given SQLite's standard header, beside it while its rows are read.
std::filesystem::path header_copy_of(const std::filesystem::path& file) { return file.string() + ".header"; }

// The first bytes of a file, at most `count`; fewer when it is shorter or cannot be read.
std::string head_of(const std::filesystem::path& file, std::size_t count) {
  std::string bytes(count, '\0');
  std::ifstream in(file, std::ios::binary);
  in.read(bytes.data(), static_cast<std::streamsize>(count));
  bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return bytes;
}

bool write_head(const std::filesystem::path& file, std::string_view bytes) {
  std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.flush();
  return static_cast<bool>(out);
}

// A header damaged alone hides every page behind it. The page size with which SQLite's standard header, in place
// of the file's own, gives more rows than `rows`: each legal one is tried on `copy`, a copy of the file (which
// stays as it is), and the copy is left with the header that gave the most. A header that looks whole may still
// hold a wrong page size: another one is taken only where it makes the whole file sound, since pages read at a
// wrong size can give rows of other tables. None when no header does better.
std::optional<uint32_t> standard_header_reading_more(const std::filesystem::path& file, const std::filesystem::path& copy,
                                                     uint64_t rows) {
  remove_with_journals(copy);
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error) || !std::filesystem::copy_file(file, copy, error)) return std::nullopt;
  // Its user's alone, and writable whatever the damaged file's mode.
  std::filesystem::permissions(copy, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, error);
  const std::string head = head_of(copy, kStandardHeaderBytes);
  if (error || head.size() < kStandardHeaderBytes) return std::nullopt;
  const bool looks_whole = has_standard_header(head);
  std::optional<uint32_t> best;
  for (const uint32_t page_size : kLegalPageSizes) {
    const std::string standard = with_standard_header(head, page_size);
    if (standard == head) continue;  // the file's own header, read already
    if (!write_head(copy, standard)) return std::nullopt;
    if (looks_whole && read_only_structure_damage(copy)) continue;
    if (const uint64_t read = readable_rows(copy); read > rows) {
      rows = read;
      best = page_size;
    }
  }
  if (best && !write_head(copy, with_standard_header(head, *best))) return std::nullopt;
  return best;
}

uint64_t rows_in(const KeptRows& kept) { return kept.focus_events + kept.values + kept.account; }

// Tells the fresh store at `fresh_file` that the damaged file is set aside under `aside`, with what it kept.
void record_set_aside(const std::filesystem::path& fresh_file, const SetAsideDb& aside, const RepairHooks& hooks) {
  if (!hooks.record) return;
  auto fresh = open_store(fresh_file.string());
  if (fresh) hooks.record(*fresh, aside);
  else tallowen::platform::log_error(kLogTarget, "noting the set-aside database in {} failed: {}",
                                     fresh_file.string(), fresh.error().text());
}

// A fresh store made at `fresh_file` with every row `source` still gives; none when it cannot be made.
std::optional<KeptRows> fill_fresh_store(const std::filesystem::path& fresh_file, const std::filesystem::path& source) {
  remove_with_journals(fresh_file);
  auto fresh = open_store(fresh_file.string());
  if (!fresh) return std::nullopt;
  const DbLock lock = lock_db(*fresh);
  return copy_readable_rows(source, lock.connection());
}

// A damaged file: its readable rows copied into a fresh store beside it, which also notes under which name the
// file is set aside before the file goes there, and then takes its place. Whenever a start is cut short, the next
// one finds either the damaged file where it was (and repairs it again) or the fresh store that tells of it.
Result<OpenedDb> replace_damaged(const std::filesystem::path& file, std::string reason, const RepairHooks& hooks) {
  const std::filesystem::path fresh_file = new_file_of(file);
  std::optional<KeptRows> filled = fill_fresh_store(fresh_file, file);
  if (filled) {
    const std::filesystem::path copy = header_copy_of(file);
    if (const std::optional<uint32_t> page_size = standard_header_reading_more(file, copy, rows_in(*filled))) {
      filled = fill_fresh_store(fresh_file, copy);
      if (filled)
        tallowen::platform::log_warn(kLogTarget, "the header of the database {} is damaged: its rows were read "
                                     "through SQLite's standard header, with pages of {} bytes", file.string(),
                                     *page_size);
    }
    remove_with_journals(copy);
  }
  if (hooks.reached) hooks.reached(RepairStep::rows_copied);
  const Result<std::filesystem::path> aside = tallowen::platform::free_damaged_name(file);
  SetAsideDb set_aside_db{aside.value_or(std::filesystem::path()), std::move(reason), filled.value_or(KeptRows{})};
  if (filled && aside) record_set_aside(fresh_file, set_aside_db, hooks);
  if (hooks.reached) hooks.reached(RepairStep::notice_recorded);
  const Status moved = aside ? set_aside(file, *aside, hooks.reached) : Status(tallowen::fail(aside.error()));
  if (!moved) {
    remove_with_journals(fresh_file);
    return in_memory_instead(file, fmt::format("{}; {}", set_aside_db.reason, moved.error()));
  }
  if (hooks.reached) hooks.reached(RepairStep::file_set_aside);
  std::error_code error;
  if (filled) std::filesystem::rename(fresh_file, file, error);
  const bool in_place = filled && !error;
  if (!in_place) {
    remove_with_journals(fresh_file);
    set_aside_db.kept = KeptRows{};
  }
  if (hooks.reached) hooks.reached(RepairStep::fresh_in_place);
  const KeptRows& kept = set_aside_db.kept;
  tallowen::platform::log_error(kLogTarget,
                                "the database {} cannot be used ({}): moved aside to {}, starting afresh with what "
                                "could still be read: {} focus event(s), {} value(s), {} account row(s)",
                                file.string(), set_aside_db.reason, set_aside_db.file.string(), kept.focus_events,
                                kept.values, kept.account);
  auto opened = open_store(file.string());
  if (!opened) return in_memory_instead(file, opened.error().message);
  // No fresh store took the file's place: the empty one made now is told instead.
  if (!in_place && hooks.record) hooks.record(*opened, set_aside_db);
  return OpenedDb{std::move(*opened), std::move(set_aside_db), std::nullopt};
}

// A file that can be read but not written: a copy of it (SQLite's backup, every page) made beside it and renamed
// over it, so that the user's rows stay where they were and can be written again.
Status replace_with_writable_copy(const std::filesystem::path& file) {
  const std::filesystem::path copy = new_file_of(file);
  remove_with_journals(copy);
  {
    sqlite3* handle = nullptr;
    const int code = sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    Connection source(handle);
    if (code != SQLITE_OK) return tallowen::fail(fmt::format("read {}: {}", file.string(), sqlite3_errstr(code)));
    auto made = open_store(copy.string());
    if (!made) return tallowen::fail(fmt::format("make {}: {}", copy.string(), made.error().message));
    const DbLock lock = lock_db(*made);
    sqlite3_backup* backup = sqlite3_backup_init(lock.connection().handle(), "main", source.handle(), "main");
    const int done = backup != nullptr ? sqlite3_backup_step(backup, -1) : sqlite3_errcode(lock.connection().handle());
    sqlite3_backup_finish(backup);
    if (done != SQLITE_DONE) {
      remove_with_journals(copy);
      return tallowen::fail(fmt::format("copy {}: {}", file.string(), sqlite3_errstr(done)));
    }
  }
  std::error_code error;
  std::filesystem::rename(copy, file, error);
  if (!error) return {};
  remove_with_journals(copy);
  return tallowen::fail(fmt::format("put a writable copy in place of {}: {}", file.string(),
                                    tallowen::platform::os_error_text(error.value())));
}

// What opening the file as the store found.
struct Opening {
  std::optional<Db> db;  // a store that can be used
  std::string reason;    // else why not
  bool read_only = false;
  bool at_fault = false;  // the file is what SQLite cannot use
};

// The structure check runs before the schema step: a damaged file is set aside as its user left it, never
// migrated nor filled in first.
Opening open_as_store(const std::filesystem::path& file) {
  std::string read_only = "attempt to write a readonly database";  // why the file cannot be written, when it can be read
  {
    auto connection = open_connection(file.string());
    if (!connection && (connection.error().code & 0xff) != SQLITE_READONLY)
      return Opening{std::nullopt, connection.error().message, false, file_at_fault(connection.error().code)};
    if (!connection) {
      read_only = connection.error().message;
    } else if (sqlite3_db_readonly(connection->handle(), "main") == 0) {
      if (std::optional<std::string> damage = check_structure(*connection, false))
        return Opening{std::nullopt, std::move(*damage), false, true};
      auto opened = with_schema(std::move(*connection), file.string());
      if (opened) return Opening{std::move(*opened), {}, false, false};
      if ((opened.error().code & 0xff) != SQLITE_READONLY)
        return Opening{std::nullopt, opened.error().message, false, file_at_fault(opened.error().code)};
      read_only = opened.error().message;
    }
  }
  // A writable copy can take its place, unless the file is damaged too.
  if (std::optional<std::string> damage = read_only_structure_damage(file))
    return Opening{std::nullopt, std::move(*damage), false, true};
  return Opening{std::nullopt, std::move(read_only), true, true};
}

}  // namespace

Result<OpenedDb> open_db_replacing_damaged_in(const std::filesystem::path& folder, const RepairHooks& hooks) {
  if (Status created = create_data_folder(folder); !created) return tallowen::fail(std::move(created.error()));
  const std::filesystem::path file = folder / "tallowen.db";
  // A fresh store whose start was cut short after the damaged file was set aside takes its place; one cut short
  // before is only half made.
  std::error_code error;
  remove_with_journals(header_copy_of(file));  // left by a start cut short while it read a damaged file
  if (std::filesystem::exists(new_file_of(file), error)) {
    if (std::filesystem::exists(std::filesystem::symlink_status(file, error))) remove_with_journals(new_file_of(file));
    else std::filesystem::rename(new_file_of(file), file, error);
  }

  Opening opening = open_as_store(file);
  if (opening.read_only) {
    if (Status copied = replace_with_writable_copy(file); !copied)
      return in_memory_instead(file, fmt::format("{}; {}", opening.reason, copied.error()));
    tallowen::platform::log_warn(kLogTarget, "the database {} could not be written ({}): a writable copy of it took "
                                 "its place, every row kept", file.string(), opening.reason);
    opening = open_as_store(file);
    if (opening.read_only) return in_memory_instead(file, opening.reason);
  }
  if (opening.db) return OpenedDb{std::move(*opening.db), std::nullopt, std::nullopt};
  if (!opening.at_fault) return in_memory_instead(file, opening.reason);
  return replace_damaged(file, std::move(opening.reason), hooks);
}

Result<OpenedDb> open_db_replacing_damaged(const RepairHooks& hooks) {
  auto folder = tallowen::platform::app_data_dir();
  if (!folder) return tallowen::fail(fmt::format("app_data_dir unavailable: {}", folder.error()));
  return open_db_replacing_damaged_in(*folder, hooks);
}

}  // namespace tallowen::store
