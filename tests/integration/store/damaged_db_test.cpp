// A database file that cannot be opened or read, or that fails the structure check, is set aside with its journal
// files and a fresh one takes its place with every row that could still be read; a file that can be read but not
// written is replaced by a writable copy; a file that may not be moved or replaced, or that another program holds,
// is left as it is and the start goes on with a store in memory.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>

#include <fmt/format.h>

#include "integration/store/db_test_support.hpp"
#include "platform/clock.hpp"
#include "store/kv.hpp"
#include "support/immutable_file.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace tallowen::store {
namespace {

using tallowen::platform::LogLevel;
using test::exec_sql;
using test::query_int;

constexpr int64_t kNow = 1'768'809'600'000;  // 2026-01-19 08:00:00 UTC
constexpr std::size_t kPageSize = 4096;  // SQLite's, which the store keeps

// A count read straight from a file, outside the store.
int64_t query_int_in(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(handle);
    return -1;
  }
  Connection connection(handle);
  return query_int(connection, sql);
}

// Random bytes over one page of the sound file.
std::string with_page_garbled(std::string bytes, int64_t page, int64_t page_size) {
  std::mt19937 random(static_cast<unsigned>(page));
  for (int64_t at = (page - 1) * page_size; at < page * page_size; ++at)
    bytes[static_cast<std::size_t>(at)] = static_cast<char>(random());
  return bytes;
}

// The row ids a leaf page of a table holds, read from the page itself (its cells: payload size, then row id).
std::set<int64_t> row_ids_on_page(const std::string& bytes, int64_t page, int64_t page_size) {
  const auto* base = reinterpret_cast<const unsigned char*>(bytes.data()) + (page - 1) * page_size;
  const auto varint = [](const unsigned char*& at) {
    uint64_t value = 0;
    for (int i = 0; i < 9; ++i) {
      const unsigned char byte = *at++;
      if (i == 8) return static_cast<int64_t>((value << 8) | byte);
      value = (value << 7) | (byte & 0x7f);
      if ((byte & 0x80) == 0) break;
    }
    return static_cast<int64_t>(value);
  };
  std::set<int64_t> ids;
  if (base[0] != 0x0d) return ids;  // not a leaf of a table
  const int cells = (base[3] << 8) | base[4];
  for (int cell = 0; cell < cells; ++cell) {
    const unsigned char* at = base + ((base[8 + 2 * cell] << 8) | base[9 + 2 * cell]);
    varint(at);  // the payload's size
    ids.insert(varint(at));
  }
  return ids;
}

// The pages of a table or index (dbstat), in order, of the kind asked for.
std::vector<int64_t> pages_of(const std::filesystem::path& file, const std::string& name, const std::string& type) {
  sqlite3* handle = nullptr;
  std::vector<int64_t> pages;
  if (sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    Connection connection(handle);
    auto statement = Statement::prepare(
        connection, fmt::format("SELECT pageno FROM dbstat WHERE name = '{}' AND pagetype = '{}' ORDER BY pageno", name, type));
    while (statement && statement->step().value_or(false)) pages.push_back(*statement->column_i64(0));
  } else {
    sqlite3_close(handle);
  }
  return pages;
}

class DamagedDb : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_ / "tallowen.db"; }
  std::filesystem::path aside() const { return dir_ / "tallowen.db.bad-20260119T080000Z"; }

  // A database of many pages: a thousand focus events and a setting.
  void write_real_database() {
    auto db = open_db_in(dir_.path());
    ASSERT_TRUE(db) << db.error();
    exec_sql(*db,
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
             "INSERT INTO focus_events (name, started_at_ms, ended_at_ms, planned_seconds, completed, hard_lock, "
             "local_day) SELECT 'session ' || i, i, i + 1, 60, 1, 0, NULL FROM n");
    const DbLock lock = lock_db(*db);
    ASSERT_TRUE(kv_set_json(lock.connection(), "settings", {{"launch", false}}));
  }

  tallowen::test::TempDir dir_;
  std::shared_ptr<tallowen::platform::TestClock> clock_ = std::make_shared<tallowen::platform::TestClock>(kNow);
  tallowen::test::LogCapture log_;
  tallowen::test::ScopedClock clock_guard_{clock_};
};

