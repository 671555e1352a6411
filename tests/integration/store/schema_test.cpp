// Opening the database: schema, column-driven migrations, local-day backfill, indexes, failures, the lock.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "store/kv.hpp"
#include "integration/store/db_test_support.hpp"
#include "platform/app_dirs.hpp"
#include "platform/log.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"
#include "tallowen/config.hpp"

namespace tallowen::store {
namespace {

using test::exec_sql;
using test::query_int;
using test::query_texts;
using test::ScopedTimeZone;
using test::StatementTrace;

// POSIX zone rules, so the tests need no time-zone database: one east of UTC, one west, both with DST.
constexpr const char* kEastZone = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr const char* kWestZone = "PST8PDT,M3.2.0,M11.1.0";

const std::vector<std::string> kFullColumns = {
    "id",          "name",          "started_at_ms",   "ended_at_ms",     "planned_seconds",
    "completed",   "hard_lock",     "killed_total",    "synced",          "actual_seconds",
    "local_day",   "site_hits",     "owner_user_id",   "client_event_id", "source_device_id",
    "payload_version", "sync_error", "next_attempt_ms", "sync_attempts",  "credited",
    "session_id"};

const std::vector<std::string> kIndexes = {"idx_focus_event_identity",    "idx_focus_event_session",
                                           "idx_focus_events_blocks",
                                           "idx_focus_events_completed_started", "idx_focus_events_ended",
                                           "idx_focus_events_local_day",  "idx_focus_events_odd_start",
                                           "idx_focus_events_started"};

// The focus_events table of a release before the measured columns and the upload bookkeeping.
constexpr const char* kOldestLayout = R"sql(
CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at INTEGER NOT NULL);
CREATE TABLE focus_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, started_at_ms INTEGER NOT NULL,
  ended_at_ms INTEGER NOT NULL, planned_seconds INTEGER NOT NULL, completed INTEGER NOT NULL,
  hard_lock INTEGER NOT NULL, killed_total INTEGER NOT NULL DEFAULT 0, synced INTEGER NOT NULL DEFAULT 0);
CREATE TABLE account (id INTEGER PRIMARY KEY CHECK (id = 1), user_id TEXT NOT NULL, email TEXT NOT NULL,
  updated_at INTEGER NOT NULL);
)sql";

// A release with the measured columns but before the upload bookkeeping.
constexpr const char* kBeforeUploadLayout = R"sql(
CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at INTEGER NOT NULL);
CREATE TABLE focus_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, started_at_ms INTEGER NOT NULL,
  ended_at_ms INTEGER NOT NULL, planned_seconds INTEGER NOT NULL, completed INTEGER NOT NULL,
  hard_lock INTEGER NOT NULL, killed_total INTEGER NOT NULL DEFAULT 0, synced INTEGER NOT NULL DEFAULT 0,
  actual_seconds INTEGER, local_day INTEGER, site_hits INTEGER);
CREATE TABLE account (id INTEGER PRIMARY KEY CHECK (id = 1), user_id TEXT NOT NULL, email TEXT NOT NULL,
  updated_at INTEGER NOT NULL);
)sql";

// Writes a database file from SQL with a plain SQLite connection.
void write_fixture(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &handle), SQLITE_OK);
  Connection connection(handle);
  exec_sql(connection, "BEGIN;" + sql + "COMMIT;");
}

Db open_ok(const std::filesystem::path& file) {
  auto db = open_db_at(file.string());
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error());
  return std::move(db.value());
}

std::vector<std::string> focus_columns(Connection& connection) {
  return query_texts(connection, "SELECT name FROM pragma_table_info('focus_events') ORDER BY cid");
}

std::vector<std::string> index_names(Connection& connection) {
  return query_texts(connection,
                     "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'focus_events' "
                     "AND name LIKE 'idx_%' ORDER BY name");
}

// SQLite's own local day number of an instant: its 'localtime' date counted from 0001-01-01 as day 1.
int64_t sqlite_local_day(Connection& connection, int64_t epoch_ms) {
  return query_int(connection, "SELECT CAST(julianday(date(" + std::to_string(epoch_ms) +
                                   " / 1000, 'unixepoch', 'localtime')) - julianday('0001-01-01') AS INTEGER) + 1");
}

