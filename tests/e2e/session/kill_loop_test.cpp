// The real `tallowen` program killed (SIGKILL) again and again at random moments, 0.5 to 8 seconds after each
// start, while the sessions of its session.json end one after another, some while it is away (recorded by the
// restore), some while it runs (recorded by the tick): every finished session is recorded exactly once, with
// or without an upload identity.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>

#include <chrono>
#include <fcntl.h>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/clock.hpp"
#include "records/session.hpp"
#include "support/desktop_session.hpp"
#include "support/test_env.hpp"
#include "tallowen/config.hpp"

namespace tallowen::test {
namespace {

using namespace std::chrono_literals;

constexpr int kSessions = 20;
constexpr int kCycles = 30;
constexpr auto kSessionGap = 6s;  // between two sessions' ends

// Twenty one-minute sessions that end kSessionGap apart from `first_end_ms` on; every other one carries an
// upload identity. They block a program that never runs, and no site.
std::vector<records::ActiveSession> ending_sessions(uint64_t first_end_ms) {
  std::vector<records::ActiveSession> sessions;
  for (int n = 0; n < kSessions; ++n) {
    records::ActiveSession session;
    session.name = "Killed " + std::to_string(n);
    session.total_seconds = 60;
    session.executables = {"tallowen-e2e-never-runs.exe"};
    session.ends_at_ms = first_end_ms + static_cast<uint64_t>(n * std::chrono::milliseconds(kSessionGap).count());
    session.started_at_ms = session.ends_at_ms - 60'000;
    session.frozen_remain_seconds = 60;
    if (n % 2 == 1) session.event_identity = records::EventIdentity{"user-1", "device-1", "win-" + std::to_string(n)};
    sessions.push_back(std::move(session));
  }
  return sessions;
}

// The focus-event rows of each session (by its start), read from the database file.
std::map<int64_t, int> rows_per_session(const std::filesystem::path& database) {
  std::map<int64_t, int> rows;
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(database.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(handle, 5000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(handle, "SELECT started_at_ms, count(*) FROM focus_events GROUP BY started_at_ms", -1,
                           &statement, nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW)
        rows[sqlite3_column_int64(statement, 0)] = sqlite3_column_int(statement, 1);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(handle);
  return rows;
}

class KillLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = built_program("tallowen");
    ASSERT_TRUE(std::filesystem::exists(program_)) << program_ << " is not built";
    if (!find_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    auto xvfb = XvfbServer::start();
    ASSERT_TRUE(xvfb) << "the X server did not start: " << xvfb.error();
    xvfb_ = std::move(*xvfb);
    for (const char* folder : {"data", "config", "state", "cache", "home", "runtime", "root/etc"})
      std::filesystem::create_directories(home_ / folder);
    std::filesystem::permissions(home_ / "runtime", std::filesystem::perms::owner_all);
    write_file(home_ / "root" / "etc" / "hosts", "127.0.0.1 localhost\n");
  }

  std::filesystem::path data() const { return home_ / "data" / config::kIdentifier; }

  // The program, in its own folders and system root, with no blocker service and no account service to reach.
  std::unique_ptr<ChildProcess> start() {
    ChildProcess::Options environment;
    environment.set_env = {{"DISPLAY", xvfb_->display()},
                           {"HOME", (home_ / "home").string()},
                           {"XDG_DATA_HOME", (home_ / "data").string()},
                           {"XDG_CONFIG_HOME", (home_ / "config").string()},
                           {"XDG_STATE_HOME", (home_ / "state").string()},
                           {"XDG_CACHE_HOME", (home_ / "cache").string()},
                           {"XDG_RUNTIME_DIR", (home_ / "runtime").string()},
                           {"TALLOWEN_SYSROOT", (home_ / "root").string()}};
    environment.unset_env = {"DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY"};
    auto child = ChildProcess::spawn({program_.string(), "--account-service=http://127.0.0.1:9"}, environment);
    EXPECT_TRUE(child) << (child ? "" : child.error());
    return child ? std::move(*child) : nullptr;
  }

  // A killed program's instance lock is free again once the processes it started are gone too.
  void wait_for_the_instance_lock() {
    const auto lock = home_ / "runtime" / config::kIdentifier / "instance.lock";
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0) return;
      const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      ::close(fd);
      if (free) return;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the instance lock stayed held";
  }

  std::filesystem::path program_;
  TempDir home_;
  std::unique_ptr<XvfbServer> xvfb_;
};

TEST_F(KillLoop, EveryFinishedSessionIsRecordedExactlyOnce) {
  const uint64_t now = platform::SystemClock().now_ms();
  const std::vector<records::ActiveSession> sessions = ending_sessions(now + 2'000);
  std::filesystem::create_directories(data());
  write_file(data() / "session.json", records::serialize_session_list(sessions));

  const unsigned seed = std::random_device()();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> kill_after_ms(500, 8'000);
  std::string kills;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    wait_for_the_instance_lock();
    std::unique_ptr<ChildProcess> program = start();
    ASSERT_TRUE(program);
    const int after = kill_after_ms(random);
    kills += std::to_string(after) + " ";
    // Killed where it stands; a program that ended early (it never should) fails the test.
    ASSERT_FALSE(program->wait_for_exit(std::chrono::milliseconds(after)).has_value()) << "cycle " << cycle;
    ASSERT_EQ(::kill(program->pid(), SIGKILL), 0);
    ASSERT_EQ(program->wait_for_exit(10s), 128 + SIGKILL);
  }
  std::cout << "kill times (ms, seed " << seed << "): " << kills << "\n";

  // One last run records whatever ended since the last kill.
  const uint64_t last_end = sessions.back().ends_at_ms;
  while (platform::SystemClock().now_ms() <= last_end) std::this_thread::sleep_for(100ms);
  wait_for_the_instance_lock();
  std::unique_ptr<ChildProcess> program = start();
  ASSERT_TRUE(program);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::map<int64_t, int> rows = rows_per_session(data() / "tallowen.db");
  while (rows.size() < static_cast<std::size_t>(kSessions) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
    rows = rows_per_session(data() / "tallowen.db");
  }
  ASSERT_EQ(::kill(program->pid(), SIGKILL), 0);
  program->wait_for_exit(10s);

  rows = rows_per_session(data() / "tallowen.db");
  EXPECT_EQ(rows.size(), static_cast<std::size_t>(kSessions)) << "kill times (ms, seed " << seed << "): " << kills;
  for (const records::ActiveSession& session : sessions) {
    EXPECT_EQ(rows[static_cast<int64_t>(session.started_at_ms)], 1)
        << session.name << "; kill times (ms, seed " << seed << "): " << kills;
  }
}

}  // namespace
}  // namespace tallowen::test