TEST_F(DamagedDb, ATruncatedOrGarbageFileIsSetAsideWithItsJournalsAndAFreshOneCreated) {
  const struct {
    std::string name;
    std::function<std::string(const std::string&)> damage;  // the sound file's bytes -> the damaged ones
    std::string reason;
    std::size_t pages_kept;  // the pages before the damage, whose events are kept
  } table[] = {
      {"truncated", [](const std::string& bytes) { return bytes.substr(0, bytes.size() / kPageSize * 3 / 4 * kPageSize); },
       "database disk image is malformed", 3},
      {"garbage first page",
       [](const std::string& bytes) { return std::string(kPageSize, 'g') + bytes.substr(std::min(kPageSize, bytes.size())); },
       "file is not a database", 0},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    log_.clear();
    write_real_database();
    const std::string sound = tallowen::test::read_file(file());
    ASSERT_EQ(query_int_in(file(), "PRAGMA page_size"), static_cast<int64_t>(kPageSize));
    // The events on the table's pages that the damage leaves whole (a quarter of pages: three quarters kept).
    std::set<int64_t> readable;
    for (const int64_t page : pages_of(file(), "focus_events", "leaf")) {
      if (static_cast<std::size_t>(page) * 4 <= sound.size() / kPageSize * row.pages_kept)
        readable.merge(row_ids_on_page(sound, page, static_cast<int64_t>(kPageSize)));
    }
    const std::string damaged = row.damage(sound);
    tallowen::test::write_file(file(), damaged);
    tallowen::test::write_file(dir_ / "tallowen.db-wal", "wal bytes");
    tallowen::test::write_file(dir_ / "tallowen.db-shm", "shm bytes");

    auto opened = open_db_replacing_damaged_in(dir_.path());
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_TRUE(opened->set_aside);
    EXPECT_EQ(opened->set_aside->file, aside());
    EXPECT_EQ(opened->set_aside->reason, row.reason);
    const std::string kept = tallowen::test::read_file(aside());
    EXPECT_TRUE(kept == damaged) << "the damaged file changed: " << kept.size() << " bytes kept of " << damaged.size();
    EXPECT_EQ(tallowen::test::read_file(aside().string() + "-wal"), "wal bytes");
    // SQLite rebuilds the shared-memory index whenever it opens the file: only its presence is kept.
    EXPECT_TRUE(std::filesystem::exists(aside().string() + "-shm"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "tallowen.db-wal"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "tallowen.db-shm"));

    // The fresh store is whole and holds what could still be read: the rows of the pages before the cut, none of
    // a file whose first page (the tables' definitions) is gone.
    EXPECT_EQ(structure_damage(opened->db), std::nullopt);
    const DbLock lock = lock_db(opened->db);
    const int64_t events = query_int(lock.connection(), "SELECT count(*) FROM focus_events");
    EXPECT_EQ(static_cast<uint64_t>(events), opened->set_aside->kept.focus_events);
    EXPECT_EQ(static_cast<std::size_t>(events), readable.size());
    EXPECT_EQ(row.pages_kept == 0, readable.empty());
    EXPECT_EQ(query_int(lock.connection(), "SELECT count(*) FROM focus_events WHERE name != 'session ' || id"), 0);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "tallowen.db.new"));

    const std::vector<std::string> errors = log_.messages(LogLevel::error, "tallowen::store");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], fmt::format("the database {} cannot be used ({}): moved aside to {}, starting afresh with what "
                                     "could still be read: {} focus event(s), {} value(s), 0 account row(s)",
                                     file().string(), row.reason, aside().string(), events,
                                     opened->set_aside->kept.values));
  }
}