// Instants every 20 minutes, and one millisecond either side of each hour, through the spring and autumn clock
// changes of 2024 in both zones (and the local midnights on those days).
std::vector<int64_t> sweep_instants() {
  std::vector<int64_t> instants;
  const std::vector<std::pair<int64_t, int64_t>> ranges = {
      {1709856000000, 1711929600000},   // 2024-03-08 .. 2024-04-01 UTC
      {1729900800000, 1730851200000}};  // 2024-10-26 .. 2024-11-06 UTC
  for (const auto& [from, to] : ranges) {
    for (int64_t t = from; t < to; t += 20 * 60 * 1000) instants.push_back(t);
    for (int64_t t = from; t < to; t += 60 * 60 * 1000) {
      instants.push_back(t - 1);
      instants.push_back(t + 1);
    }
  }
  return instants;
}

TEST(OpenDb, NewFileHasTheFullLayoutAndEveryIndex) {
  tallowen::test::TempDir dir;
  std::vector<std::string> logged;
  const std::filesystem::path folder = dir / "data/nested";
  auto db = [&] {
    const tallowen::test::ScopedLogSink sink([&](const tallowen::platform::LogRecord& record) {
      if (record.target == "tallowen::store") logged.push_back(record.message);
    });
    return open_db_in(folder);
  }();
  ASSERT_TRUE(db.has_value()) << db.error();
  EXPECT_TRUE(std::filesystem::is_regular_file(folder / "tallowen.db"));
  EXPECT_EQ(logged, std::vector<std::string>{"sqlite ready at " + (folder / "tallowen.db").string()});

  const DbLock lock = lock_db(*db);
  EXPECT_EQ(focus_columns(lock.connection()), kFullColumns);
  EXPECT_EQ(index_names(lock.connection()), kIndexes);
  EXPECT_EQ(query_texts(lock.connection(), "SELECT name FROM pragma_table_info('kv') ORDER BY cid"),
            (std::vector<std::string>{"key", "value", "updated_at"}));
  EXPECT_EQ(query_texts(lock.connection(), "SELECT name FROM pragma_table_info('account') ORDER BY cid"),
            (std::vector<std::string>{"id", "user_id", "email", "updated_at"}));
  EXPECT_EQ(query_texts(lock.connection(), "SELECT sql FROM sqlite_master WHERE name = 'idx_focus_event_identity'"),
            (std::vector<std::string>{"CREATE UNIQUE INDEX idx_focus_event_identity ON "
                                      "focus_events(owner_user_id,client_event_id) WHERE client_event_id IS NOT NULL"}));
  // The account table admits only the row with id 1.
  EXPECT_FALSE(execute(lock.connection(), "INSERT INTO account VALUES (2, 'u', 'e', 0)").has_value());
}

// Every table's columns (PRAGMA table_xinfo), every index with its keys, and the SQL of every table, index
// and trigger, one line each, in name order.
std::string schema_dump(Connection& connection) {
  std::string dump;
  const auto add = [&](const std::string& sql) {
    for (const std::string& line : query_texts(connection, sql)) dump += line + "\n";
  };
  add("SELECT type || ' ' || name || ' on ' || tbl_name || ': ' || COALESCE(sql, 'NULL') FROM sqlite_master "
      "ORDER BY type, name");
  add("SELECT 'column of ' || m.name || ': ' || p.cid || '|' || p.name || '|' || p.type || '|' || p.\"notnull\" || "
      "'|' || COALESCE(p.dflt_value, 'NULL') || '|' || p.pk || '|' || p.hidden "
      "FROM sqlite_master m, pragma_table_xinfo(m.name) p WHERE m.type = 'table' ORDER BY m.name, p.cid");
  add("SELECT 'index of ' || m.name || ': ' || l.name || '|' || l.\"unique\" || '|' || l.origin || '|' || l.partial "
      "FROM sqlite_master m, pragma_index_list(m.name) l WHERE m.type = 'table' ORDER BY m.name, l.name");
  add("SELECT 'key of ' || m.name || ': ' || x.seqno || '|' || x.cid || '|' || COALESCE(x.name, 'NULL') || '|' || "
      "x.\"desc\" || '|' || x.coll || '|' || x.\"key\" "
      "FROM sqlite_master m, pragma_index_xinfo(m.name) x WHERE m.type = 'index' ORDER BY m.name, x.seqno");
  return dump;
}

