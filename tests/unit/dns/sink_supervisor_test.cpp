#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dns/sink_supervisor.hpp"
#include "platform/fake/udp_socket.hpp"

namespace tallowen::dns {
namespace {

constexpr int64_t kPeriodMs = 500;

// The supervisor with a scripted binder (each bind takes the next outcome; an empty script binds) and a clock
// moved by hand.
struct SupervisorHarness {
  SinkCells cells;
  platform::TestClock clock;
  std::deque<std::string> bind_errors;  // "" binds
  bool loop_throws = false;  // the bound socket's first receive throws
  int binds = 0;
  std::vector<std::string> log;
  SinkSupervisor supervisor{cells,
                            [this]() -> Result<std::unique_ptr<platform::UdpSocket>> {
                              ++binds;
                              std::string error;
                              if (!bind_errors.empty()) {
                                error = bind_errors.front();
                                bind_errors.pop_front();
                              }
                              if (!error.empty()) return fail(error);
                              auto socket = std::make_unique<platform::FakeUdpSocket>(kSinkEndpoint);
                              if (loop_throws) socket->script(platform::ScriptedReceive::throwing());
                              return socket;
                            },
                            [this](std::string_view line) { log.emplace_back(line); }, clock};

  // Moves the clock one period on and runs it.
  void period() {
    clock.advance_ms(kPeriodMs);
    supervisor.run_period();
  }
  void want(bool wanted) { cells.sink_wanted->store(wanted); }
  bool live() const { return cells.sink_live->load(); }
};

constexpr const char* kBound = "sink resolver bound on 127.0.53.1:53";
constexpr const char* kReleased = "sink resolver released (no wildcard root live)";

std::string bind_failed(const std::string& error) {
  return "sink bind failed (" + error + "); wildcard layer off, hosts block only; retrying every 5 s";
}

TEST(SinkSupervisor, WantedBindsThenReleasesWithoutHold) {
  SupervisorHarness h;
  h.want(true);
  h.period();
  EXPECT_TRUE(h.live());
  EXPECT_EQ(h.log, std::vector<std::string>{kBound});
  h.period();
  h.period();
  EXPECT_EQ(h.binds, 1);
  EXPECT_EQ(h.log.size(), 1u);

  h.want(false);
  h.period();
  EXPECT_FALSE(h.live());
  EXPECT_EQ(h.log.back(), kReleased);
  h.period();
  EXPECT_EQ(h.log.size(), 2u);

  h.want(true);  // a new want binds at the next period, without the 5 s hold
  h.period();
  EXPECT_TRUE(h.live());
  EXPECT_EQ(h.binds, 2);
  EXPECT_EQ(h.log.back(), kBound);
}

TEST(SinkSupervisor, NotWantedNeverBinds) {
  SupervisorHarness h;
  for (int i = 0; i < 20; ++i) h.period();
  EXPECT_EQ(h.binds, 0);
  EXPECT_FALSE(h.live());
  EXPECT_TRUE(h.log.empty());
}

TEST(SinkSupervisor, BindFailuresAreLoggedOncePerTextAndRetriedEvery5s) {
  SupervisorHarness h;
  const std::string in_use = "Address already in use (os error 98)";
  const std::string denied = "Permission denied (os error 13)";
  h.bind_errors = {in_use, in_use, in_use, denied, denied, in_use};
  h.want(true);
  h.period();
  EXPECT_EQ(h.binds, 1);
  EXPECT_FALSE(h.live());
  EXPECT_EQ(h.log, std::vector<std::string>{bind_failed(in_use)});
  // Nothing is tried before 5 s have passed, then one bind per 5 s.
  for (int i = 0; i < 9; ++i) h.period();
  EXPECT_EQ(h.binds, 1);
  h.period();
  EXPECT_EQ(h.binds, 2);
  const auto ten_periods = [&h] {
    for (int i = 0; i < 10; ++i) h.period();
  };
  ten_periods();
  EXPECT_EQ(h.binds, 3);
  EXPECT_EQ(h.log.size(), 1u);  // the same text stays silent
  ten_periods();
  EXPECT_EQ(h.binds, 4);
  EXPECT_EQ(h.log.back(), bind_failed(denied));  // a different text is logged again
  ten_periods();
  EXPECT_EQ(h.log.size(), 2u);
  ten_periods();
  EXPECT_EQ(h.binds, 6);
  EXPECT_EQ(h.log.back(), bind_failed(in_use));
  ten_periods();
  EXPECT_EQ(h.binds, 7);
  EXPECT_TRUE(h.live());
  EXPECT_EQ(h.log.back(), kBound);
}

TEST(SinkSupervisor, AReleaseForgetsTheRememberedFailure) {
  SupervisorHarness h;
  const std::string in_use = "Address already in use (os error 98)";
  h.bind_errors = {in_use};
  h.want(true);
  h.period();
  for (int i = 0; i < 10; ++i) h.period();  // binds on the retry
  ASSERT_TRUE(h.live());
  h.want(false);
  h.period();
  h.bind_errors = {in_use};
  h.want(true);
  h.period();
  EXPECT_EQ(h.log, (std::vector<std::string>{bind_failed(in_use), kBound, kReleased, bind_failed(in_use)}));
}

TEST(SinkSupervisor, AWantAfterTheHoldBindsAtOnce) {
  SupervisorHarness h;
  h.bind_errors = {"Address already in use (os error 98)"};
  h.want(true);
  h.period();
  h.want(false);
  for (int i = 0; i < 20; ++i) h.period();
  h.want(true);  // the hold has passed long ago: bound at once
  h.period();
  EXPECT_TRUE(h.live());
  EXPECT_EQ(h.binds, 2);
}

TEST(SinkSupervisor, ALoopThatEndsIsReportedAndRebound5sLater) {
  SupervisorHarness h;
  h.loop_throws = true;
  h.want(true);
  h.period();
  ASSERT_TRUE(h.live());
  // The loop's thread ends on its own; the supervisor notices it at a period.
  for (int spins = 0; h.log.size() < 2 && spins < 20'000; ++spins) {
    h.supervisor.run_period();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(h.log.size(), 2u);
  EXPECT_EQ(h.log[1], "sink resolver task ended (failed: scripted receive failure); rebinding in 5 s");
  EXPECT_FALSE(h.live());
  h.loop_throws = false;
  for (int i = 0; i < 9; ++i) h.period();
  EXPECT_EQ(h.binds, 1);
  h.period();
  EXPECT_EQ(h.binds, 2);
  EXPECT_TRUE(h.live());
}

// The supervisor's thread sleeps without a period: only a bind retry after the hold has a time of its own;
// a change of the wanted flag and the loop's end wake it.
TEST(SinkSupervisor, OnlyARetryHasATimeAndChangesWakeTheThread) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  SupervisorHarness h;
  EXPECT_EQ(h.supervisor.next_period_in(), std::nullopt);  // not wanted
  h.bind_errors = {"Address already in use (os error 98)"};
  h.want(true);
  h.period();
  EXPECT_EQ(h.supervisor.next_period_in(), nanoseconds(seconds(5)));
  h.clock.advance_ms(2'000);
  EXPECT_EQ(h.supervisor.next_period_in(), nanoseconds(seconds(3)));
  h.clock.advance_ms(4'000);
  EXPECT_EQ(h.supervisor.next_period_in(), nanoseconds(0));  // overdue: at once
  h.supervisor.run_period();
  ASSERT_TRUE(h.live());
  EXPECT_EQ(h.supervisor.next_period_in(), std::nullopt);  // bound: nothing to do until a wake

  std::stop_source stop;
  set_sink_wanted(h.cells, true);  // unchanged: no wake
  EXPECT_FALSE(h.cells.wake->wait(stop.get_token(), nanoseconds(0)));
  set_sink_wanted(h.cells, false);  // a change is kept until the thread waits
  EXPECT_TRUE(h.cells.wake->wait(stop.get_token(), seconds(60)));

  // A loop that ends wakes the thread too.
  h.supervisor.run_period();
  h.loop_throws = true;
  set_sink_wanted(h.cells, true);
  ASSERT_TRUE(h.cells.wake->wait(stop.get_token(), seconds(60)));
  h.supervisor.run_period();
  ASSERT_TRUE(h.live());
  EXPECT_TRUE(h.cells.wake->wait(stop.get_token(), seconds(60)));
  h.supervisor.run_period();
  EXPECT_FALSE(h.live());
  EXPECT_EQ(h.log.back(), "sink resolver task ended (failed: scripted receive failure); rebinding in 5 s");

  stop.request_stop();
  EXPECT_FALSE(h.cells.wake->wait(stop.get_token(), std::nullopt));  // a stop ends the wait
}

TEST(SinkSupervisor, DestroyingTheSupervisorEndsTheLoop) {
  auto cells = SinkCells{};
  {
    platform::TestClock clock;
    SinkSupervisor supervisor(
        cells, []() -> Result<std::unique_ptr<platform::UdpSocket>> { return std::make_unique<platform::FakeUdpSocket>(); },
        [](std::string_view) {}, clock);
    cells.sink_wanted->store(true);
    clock.advance_ms(kPeriodMs);
    supervisor.run_period();
    ASSERT_TRUE(cells.sink_live->load());
  }
  EXPECT_FALSE(cells.sink_live->load());
}

}  // namespace
}  // namespace tallowen::dns
