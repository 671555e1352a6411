// The store while another program holds its database file (a database browser's BEGIN EXCLUSIVE): each wait for
// the file ends with "database is locked" at the busy time-out counted from when the store was asked for, so
// callers waiting for one another give up together instead of one after another, and a holder gives way to a
// caller whose time is already up; once the file is free again the same store reads and writes as before.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "store/database.hpp"
#include "store/kv.hpp"
#include "support/held_database.hpp"
#include "support/test_env.hpp"

namespace tallowen::store::test {
namespace {

using Clock = std::chrono::steady_clock;
using tallowen::test::HeldDatabase;


struct Outcome {
  std::string error;  // empty: answered
  Clock::duration took{};
};

TEST(BusyFile, CallersWaitingForOneAnotherAllGiveUpAtTheBusyTimeOutAndReadAgainOnceTheFileIsFree) {
  tallowen::test::TempDir folder;
  const std::string file = (folder.path() / "tallowen.db").string();
  const Db db = open_db_at(file).value();
  ASSERT_TRUE(db_set_settings(db, {{"value", {{"launch", true}}}}));

  HeldDatabase other(file);
  // Three readers asking at once: the second and third wait for the first, which waits for the file.
  std::vector<Outcome> outcomes(3);
  std::vector<std::thread> readers;
  const auto asked = Clock::now();
  for (Outcome& outcome : outcomes) {
    readers.emplace_back([&db, &outcome, asked] {
      const auto answer = db_get_settings(db, nlohmann::json::object());
      outcome.took = Clock::now() - asked;
      if (!answer) outcome.error = answer.error();
    });
  }
  for (std::thread& reader : readers) reader.join();
  for (const Outcome& outcome : outcomes) {
    EXPECT_NE(outcome.error.find("database is locked"), std::string::npos) << outcome.error;
    // Waiting one after another would take three time-outs; each gives up at its own.
    EXPECT_GE(outcome.took, kBusyTimeout - std::chrono::milliseconds(100));
    EXPECT_LT(outcome.took, 2 * kBusyTimeout);
  }

  other.let_go();
  const auto settings = db_get_settings(db, nlohmann::json::object());
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(nlohmann::json::parse(*settings), (nlohmann::json{{"launch", true}}));
  EXPECT_TRUE(db_set_settings(db, {{"value", {{"launch", false}}}}));
}

TEST(BusyFile, WorkAskedForLongerAgoThanTheBusyTimeOutTriesTheFileOnceWithoutWaiting) {
  tallowen::test::TempDir folder;
  const std::string file = (folder.path() / "tallowen.db").string();
  const Db db = open_db_at(file).value();
  const DbAskedAt long_ago(Clock::now() - kBusyTimeout);

  HeldDatabase other(file);
  const auto started = Clock::now();
  const auto refused = db_load(db, nlohmann::json::object());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("database is locked"), std::string::npos) << refused.error();
  EXPECT_LT(Clock::now() - started, kBusyTimeout / 2);

  other.let_go();
  const auto loaded = db_load(db, nlohmann::json::object());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(nlohmann::json::parse(*loaded), (nlohmann::json{{"blocklists", nlohmann::json::array()}, {"sessions", nlohmann::json::array()}}));
}

TEST(BusyFile, AHolderWaitingForTheFileGivesWayToACallerWhoseTimeIsUp) {
  tallowen::test::TempDir folder;
  const std::string file = (folder.path() / "tallowen.db").string();
  const Db db = open_db_at(file).value();

  HeldDatabase other(file);
  Outcome holder;
  const auto asked = Clock::now();
  std::thread waiting_for_the_file([&db, &holder, asked] {
    const auto answer = db_load_schedules(db, nlohmann::json::object());
    holder.took = Clock::now() - asked;
    if (!answer) holder.error = answer.error();
  });
  // Once the holder has the lock (and so waits for the file), work asked for long ago comes.
  while (true) {
    std::lock_guard turns(db.state().turns_mutex);
    if (db.state().held) break;
  }
  const DbAskedAt long_ago(Clock::now() - kBusyTimeout);
  const auto refused = db_load(db, nlohmann::json::object());
  const auto came_back = Clock::now() - asked;
  waiting_for_the_file.join();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("database is locked"), std::string::npos) << refused.error();
  EXPECT_NE(holder.error.find("database is locked"), std::string::npos) << holder.error;
  EXPECT_LT(came_back, kBusyTimeout / 2);
  EXPECT_LT(holder.took, kBusyTimeout / 2);
}

}  // namespace
}  // namespace tallowen::store::test