// The file change counter of the database header: one more for every transaction that wrote the file.
uint32_t change_counter(const std::filesystem::path& file) {
  const std::string bytes = tallowen::test::read_file(file);
  if (bytes.size() < 28) return 0;
  uint32_t counter = 0;
  for (std::size_t i = 24; i < 28; ++i) counter = (counter << 8) | static_cast<unsigned char>(bytes[i]);
  return counter;
}

TEST(OpenDb, ANewFileIsWrittenInOneTransactionWithTheStepByStepSchema) {
  tallowen::test::TempDir dir;
  const auto file = dir / "tallowen.db";
  Db db = open_ok(file);
  const DbLock lock = lock_db(db);
  // The fixture holds the schema as the earlier creation (one statement at a time) left it.
  EXPECT_EQ(schema_dump(lock.connection()), tallowen::test::read_file(tallowen::test::fixture_path("store/schema.txt")));
  EXPECT_EQ(change_counter(file), 1u);
}

TEST(OpenDb, InMemoryDatabaseOpens) {
  auto db = open_db_at(":memory:");
  ASSERT_TRUE(db.has_value()) << db.error();
  const DbLock lock = lock_db(*db);
  EXPECT_EQ(focus_columns(lock.connection()), kFullColumns);
}

TEST(OpenDb, ReleaseBeforeUploadColumnsGainsThemInOrderAndKeepsRows) {
  tallowen::test::TempDir dir;
  const auto file = dir / "old.db";
  write_fixture(file, std::string(kBeforeUploadLayout) +
                          "INSERT INTO focus_events (name, started_at_ms, ended_at_ms, planned_seconds, completed, "
                          "hard_lock, killed_total, actual_seconds, local_day, site_hits) "
                          "VALUES ('old', 1000, 61000, 60, 1, 0, 2, 55, 719163, 4);");
  StatementTrace trace;
  Db db = open_ok(file);
  const DbLock lock = lock_db(db);
  EXPECT_EQ(focus_columns(lock.connection()), kFullColumns);
  EXPECT_EQ(index_names(lock.connection()), kIndexes);
  EXPECT_EQ(query_texts(lock.connection(),
                        "SELECT quote(owner_user_id) || quote(client_event_id) || quote(source_device_id) || "
                        "quote(payload_version) || quote(sync_error) || quote(next_attempt_ms) || "
                        "quote(sync_attempts) || quote(credited) || ',' || local_day FROM focus_events"),
            (std::vector<std::string>{"NULLNULLNULLNULLNULLNULLNULLNULL,719163"}));
  // Exactly the eight upload columns were added, in their order, then the session's id; nothing needed a
  // backfill.
  std::vector<std::string> added;
  for (const std::string& sql : trace.starting_with("ALTER")) added.push_back(sql);
  EXPECT_EQ(added, (std::vector<std::string>{
                       "ALTER TABLE focus_events ADD COLUMN owner_user_id TEXT",
                       "ALTER TABLE focus_events ADD COLUMN client_event_id TEXT",
                       "ALTER TABLE focus_events ADD COLUMN source_device_id TEXT",
                       "ALTER TABLE focus_events ADD COLUMN payload_version INTEGER",
                       "ALTER TABLE focus_events ADD COLUMN sync_error TEXT",
                       "ALTER TABLE focus_events ADD COLUMN next_attempt_ms INTEGER",
                       "ALTER TABLE focus_events ADD COLUMN sync_attempts INTEGER",
                       "ALTER TABLE focus_events ADD COLUMN credited INTEGER",
                       "ALTER TABLE focus_events ADD COLUMN session_id INTEGER"}));
  EXPECT_TRUE(trace.starting_with("UPDATE").empty());
}