// A header damaged alone (its magic, its page size) hides every page behind it: the rows are read through SQLite's
// standard header instead, with each legal page size, on a copy that goes afterwards; the damaged file is set
// aside as it was. A file whose first page is garbage keeps nothing, and the count says so.
TEST_F(DamagedDb, AFileWhoseHeaderAloneIsDamagedKeepsEveryRow) {
  write_real_database();
  {
    auto db = open_db_in(dir_.path());
    ASSERT_TRUE(db) << db.error();
    exec_sql(*db,
             "WITH RECURSIVE n(i) AS (SELECT 1001 UNION ALL SELECT i + 1 FROM n WHERE i < 4200) "
             "INSERT INTO focus_events (name, started_at_ms, ended_at_ms, planned_seconds, completed, hard_lock, "
             "local_day) SELECT 'session ' || i, i, i + 1, 60, 1, 0, 1 FROM n");
  }
  const std::string sound = tallowen::test::read_file(file());
  ASSERT_EQ(query_int_in(file(), "PRAGMA page_size"), static_cast<int64_t>(kPageSize));
  const auto with_bytes = [&sound](std::initializer_list<std::pair<std::size_t, std::string_view>> changes) {
    std::string bytes = sound;
    for (const auto& [at, replacement] : changes) bytes.replace(at, replacement.size(), replacement);
    return bytes;
  };
  const std::string_view magic{"SQLite format 4\0", 16};
  const struct {
    const char* name;
    std::string bytes;
    std::string reason;
    uint64_t events;  // kept of 4,200
    uint64_t values;  // kept of 1
  } table[] = {
      {"the magic damaged", with_bytes({{0, magic}}), "file is not a database", 4200, 1},
      {"the page size one no file has", with_bytes({{16, std::string_view("\x12\x34", 2)}}), "file is not a database",
       4200, 1},
      {"the page size zero", with_bytes({{16, std::string_view("\0\0", 2)}}), "file is not a database", 4200, 1},
      {"the page size another legal one", with_bytes({{16, std::string_view("\x20\x00", 2)}}),
       "database disk image is malformed", 4200, 1},
      {"the magic and the page size damaged", with_bytes({{0, magic}, {16, std::string_view("\x12\x34", 2)}}),
       "file is not a database", 4200, 1},
      {"the first page garbage", with_page_garbled(sound, 1, static_cast<int64_t>(kPageSize)), "file is not a database",
       0, 0},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) std::filesystem::remove_all(entry.path());
    log_.clear();
    tallowen::test::write_file(file(), row.bytes);

    auto opened = open_db_replacing_damaged_in(dir_.path());
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_TRUE(opened->set_aside);
    EXPECT_EQ(opened->set_aside->reason, row.reason);
    EXPECT_EQ(opened->set_aside->kept.focus_events, row.events);
    EXPECT_EQ(opened->set_aside->kept.values, row.values);
    EXPECT_TRUE(tallowen::test::read_file(aside()) == row.bytes) << "the damaged file changed";
    EXPECT_FALSE(std::filesystem::exists(dir_ / "tallowen.db.header"));
    EXPECT_EQ(structure_damage(opened->db), std::nullopt);
    {
      const DbLock lock = lock_db(opened->db);
      EXPECT_EQ(query_int(lock.connection(), "SELECT count(*) FROM focus_events"), static_cast<int64_t>(row.events));
      EXPECT_EQ(query_int(lock.connection(), "SELECT count(*) FROM focus_events WHERE name != 'session ' || id"), 0);
    }
    std::vector<std::string> expected_warnings;
    if (row.events > 0) {
      expected_warnings.push_back(fmt::format("the header of the database {} is damaged: its rows were read through "
                                              "SQLite's standard header, with pages of 4096 bytes",
                                              file().string()));
    }
    EXPECT_EQ(log_.messages(LogLevel::warn, "tallowen::store"), expected_warnings);
    EXPECT_EQ(log_.messages(LogLevel::error, "tallowen::store"),
              std::vector<std::string>{fmt::format(
                  "the database {} cannot be used ({}): moved aside to {}, starting afresh with what could still be "
                  "read: {} focus event(s), {} value(s), 0 account row(s)",
                  file().string(), row.reason, aside().string(), row.events, row.values)});
  }
}

