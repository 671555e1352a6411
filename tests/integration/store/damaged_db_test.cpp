// A database file SQLite cannot use is set aside with its journal files and a fresh one created; any other
// failure to open fails as before, the file untouched.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "integration/store/db_test_support.hpp"
#include "platform/clock.hpp"
#include "store/kv.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

namespace tallowen::store {
namespace {

using tallowen::platform::LogLevel;
using test::exec_sql;
using test::query_int;

constexpr int64_t kNow = 1'768'809'600'000;  // 2026-01-19 08:00:00 UTC

class DamagedDb : public ::testing::Test {
 protected:
  DamagedDb() { tallowen::platform::set_clock(clock_); }
  ~DamagedDb() override { tallowen::platform::set_clock(nullptr); }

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
    EXPECT_TRUE(errors[0].starts_with("the database " + file().string() + " is damaged (")) << errors[0];
    EXPECT_NE(errors[0].find(row.reason), std::string::npos) << errors[0];
    EXPECT_TRUE(errors[0].ends_with("): moved aside to " + aside().string() + ", starting afresh")) << errors[0];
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

// A file another process holds locked is not damaged: the start fails as before and the file stays.
TEST_F(DamagedDb, ALockedFileIsNeverSetAside) {
  write_real_database();
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(file().c_str(), &handle), SQLITE_OK);
  Connection holder(handle);
  exec_sql(holder, "BEGIN EXCLUSIVE; INSERT INTO kv (key, value, updated_at) VALUES ('x', '1', 1);");
  auto opened = open_db_replacing_damaged_in(dir_.path());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "init schema failed: database is locked");
  EXPECT_FALSE(std::filesystem::exists(aside()));
  exec_sql(holder, "ROLLBACK");
  EXPECT_EQ(query_int(holder, "SELECT count(*) FROM focus_events"), 1000);
}

TEST_F(DamagedDb, TheDamageCheckTellsSoundFromDamaged) {
  write_real_database();
  EXPECT_EQ(database_damage(file().string()), std::nullopt);
  EXPECT_EQ(database_damage((dir_ / "missing.db").string()), std::nullopt);
  tallowen::test::write_file(dir_ / "garbage.db", std::string(4096, 'g'));
  EXPECT_EQ(database_damage((dir_ / "garbage.db").string()), "file is not a database");
}

}  // namespace
}  // namespace tallowen::store