TEST(OpenDb, OldestReleaseMigratesAndBackfillsEveryRowInOneTransaction) {
  ScopedTimeZone zone(kEastZone);
  tallowen::test::TempDir dir;
  const auto file = dir / "oldest.db";
  std::string sql = kOldestLayout;
  for (int i = 0; i < 5; ++i)
    sql += "INSERT INTO focus_events (name, started_at_ms, ended_at_ms, planned_seconds, completed, hard_lock) "
           "VALUES ('s" + std::to_string(i) + "', 0, " + std::to_string(1711839599999 + i * 3'600'000LL) +
           ", 60, 1, 0);";
  write_fixture(file, sql);

  StatementTrace trace;
  Db db = open_ok(file);
  const DbLock lock = lock_db(db);
  // The later columns come after the upload columns in a migrated file.
  EXPECT_EQ(focus_columns(lock.connection()),
            (std::vector<std::string>{"id", "name", "started_at_ms", "ended_at_ms", "planned_seconds", "completed",
                                      "hard_lock", "killed_total", "synced", "owner_user_id", "client_event_id",
                                      "source_device_id", "payload_version", "sync_error", "next_attempt_ms",
                                      "sync_attempts", "credited", "actual_seconds", "local_day", "site_hits",
                                      "session_id"}));
  EXPECT_EQ(index_names(lock.connection()), kIndexes);
  EXPECT_EQ(query_int(lock.connection(), "SELECT COUNT(*) FROM focus_events WHERE actual_seconds IS NULL "
                                         "AND site_hits IS NULL AND local_day IS NOT NULL"),
            5);
  // 2024-03-30 22:59:59.999Z is 23:59:59.999 on the 30th in CET; an hour later it is the 31st.
  EXPECT_EQ(query_texts(lock.connection(), "SELECT local_day FROM focus_events ORDER BY id"),
            (std::vector<std::string>{"738975", "738976", "738976", "738976", "738976"}));

  // One BEGIN, five UPDATEs, one COMMIT, in that order: the day totals are created and filled in the same one.
  std::vector<std::string> writes;
  for (const std::string& statement : trace.statements())
    if (statement.starts_with("BEGIN") || statement.starts_with("UPDATE") || statement.starts_with("COMMIT") ||
        statement.starts_with("ROLLBACK"))
      writes.push_back(statement);
  std::vector<std::string> expected = {"BEGIN DEFERRED"};
  for (int i = 0; i < 5; ++i) expected.push_back("UPDATE focus_events SET local_day = ?1 WHERE id = ?2");
  expected.push_back("COMMIT");
  EXPECT_EQ(writes, expected);
}

TEST(OpenDb, ReopeningAnUpToDateFileRunsNoAlterAndNoUpdate) {
  tallowen::test::TempDir dir;
  const auto file = dir / "tallowen.db";
  {
    Db db = open_ok(file);
    const DbLock lock = lock_db(db);
    exec_sql(lock.connection(),
             "INSERT INTO focus_events (name, started_at_ms, ended_at_ms, planned_seconds, completed, hard_lock, "
             "local_day) VALUES ('a', 0, 1000, 60, 1, 0, 719163)");
  }
  const uint32_t written = change_counter(file);
  StatementTrace trace;
  Db db = open_ok(file);
  EXPECT_FALSE(trace.statements().empty());  // the trace sees the reopening
  EXPECT_TRUE(trace.starting_with("ALTER").empty());
  EXPECT_TRUE(trace.starting_with("UPDATE").empty());
  // The schema's one transaction only reads: the file is not written.
  EXPECT_EQ(trace.starting_with("BEGIN").size(), 1u);
  EXPECT_EQ(change_counter(file), written);
}

TEST(OpenDb, DuplicateIdentityPairsPreventTheUniqueIndex) {
  tallowen::test::TempDir dir;
  const auto file = dir / "dup.db";
  write_fixture(file, std::string(kOldestLayout) +
                          "ALTER TABLE focus_events ADD COLUMN owner_user_id TEXT;"
                          "ALTER TABLE focus_events ADD COLUMN client_event_id TEXT;"
                          "INSERT INTO focus_events (name, started_at_ms, ended_at_ms, planned_seconds, completed, "
                          "hard_lock, owner_user_id, client_event_id) VALUES ('a', 0, 1, 1, 1, 0, 'u', 'win-1'), "
                          "('b', 0, 1, 1, 1, 0, 'u', 'win-1');");
  auto db = open_db_at(file.string());
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error(),
            "init schema failed: UNIQUE constraint failed: focus_events.owner_user_id, focus_events.client_event_id");
}

