// The desktop application's local store: one SQLite connection behind one lock (`Db`), its schema and
// column-driven migrations, and the statement helpers the other store modules use.
//
//
// Every operation below that takes a Connection expects its caller to hold the Db lock (lock_db) for its whole
// sequence; the store commands take the lock themselves. Statements are prepared inside an operation and
// finalised before it returns. Failures are the SQLite error's message (or a fixed text named here).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"
#include "records/focus_event.hpp"
#include "platform/lock_order.hpp"
#include "records/json.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tallowen::store {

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
  // True the first time this text is noted on the connection: what is said once per run of the database.
  bool first_note(std::string_view text) { return notes_.emplace(text).second; }

 private:
  sqlite3* handle_ = nullptr;
  std::set<std::string, std::less<>> notes_;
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
  // The value a column of another statement's current row holds, whatever its storage class.
  Status bind_column_of(int index, const Statement& row, int column);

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
inline constexpr std::string_view kDbStateName = "tallowen::store::Db";

// How long the store waits for the database file while another program holds it (SQLite's busy wait), counted
// from the moment the lock is asked for. A wait that runs out fails with SQLite's "database is locked".
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

// The registered application state: a shared handle to one lock that owns the connection. Copies share it.
// Each caller has a deadline, kBusyTimeout after it asked for the lock. The lock goes to the waiting caller
// that asked first, and the holder waits for a file another program holds only until its own deadline or the
// earliest deadline of those waiting, whichever comes first: no one waits for the store much past its deadline.
class Db {
 public:
  struct State {
    explicit State(Connection open_connection);
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    // Those waiting for the lock, by deadline, then in the order they came.
    using Waiter = std::pair<std::chrono::steady_clock::time_point, uint64_t>;
    std::mutex turns_mutex;
    std::condition_variable turn_changed;
    std::set<Waiter> waiting;
    uint64_t arrivals = 0;
    bool held = false;
    // The holder's deadline; set when the lock is taken.
    std::chrono::steady_clock::time_point busy_deadline;
    Connection connection;
    bool lasting = true;  // false for the store in memory a start falls back on: nothing in it is kept
  };
  explicit Db(std::shared_ptr<State> state) : state_(std::move(state)) {}
  State& state() const { return *state_; }
  // Whether what is written to the store lasts beyond this run.
  bool lasting() const { return state_->lasting; }

 private:
  std::shared_ptr<State> state_;
};

// Exclusive use of the connection while alive.
class DbLock {
 public:
  explicit DbLock(Db::State& state) : state_(&state) {}
  DbLock(DbLock&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  DbLock& operator=(DbLock&&) = delete;
  DbLock(const DbLock&) = delete;
  DbLock& operator=(const DbLock&) = delete;
  ~DbLock();
  Connection& connection() const { return state_->connection; }

 private:
  Db::State* state_;
};

// Waits for its turn and takes the lock. A transaction that an earlier holder left open is
// rolled back first, so a failed holder's half-done writes never join the next holder's work.
DbLock lock_db(const Db& db);

// While alive, lock_db on this thread counts its deadline from `asked_at` instead of from its call: work queued
// before it runs (the page's store commands) gives up on a held file by the time it would had it run at once.
class DbAskedAt {
 public:
  explicit DbAskedAt(std::chrono::steady_clock::time_point asked_at);
  ~DbAskedAt();
  DbAskedAt(const DbAskedAt&) = delete;
  DbAskedAt& operator=(const DbAskedAt&) = delete;