// A damaged file is set aside as its user left it, whatever the opening writes to a sound one (the local days of
// older events, the columns and indexes of a later layout): the fresh store gets its rows and those writes instead.
TEST_F(DamagedDb, ADamagedFileIsSetAsideByteForByteWhateverTheOpeningWouldWrite) {
  constexpr int64_t kEvents = 3000;
  constexpr int64_t kValues = 300;
  const struct {
    const char* name;
    bool older_layout;  // the events' table as a release before the upload and local-day columns made it
    int64_t without_day;
  } table[] = {
      {"every local day filled in", false, 0},
      {"half the events without their local day", false, 1500},
      {"a file of an older layout", true, kEvents},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) std::filesystem::remove_all(entry.path());
    {
      sqlite3* handle = nullptr;
      if (row.older_layout) {
        ASSERT_EQ(sqlite3_open(file().c_str(), &handle), SQLITE_OK);
      } else {
        ASSERT_TRUE(open_db_in(dir_.path()));
        ASSERT_EQ(sqlite3_open(file().c_str(), &handle), SQLITE_OK);
      }
      Connection connection(handle);
      if (row.older_layout) {
        exec_sql(connection,
                 "CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at INTEGER NOT NULL);"
                 "CREATE TABLE focus_events (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, "
                 "started_at_ms INTEGER NOT NULL, ended_at_ms INTEGER NOT NULL, planned_seconds INTEGER NOT NULL, "
                 "completed INTEGER NOT NULL, hard_lock INTEGER NOT NULL, killed_total INTEGER NOT NULL DEFAULT 0, "
                 "synced INTEGER NOT NULL DEFAULT 0)");
        exec_sql(connection, fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                                         "INSERT INTO focus_events (name, started_at_ms, ended_at_ms, planned_seconds, "
                                         "completed, hard_lock) SELECT 'session ' || i, {} + i, {} + i, 60, 1, 0 FROM n",
                                         kEvents, kNow, kNow));
      } else {
        exec_sql(connection, fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                                         "INSERT INTO focus_events (name, started_at_ms, ended_at_ms, planned_seconds, "
                                         "completed, hard_lock, local_day) SELECT 'session ' || i, {} + i, {} + i, 60, "
                                         "1, 0, CASE WHEN i % 2 = 0 AND i <= {} THEN NULL ELSE 1 END FROM n",
                                         kEvents, kNow, kNow, row.without_day * 2));
      }
      exec_sql(connection, fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                                       "INSERT INTO kv (key, value, updated_at) SELECT 'value ' || i, "
                                       "'\"' || hex(randomblob(100)) || '\"', 1 FROM n",
                                       kValues));
      ASSERT_EQ(query_int(connection, "SELECT count(*) FROM focus_events WHERE " +
                                          std::string(row.older_layout ? "1" : "local_day IS NULL")),
                row.without_day);
    }
    const std::vector<int64_t> pages = pages_of(file(), "kv", "leaf");
    ASSERT_GT(pages.size(), 4u);
    const int64_t page = pages[pages.size() / 2];
    const std::string sound = tallowen::test::read_file(file());
    const std::set<int64_t> lost = row_ids_on_page(sound, page, static_cast<int64_t>(kPageSize));
    ASSERT_GT(lost.size(), 2u);
    const std::string damaged = with_page_garbled(sound, page, static_cast<int64_t>(kPageSize));
    tallowen::test::write_file(file(), damaged);

    auto opened = open_db_replacing_damaged_in(dir_.path());
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_TRUE(opened->set_aside);
    const std::string kept = tallowen::test::read_file(aside());
    EXPECT_TRUE(kept == damaged) << "the damaged file changed: " << kept.size() << " bytes kept of " << damaged.size();
    EXPECT_FALSE(std::filesystem::exists(aside().string() + "-journal"));
    EXPECT_EQ(opened->set_aside->kept.focus_events, static_cast<uint64_t>(kEvents));
    EXPECT_EQ(opened->set_aside->kept.values, kValues - lost.size());
    const DbLock lock = lock_db(opened->db);
    EXPECT_EQ(query_int(lock.connection(), "SELECT count(*) FROM focus_events WHERE local_day IS NULL"), 0);
    EXPECT_EQ(query_int(lock.connection(), "SELECT count(*) FROM kv"), static_cast<int64_t>(kValues - lost.size()));
  }
}