TEST(OpenDb, FailuresNameTheirStep) {
  tallowen::test::TempDir dir;
  tallowen::test::write_file(dir / "plain-file", "x");
  tallowen::test::write_file(dir / "garbage/tallowen.db", std::string(4096, 'g'));
  std::filesystem::create_directories(dir / "a-folder");

  struct Case {
    std::string name;
    Result<Db> (*open)(const std::filesystem::path&);
    std::filesystem::path path;
    std::string expected;
  };
  const auto in = [](const std::filesystem::path& p) { return open_db_in(p); };
  const auto at = [](const std::filesystem::path& p) { return open_db_at(p.string()); };
  const std::vector<Case> cases = {
      {"folder under a file", in, dir / "plain-file/sub",
       "create app_data_dir failed: " + (dir / "plain-file/sub").string() + ": Not a directory (os error 20)"},
      {"a folder as the file", at, dir / "a-folder", "open db failed: unable to open database file"},
      {"not a database", in, dir / "garbage", "init schema failed: file is not a database"},
  };
  for (const Case& c : cases) {
    auto db = c.open(c.path);
    ASSERT_FALSE(db.has_value()) << c.name;
    EXPECT_EQ(db.error(), c.expected) << c.name;
  }
  auto nul = open_db_at(std::string("bad\0name", 8));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error(), "open db failed: nul byte found in provided data at position: 3");
}

TEST(OpenDb, AFileLockedByAnotherProcessFailsAfterTheBusyTimeout) {
  tallowen::test::TempDir dir;
  const auto file = dir / "tallowen.db";
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &handle), SQLITE_OK);
  Connection holder(handle);
  exec_sql(holder, "CREATE TABLE t (x); BEGIN EXCLUSIVE; INSERT INTO t VALUES (1);");
  auto db = open_db_at(file.string());
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error(), "init schema failed: database is locked");
}

TEST(OpenDb, ApplicationDataFolderFollowsXdgDataHome) {
  tallowen::test::TempDir dir;
  tallowen::test::ScopedEnvironment environment;
  environment.set("XDG_DATA_HOME", (dir / "xdg").string());
  auto db = open_db();
  ASSERT_TRUE(db.has_value()) << db.error();
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "xdg" / tallowen::config::kIdentifier / "tallowen.db"));

  environment.set("XDG_DATA_HOME", "relative/path");
  environment.set("HOME", (dir / "home").string());
  EXPECT_EQ(tallowen::platform::app_data_dir().value(),
            dir / "home" / ".local" / "share" / tallowen::config::kIdentifier);

  environment.unset("XDG_DATA_HOME");
  environment.unset("HOME");
  auto missing = open_db();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "app_data_dir unavailable: neither XDG_DATA_HOME nor HOME names an absolute folder");
}

TEST(ColumnExists, MatchesNamesExactly) {
  Db db = open_ok(":memory:");
  const DbLock lock = lock_db(db);
  EXPECT_EQ(column_exists(lock.connection(), "local_day").value(), true);
  EXPECT_EQ(column_exists(lock.connection(), "LOCAL_DAY").value(), false);
  EXPECT_EQ(column_exists(lock.connection(), "local_da").value(), false);
  exec_sql(lock.connection(), "DROP TABLE focus_events");
  EXPECT_EQ(column_exists(lock.connection(), "local_day").value(), false);
}

TEST(LocalDayNumber, KnownDatesAndTheCalendarLimit) {
  ScopedTimeZone zone("UTC0");
  EXPECT_EQ(local_day_number(0), 719163);
  EXPECT_EQ(local_day_number(1704067200000), 738886);  // 2024-01-01
  EXPECT_EQ(local_day_number(1704067199999), 738885);
  // The last millisecond of 31 December 262143 is still a calendar date; the next one is not.
  constexpr uint64_t kPastCalendar = 8210298412800000;
  EXPECT_EQ(local_day_number(kPastCalendar - 1), static_cast<int64_t>((kPastCalendar - 1) / 86400000) + 719163);
  EXPECT_EQ(local_day_number(kPastCalendar), static_cast<int64_t>(kPastCalendar / 86400000));
  EXPECT_EQ(local_day_number(UINT64_MAX), static_cast<int64_t>(UINT64_MAX / 86400000));
}

