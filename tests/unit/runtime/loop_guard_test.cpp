// The guard around background loops: a body that throws is logged, paused and run again; the pause grows with
// the failures in a row and starts over after a long run; a stop during the pause ends the loop; and through
// the application handle a throwing loop leaves the process running.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/clock.hpp"
#include "runtime/app.hpp"
#include "runtime/loop_guard.hpp"
#include "runtime/recording_shell.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

namespace {

using std::chrono::seconds;
using tallowen::platform::LogLevel;
using tallowen::runtime::run_guarded_loop;

class LoopGuard : public ::testing::Test {
 protected:
  std::vector<std::string> errors() const { return log_.messages(LogLevel::error, "tallowen::runtime"); }

  std::shared_ptr<tallowen::platform::TestClock> clock_ = std::make_shared<tallowen::platform::TestClock>(0);
  tallowen::test::LogCapture log_;
  std::vector<seconds> pauses_;
  tallowen::runtime::LoopPause record_pause_ = [this](seconds pause, std::stop_token) { pauses_.push_back(pause); };
  tallowen::test::ScopedClock clock_guard_{clock_};
};

TEST_F(LoopGuard, AThrowingBodyIsLoggedPausedAndRunAgainUntilItReturns) {
  int runs = 0;
  run_guarded_loop("room_watcher", [&](std::stop_token) {
    ++runs;
    if (runs == 1) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
    if (runs <= 8) throw std::runtime_error("refresh failed");
    if (runs == 9) throw 42;
  }, std::stop_token{}, record_pause_);
  EXPECT_EQ(runs, 10);
  EXPECT_EQ(pauses_, (std::vector<seconds>{seconds(1), seconds(2), seconds(4), seconds(8), seconds(16), seconds(32),
                                           seconds(60), seconds(60), seconds(60)}));
  const auto logged = errors();
  ASSERT_EQ(logged.size(), 9u);
  EXPECT_EQ(logged[0], "loop room_watcher failed: thread: Resource temporarily unavailable; running it again in 1 s");
  EXPECT_EQ(logged[1], "loop room_watcher failed: refresh failed; running it again in 2 s");
  EXPECT_EQ(logged[8], "loop room_watcher failed: unknown error; running it again in 60 s");
}

TEST_F(LoopGuard, ABodyThatRanLongerThanTheLongestPauseStartsTheCountOver) {
  int runs = 0;
  run_guarded_loop("schedule_runner", [&](std::stop_token) {
    ++runs;
    if (runs == 3) clock_->advance_ms(60'001);
    if (runs <= 4) throw std::runtime_error("pass failed");
  }, std::stop_token{}, record_pause_);
  EXPECT_EQ(pauses_, (std::vector<seconds>{seconds(1), seconds(2), seconds(1), seconds(2)}));
}

TEST_F(LoopGuard, AStopDuringThePauseEndsTheLoop) {
  std::stop_source source;
  int runs = 0;
  run_guarded_loop("room_attempts_reporter", [&](std::stop_token) {
    ++runs;
    throw std::runtime_error("boom");
  }, source.get_token(), [&](seconds, std::stop_token) { source.request_stop(); });
  EXPECT_EQ(runs, 1);
}

TEST_F(LoopGuard, AThrowingLoopOfTheApplicationRunsAgainAndTheProcessLives) {
  tallowen::runtime::RecordingShell shell;
  std::promise<void> ran_again;
  std::atomic<int> runs{0};
  {
    tallowen::runtime::App app(shell, {});
    app.spawn_loop("room_watcher", [&](std::stop_token stop) {
      if (++runs == 1) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      ran_again.set_value();
      std::mutex mutex;
      std::condition_variable_any wake;
      std::unique_lock lock(mutex);
      wake.wait(lock, stop, [] { return false; });
    });
    ran_again.get_future().wait();
  }
  EXPECT_EQ(runs.load(), 2);
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_TRUE(errors()[0].starts_with("loop room_watcher failed: ")) << errors()[0];
  EXPECT_TRUE(errors()[0].ends_with("; running it again in 1 s")) << errors()[0];
}

}  // namespace