TEST_F(DamagedDb, ASecondDamageInTheSameSecondGetsItsOwnName) {
  for (int round = 0; round < 2; ++round) {
    tallowen::test::write_file(file(), std::string(8192, 'x'));
    auto opened = open_db_replacing_damaged_in(dir_.path());
    ASSERT_TRUE(opened) << opened.error();
  }
  EXPECT_TRUE(std::filesystem::exists(aside()));
  EXPECT_TRUE(std::filesystem::exists(aside().string() + "-2"));
}

TEST_F(DamagedDb, ASoundFileIsOpenedAsItIs) {
  write_real_database();
  auto opened = open_db_replacing_damaged_in(dir_.path());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_FALSE(opened->set_aside);
  const DbLock lock = lock_db(opened->db);
  EXPECT_EQ(query_int(lock.connection(), "SELECT count(*) FROM focus_events"), 1000);
}

// A file another process holds locked is not damaged: it stays as it is, and the start goes on with a store in
// memory.
TEST_F(DamagedDb, ALockedFileIsNeverSetAside) {
  write_real_database();
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(file().c_str(), &handle), SQLITE_OK);
  Connection holder(handle);
  exec_sql(holder, "BEGIN EXCLUSIVE; INSERT INTO kv (key, value, updated_at) VALUES ('x', '1', 1);");
  auto opened = open_db_replacing_damaged_in(dir_.path());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_FALSE(opened->set_aside);
  ASSERT_TRUE(opened->unusable);
  EXPECT_EQ(opened->unusable->file, file());
  EXPECT_EQ(opened->unusable->reason, "database is locked");
  {
    const DbLock lock = lock_db(opened->db);
    EXPECT_EQ(query_int(lock.connection(), "SELECT count(*) FROM focus_events"), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(aside()));
  exec_sql(holder, "ROLLBACK");
  EXPECT_EQ(query_int(holder, "SELECT count(*) FROM focus_events"), 1000);
  EXPECT_EQ(log_.messages(LogLevel::error, "tallowen::store"),
            std::vector<std::string>{"the database " + file().string() +
                                     " cannot be used (database is locked): running with a store in memory, nothing "
                                     "of this run is kept"});
}

// One broken page: of an index, which the opening never reads and the structure check finds, every row is kept
// (read past the index); of the events' table, only the rows that page held are lost. Either way the settings and
// the day totals come along, and the file is kept as it was.
TEST_F(DamagedDb, OneBrokenPageCostsOnlyTheRowsItHeld) {
  const struct {
    const char* name;
    std::string object;
    std::string page_type;
  } table[] = {
      {"a page of an index", "idx_focus_events_ended", "leaf"},
      {"a page of the events' table", "focus_events", "leaf"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    write_real_database();
    {
      // Four thousand events in all, their local days filled in: the next opening writes nothing.
      auto db = open_db_in(dir_.path());
      ASSERT_TRUE(db) << db.error();
      exec_sql(*db,
               "WITH RECURSIVE n(i) AS (SELECT 1001 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) "
               "INSERT INTO focus_events (name, started_at_ms, ended_at_ms, planned_seconds, completed, hard_lock, "
               "local_day) SELECT 'session ' || i, i, i + 1, 60, 1, 0, 1 FROM n");
    }
    const int64_t page_size = query_int_in(file(), "PRAGMA page_size");
    const std::vector<int64_t> pages = pages_of(file(), row.object, row.page_type);
    ASSERT_GT(pages.size(), 4u);
    const int64_t page = pages[pages.size() / 2];
    const std::string sound = tallowen::test::read_file(file());
    const std::set<int64_t> lost = row.object == "focus_events" ? row_ids_on_page(sound, page, page_size) : std::set<int64_t>{};
    if (row.object == "focus_events") {
      ASSERT_GT(lost.size(), 5u);
    }
    const std::string bytes = with_page_garbled(sound, page, page_size);
    tallowen::test::write_file(file(), bytes);

    auto opened = open_db_replacing_damaged_in(dir_.path());
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_TRUE(opened->set_aside);
    EXPECT_EQ(tallowen::test::read_file(aside()), bytes);
    EXPECT_EQ(opened->set_aside->kept.focus_events, 4000 - lost.size());
    EXPECT_EQ(opened->set_aside->kept.values, 1u);
    const DbLock lock = lock_db(opened->db);
    auto ids = Statement::prepare(lock.connection(), "SELECT id FROM focus_events ORDER BY id");
    ASSERT_TRUE(ids);
    std::set<int64_t> kept;
    while (ids->step().value_or(false)) kept.insert(*ids->column_i64(0));
    for (int64_t id = 1; id <= 4000; ++id) EXPECT_EQ(kept.contains(id), !lost.contains(id)) << id;
    EXPECT_EQ(kv_get_json(lock.connection(), "settings"), (nlohmann::json{{"launch", false}}));
    EXPECT_EQ(query_int(lock.connection(), "SELECT sum(sessions) FROM focus_event_days"), static_cast<int64_t>(kept.size()));
  }
}

// A start cut short between setting the damaged file aside and putting the fresh one in its place: the next start
// puts it there. One cut short before (the damaged file still in place) left a half-made file, which goes.
TEST_F(DamagedDb, AFreshFileLeftBesideNoDatabaseTakesItsPlace) {
  write_real_database();
  std::filesystem::rename(file(), dir_ / "tallowen.db.new");
  {
    auto opened = open_db_replacing_damaged_in(dir_.path());
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_FALSE(opened->set_aside);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "tallowen.db.new"));
    const DbLock lock = lock_db(opened->db);
    EXPECT_EQ(query_int(lock.connection(), "SELECT count(*) FROM focus_events"), 1000);
  }
  tallowen::test::write_file(dir_ / "tallowen.db.new", "half made");
  auto opened = open_db_replacing_damaged_in(dir_.path());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "tallowen.db.new"));
  const DbLock lock = lock_db(opened->db);
  EXPECT_EQ(query_int(lock.connection(), "SELECT count(*) FROM focus_events"), 1000);
}