TEST(LocalDayNumber, AgreesWithSqliteLocaltimeAcrossMidnightAndDstInTwoZones) {
  Db db = open_ok(":memory:");
  const DbLock lock = lock_db(db);
  const std::vector<int64_t> instants = sweep_instants();
  for (const char* name : {kEastZone, kWestZone}) {
    ScopedTimeZone zone(name);
    int mismatches = 0;
    for (int64_t instant : instants)
      if (local_day_number(static_cast<uint64_t>(instant)) != sqlite_local_day(lock.connection(), instant) &&
          ++mismatches < 5)
        ADD_FAILURE() << name << " at " << instant;
    EXPECT_EQ(mismatches, 0) << name;
  }
}

TEST(LocalDayNumber, BackfillAgreesWithSqliteInTwoZonesAndFloorsEarlyEnds) {
  for (const auto& [name, epoch_day] : {std::pair{kEastZone, 719163}, std::pair{kWestZone, 719162}}) {
    ScopedTimeZone zone(name);
    tallowen::test::TempDir dir;
    const auto file = dir / "oldest.db";
    std::string sql = kOldestLayout;
    std::vector<int64_t> ends = sweep_instants();
    ends.resize(300);
    ends.insert(ends.end(), {0, -1, -86400000 * 3LL, 1711846799999, 1711846800000, 1730595600000});
    for (int64_t end : ends)
      sql += "INSERT INTO focus_events (name, started_at_ms, ended_at_ms, planned_seconds, completed, hard_lock) "
             "VALUES ('x', 0, " + std::to_string(end) + ", 1, 1, 0);";
    write_fixture(file, sql);

    Db db = open_ok(file);
    const DbLock lock = lock_db(db);
    EXPECT_EQ(query_int(lock.connection(),
                        "SELECT COUNT(*) FROM focus_events WHERE local_day IS NOT CAST(julianday(date(MAX(ended_at_ms, 0) "
                        "/ 1000, 'unixepoch', 'localtime')) - julianday('0001-01-01') AS INTEGER) + 1"),
              0)
        << name;
    EXPECT_EQ(query_texts(lock.connection(), "SELECT DISTINCT local_day FROM focus_events WHERE ended_at_ms <= 0"),
              std::vector<std::string>{std::to_string(epoch_day)})
        << name;
  }
}

TEST(DbLock, ATransactionLeftOpenIsRolledBackBeforeTheNextHolder) {
  Db db = open_ok(":memory:");
  {
    const DbLock lock = lock_db(db);
    exec_sql(lock.connection(), "BEGIN DEFERRED; INSERT INTO kv VALUES ('k', '1', 0);");
  }  // the holder gives up without COMMIT
  const DbLock lock = lock_db(db);
  EXPECT_NE(sqlite3_get_autocommit(lock.connection().handle()), 0);
  EXPECT_EQ(query_int(lock.connection(), "SELECT COUNT(*) FROM kv"), 0);
}

TEST(DbLock, TransactionGuardRollsBackUnlessCommitted) {
  Db db = open_ok(":memory:");
  const DbLock lock = lock_db(db);
  {
    auto transaction = Transaction::begin(lock.connection());
    ASSERT_TRUE(transaction.has_value());
    exec_sql(lock.connection(), "INSERT INTO kv VALUES ('dropped', '1', 0)");
  }
  {
    auto transaction = Transaction::begin(lock.connection());
    ASSERT_TRUE(transaction.has_value());
    exec_sql(lock.connection(), "INSERT INTO kv VALUES ('kept', '1', 0)");
    ASSERT_TRUE(transaction->commit().has_value());
  }
  EXPECT_EQ(query_texts(lock.connection(), "SELECT key FROM kv"), std::vector<std::string>{"kept"});
}

TEST(DbLock, HoldersTakeTurns) {
  Db db = open_ok(":memory:");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([db, t] {
      for (int i = 0; i < 50; ++i) {
        const DbLock lock = lock_db(db);
        auto status = kv_set_json(lock.connection(), "k" + std::to_string(t * 100 + i), i);
        EXPECT_TRUE(status.has_value());
      }
    });
  for (auto& thread : threads) thread.join();
  const DbLock lock = lock_db(db);
  EXPECT_EQ(query_int(lock.connection(), "SELECT COUNT(*) FROM kv"), 200);
}

}  // namespace
}  // namespace tallowen::store
