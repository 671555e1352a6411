// A database file that cannot be opened, read or written, or that fails the structure check, is set aside with its
// journal files and a fresh one created; a file that may not be moved, or that another program holds, is left as
// it is and the start goes on with a store in memory.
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
  } table[] = {
      {"truncated", [](const std::string& bytes) { return bytes.substr(0, bytes.size() / 4); },
       "database disk image is malformed"},
      {"garbage first page",
       [](const std::string& bytes) { return std::string(4096, 'g') + bytes.substr(std::min<std::size_t>(4096, bytes.size())); },
       "file is not a database"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    log_.clear();
    write_real_database();
    const std::string damaged = row.damage(tallowen::test::read_file(file()));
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

    // The fresh store is whole and empty.
    const DbLock lock = lock_db(opened->db);
    EXPECT_EQ(query_int(lock.connection(), "SELECT count(*) FROM focus_events"), 0);
    EXPECT_EQ(kv_get_json(lock.connection(), "settings"), nlohmann::json::array());

    const std::vector<std::string> errors = log_.messages(LogLevel::error, "tallowen::store");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "the database " + file().string() + " cannot be used (" + row.reason + "): moved aside to " +
                             aside().string() + ", starting afresh");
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

// Damage the opening does not meet (random bytes in the middle of the file, where the opening reads nothing):
// the structure check finds it.
TEST_F(DamagedDb, TheStructureCheckFindsDamageTheOpeningMisses) {
  write_real_database();
  ASSERT_TRUE(open_db_in(dir_.path()));  // its local days filled in: the next opening writes nothing
  // Random bytes over a page of an index that the opening never reads.
  const int64_t page_size = query_int_in(file(), "PRAGMA page_size");
  const int64_t page = query_int_in(file(), "SELECT rootpage FROM sqlite_master WHERE name = 'idx_focus_events_ended'");
  std::string bytes = tallowen::test::read_file(file());
  ASSERT_GT(page, 1);
  std::mt19937 random(69);
  for (int64_t at = (page - 1) * page_size; at < page * page_size; ++at)
    bytes[static_cast<std::size_t>(at)] = static_cast<char>(random());
  tallowen::test::write_file(file(), bytes);

  auto opened = open_db_replacing_damaged_in(dir_.path());
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(opened->set_aside);
  EXPECT_TRUE(opened->set_aside->reason.starts_with("structure check: ")) << opened->set_aside->reason;
  EXPECT_EQ(tallowen::test::read_file(aside()), bytes);
  const DbLock lock = lock_db(opened->db);
  EXPECT_EQ(query_int(lock.connection(), "SELECT count(*) FROM focus_events"), 0);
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

// What the user's own start does with a file they may read but not write, or not even read (both root's, in a
// folder of theirs): moved aside for a fresh one; and with a folder that is not theirs either: a store in memory.
// The child's exit code says what it found.
TEST_F(DamagedDb, AFileTheUserMayNotWriteIsSetAsideOrLeftWhenItMayNotBeMoved) {
  constexpr uid_t kUser = 65534;
  write_real_database();
  std::filesystem::permissions(dir_.path().parent_path(), std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
  const struct {
    const char* name;
    std::filesystem::perms file_mode;
    bool folder_theirs;
    int expected;  // 1: set aside and a fresh store written; 2: a store in memory, the file named
  } table[] = {
      {"read-only for them", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                 std::filesystem::perms::others_read, true, 1},
      {"not readable by them", std::filesystem::perms::none, true, 1},
      {"in a folder of root's", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                    std::filesystem::perms::others_read, false, 2},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      if (entry.path() != file()) std::filesystem::remove_all(entry.path());
    }
    std::filesystem::permissions(file(), row.file_mode);
    ASSERT_EQ(::chown(dir_.path().c_str(), row.folder_theirs ? kUser : 0, row.folder_theirs ? kUser : 0), 0);
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_read |
                                                  std::filesystem::perms::others_exec);
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setresgid(kUser, kUser, kUser) != 0 || ::setresuid(kUser, kUser, kUser) != 0) ::_exit(100);
      auto opened = open_db_replacing_damaged_in(dir_.path());
      if (!opened) ::_exit(101);
      const DbLock lock = lock_db(opened->db);
      if (!kv_set_json(lock.connection(), "settings", {{"launch", true}})) ::_exit(102);
      if (opened->set_aside && !opened->unusable) ::_exit(1);
      if (opened->unusable && !opened->set_aside && opened->unusable->file == file()) ::_exit(2);
      ::_exit(103);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), row.expected);
    if (row.expected == 1) {
      // The user's data stays in the copy, and the fresh file is theirs.
      EXPECT_EQ(query_int_in(aside(), "SELECT count(*) FROM focus_events"), 1000);
      struct stat fresh{};
      ASSERT_EQ(::stat(file().c_str(), &fresh), 0);
      EXPECT_EQ(fresh.st_uid, kUser);
      std::filesystem::rename(aside(), file());
      ASSERT_EQ(::chown(file().c_str(), 0, 0), 0);
    } else {
      EXPECT_FALSE(std::filesystem::exists(aside()));
      EXPECT_EQ(query_int_in(file(), "SELECT count(*) FROM focus_events"), 1000);
    }
  }
}

// A file even root may not move (immutable): left as it is, the start goes on with a store in memory.
TEST_F(DamagedDb, AnImmutableFileGivesAStoreInMemory) {
  write_real_database();
  tallowen::test::ImmutableFile immutable(file());
  if (!immutable.set()) GTEST_SKIP() << "this file system keeps no immutable flag";
  auto opened = open_db_replacing_damaged_in(dir_.path());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_FALSE(opened->set_aside);
  ASSERT_TRUE(opened->unusable);
  EXPECT_EQ(opened->unusable->file, file());
  EXPECT_TRUE(opened->unusable->reason.starts_with("attempt to write a readonly database; set aside " +
                                                   file().string() + ": Operation not permitted"))
      << opened->unusable->reason;
  const DbLock lock = lock_db(opened->db);
  EXPECT_TRUE(kv_set_json(lock.connection(), "settings", {{"launch", true}}));
}

}  // namespace
}  // namespace tallowen::store