// A folder where the file should be is moved aside like a damaged file.
TEST_F(DamagedDb, AFolderInThePlaceOfTheFileIsSetAside) {
  std::filesystem::create_directories(file() / "inside");
  auto opened = open_db_replacing_damaged_in(dir_.path());
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(opened->set_aside);
  EXPECT_EQ(opened->set_aside->reason, "unable to open database file");
  EXPECT_TRUE(std::filesystem::is_directory(aside() / "inside"));
  EXPECT_TRUE(std::filesystem::is_regular_file(file()));
}

// What the user's own start does with a file they may read but not write (root's, or their own made read-only):
// a writable copy of it takes its place, every row kept; with one they may not even read: moved aside for a
// fresh one; and with a folder that is not theirs either: a store in memory. The child's exit code says what it
// found.
TEST_F(DamagedDb, AFileTheUserMayNotWriteIsCopiedSetAsideOrLeftWhenItMayNotBeReplaced) {
  constexpr uid_t kUser = 65534;
  write_real_database();
  std::filesystem::permissions(dir_.path().parent_path(), std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
  using std::filesystem::perms;
  const struct {
    const char* name;
    perms file_mode;
    bool file_theirs;
    bool folder_theirs;
    int expected;  // 1: set aside and a fresh store written; 2: a store in memory, the file named; 3: a writable
                   // copy in its place with every row
    bool garbled = false;  // a page of the events' table garbled first
  } table[] = {
      {"read-only for them", perms::owner_read | perms::owner_write | perms::others_read, false, true, 3},
      // The copy the first row made: its local days filled in, it opens without a write (read-only all the same).
      {"their own, made read-only", perms::owner_read | perms::group_read | perms::others_read, true, true, 3},
      {"not readable by them", perms::none, false, true, 1},
      {"in a folder of root's", perms::owner_read | perms::owner_write | perms::others_read, false, false, 2},
      // Read-only and damaged: set aside, the rows that read kept in the fresh store.
      {"their own, read-only and damaged", perms::owner_read | perms::others_read, true, true, 1, true},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      if (entry.path() != file()) std::filesystem::remove_all(entry.path());
    }
    std::set<int64_t> lost;
    if (row.garbled) {
      const std::vector<int64_t> pages = pages_of(file(), "focus_events", "leaf");
      ASSERT_GT(pages.size(), 2u);
      const std::string sound = tallowen::test::read_file(file());
      lost = row_ids_on_page(sound, pages[pages.size() / 2], static_cast<int64_t>(kPageSize));
      tallowen::test::write_file(file(), with_page_garbled(sound, pages[pages.size() / 2], static_cast<int64_t>(kPageSize)));
    }
    ASSERT_EQ(::chown(file().c_str(), row.file_theirs ? kUser : 0, row.file_theirs ? kUser : 0), 0);
    std::filesystem::permissions(file(), row.file_mode);
    ASSERT_EQ(::chown(dir_.path().c_str(), row.folder_theirs ? kUser : 0, row.folder_theirs ? kUser : 0), 0);
    std::filesystem::permissions(dir_.path(), perms::owner_all | perms::others_read | perms::others_exec);
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setresgid(kUser, kUser, kUser) != 0 || ::setresuid(kUser, kUser, kUser) != 0) ::_exit(100);
      auto opened = open_db_replacing_damaged_in(dir_.path());
      if (!opened) ::_exit(101);
      const DbLock lock = lock_db(opened->db);
      if (!kv_set_json(lock.connection(), "settings", {{"launch", true}})) ::_exit(102);
      if (opened->set_aside && !opened->unusable) ::_exit(1);
      if (opened->unusable && !opened->set_aside && opened->unusable->file == file()) ::_exit(2);
      if (!opened->set_aside && !opened->unusable && query_int(lock.connection(), "SELECT count(*) FROM focus_events") == 1000)
        ::_exit(3);
      ::_exit(103);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), row.expected);
    struct stat now {};
    ASSERT_EQ(::stat(file().c_str(), &now), 0);
    if (row.garbled) {
      // The fresh file is theirs, with every event that still read.
      EXPECT_EQ(now.st_uid, kUser);
      EXPECT_FALSE(lost.empty());
      EXPECT_EQ(query_int_in(file(), "SELECT count(*) FROM focus_events"), static_cast<int64_t>(1000 - lost.size()));
    } else if (row.expected == 1) {
      // The user's data stays in the copy, and the fresh file is theirs.
      EXPECT_EQ(query_int_in(aside(), "SELECT count(*) FROM focus_events"), 1000);
      EXPECT_EQ(now.st_uid, kUser);
      std::filesystem::rename(aside(), file());
    } else if (row.expected == 3) {
      // The rows and the change made since are in the copy, which is theirs; nothing was set aside.
      EXPECT_FALSE(std::filesystem::exists(aside()));
      EXPECT_EQ(now.st_uid, kUser);
      EXPECT_EQ(query_int_in(file(), "SELECT count(*) FROM focus_events"), 1000);
      EXPECT_EQ(query_int_in(file(), "SELECT count(*) FROM kv WHERE key = 'settings' AND value = '{\"launch\":true}'"), 1);
    } else {
      EXPECT_FALSE(std::filesystem::exists(aside()));
      EXPECT_EQ(query_int_in(file(), "SELECT count(*) FROM focus_events"), 1000);
    }
  }
}

// A file even root may not move nor replace (immutable): left as it is, the start goes on with a store in memory.
TEST_F(DamagedDb, AnImmutableFileGivesAStoreInMemory) {
  write_real_database();
  tallowen::test::ImmutableFile immutable(file());
  if (!immutable.set()) GTEST_SKIP() << "this file system keeps no immutable flag";
  auto opened = open_db_replacing_damaged_in(dir_.path());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_FALSE(opened->set_aside);
  ASSERT_TRUE(opened->unusable);
  EXPECT_EQ(opened->unusable->file, file());
  EXPECT_TRUE(opened->unusable->reason.starts_with("attempt to write a readonly database; put a writable copy in "
                                                   "place of " + file().string() + ": Operation not permitted"))
      << opened->unusable->reason;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "tallowen.db.new"));
  const DbLock lock = lock_db(opened->db);
  EXPECT_TRUE(kv_set_json(lock.connection(), "settings", {{"launch", true}}));
}

}  // namespace
}  // namespace tallowen::store