 private:
  std::optional<std::chrono::steady_clock::time_point> before_;
};

// Opens `tallowen.db` in the application data folder: creates the folder, opens the file, brings the schema up
// to date, fills in missing local days and creates the indexes, all in one transaction. Errors: "app_data_dir unavailable: {}",
// "create app_data_dir failed: {folder}: {}", "open db failed: {}", "init schema failed: {}".
Result<Db> open_db();
// The same with `tallowen.db` in the given folder. The folder is the user's alone (made 0700 when missing; it and
// the files directly in it closed to group and others when an earlier version left them open, a warning when
// that fails), and so is the database file (0600, which its journals take).
Result<Db> open_db_in(const std::filesystem::path& folder);
// The same on a file name as SQLite takes it (a path, a "file:" URI or ":memory:"); a path's file is made the
// user's alone.
Result<Db> open_db_at(const std::string& file);

// A store in memory, for a start whose database file cannot be used: nothing written to it lasts (Db::lasting).
Result<Db> open_memory_store();

// The rows a damaged database file still gave the fresh one, by table.
struct KeptRows {
  uint64_t focus_events = 0;  // the focus history
  uint64_t values = 0;        // settings, lists and the other values of `kv`
  uint64_t account = 0;       // the signed-in account
};

// A database file that could not be used and was set aside: the name it now has, why, and what of it the fresh
// store holds.
struct SetAsideDb {
  std::filesystem::path file;
  std::string reason;
  KeptRows kept;
};

// A database file that could not be used and stayed where it is (it may not be moved, or another program holds
// it): the start went on with a store in memory.
struct UnusableDb {
  std::filesystem::path file;
  std::string reason;
};

// The steps of a damaged file's repair, in their order: its readable rows copied into the fresh store, the notice
// recorded there, its journal files set aside, the file itself set aside, the fresh store in its place.
enum class RepairStep { rows_copied, notice_recorded, journals_set_aside, file_set_aside, fresh_in_place };

// What the caller adds to a repair. `record` writes into the fresh store, before it takes the file's place, that
// the file was set aside (so that a start cut short at any step still tells the user); `reached` hears each step
// once it is done.
struct RepairHooks {
  std::function<void(const Db& fresh, const SetAsideDb& set_aside)> record;
  std::function<void(RepairStep)> reached;
};

// What the start-up opening gave: the store, and the file it replaced or could not use when there was one.
struct OpenedDb {
  Db db;
  std::optional<SetAsideDb> set_aside;
  std::optional<UnusableDb> unusable;
};

// open_db_in with PRAGMA quick_check before the schema step. A file that cannot be opened, read or written
// (damaged, not a database, a folder, refused) or that fails the check is moved aside as it is to
// `tallowen.db.bad-<UTC time>` with its -wal, -shm and -journal files, logged as an error with the reason, and a
// fresh database takes its place: made first as `tallowen.db.new` with every row of `kv`, `focus_events` and
// `account` that can still be read (each table read in row order past its broken pages, never through an index)
// and what `hooks.record` writes, then renamed over it. A header damaged alone (its
// magic, its page size) is read through SQLite's standard one instead, with each legal page size, on a copy of the
// file (`tallowen.db.header`, removed afterwards), when that gives more rows. A file that can be read
// but not written (read-only, another user's) is replaced by a writable copy of itself, every row kept. A file
// that may not be moved or replaced, or one another program holds, a full disk: the start goes on with a store
// in memory (`unusable`), logged as an error. Fails only when the folder cannot be made.
Result<OpenedDb> open_db_replacing_damaged_in(const std::filesystem::path& folder, const RepairHooks& hooks = {});
// The same in the application data folder.
Result<OpenedDb> open_db_replacing_damaged(const RepairHooks& hooks = {});

// What PRAGMA quick_check finds wrong with the open store ("structure check: ..."), or none when it finds it
// sound (or cannot tell, as for a locked file).
std::optional<std::string> structure_damage(const Db& db);

// Whether `focus_events` has a column of exactly this name (case-sensitive).
Result<bool> column_exists(Connection& connection, std::string_view column);

// The local day number of an instant: days of the proleptic Gregorian calendar with 0001-01-01 as day 1, for
// the date the instant has in local time (the injectable clock's time zone). Instants past the year 262,143
// give the whole days since 1970-01-01 instead.
int64_t local_day_number(uint64_t epoch_ms);
// The day number (0001-01-01 is day 1) of a date of the proleptic Gregorian calendar.
int64_t day_number(int64_t year, int64_t month, int64_t day);

}  // namespace tallowen::store
