// The tick's loop and the watcher's pause: a change ends any wait and the next run comes at once, counting the
// periods that went by; a stop ends an idle sleep at once; the watcher pauses between wake-ups only under a
// sustained burst of notices, by a growing, capped amount.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "bin/tallowen-blocker/exec_watcher.hpp"
#include "bin/tallowen-blocker/ticker.hpp"
#include "platform/wake_signal.hpp"

namespace tallowen::blocker {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Waits up to 10 s for the condition.
bool within_10_s(const std::function<bool()>& condition) {
  const auto give_up = Steady::now() + 10s;
  while (!condition()) {
    if (Steady::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(Ticker, AWakeEndsAnIdleSleepAndTheNextRunCountsThePeriodsGoneBy) {
  tallowen::platform::WakeSignal wake;
  std::atomic<int> runs{0};
  std::atomic<uint64_t> second_periods{0};
  std::atomic<bool> woken{false};
  std::jthread loop([&](std::stop_token stop) {
    run_every(stop, 20ms, wake, [&](uint64_t periods) -> uint64_t {
      if (++runs == 2) second_periods = periods;
      return runs == 1 ? 100'000 : 1;  // the first run may sleep for half an hour
    });
  });
  ASSERT_TRUE(within_10_s([&] { return runs.load() == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(runs.load(), 1);  // asleep
  const auto notified = Steady::now();
  wake.notify();
  ASSERT_TRUE(within_10_s([&] { return runs.load() >= 2; }));
  // At least the 100 ms slept went by: five periods or more, counted in the second run.
  EXPECT_GE(second_periods.load(), 5u);
  EXPECT_LT(Steady::now() - notified, 10s);
  // Back to one run a period.
  const int before = runs.load();
  EXPECT_TRUE(within_10_s([&] { return runs.load() >= before + 3; }));
}

// A change of the orders is acted on at once, not at the next tick of the phase (an hour away here).
TEST(Ticker, AWakeDuringAnOrdinaryPeriodRunsTheWorkAtOnce) {
  tallowen::platform::WakeSignal wake;
  std::atomic<int> runs{0};
  std::jthread loop([&](std::stop_token stop) {
    run_every(stop, 1h, wake, [&](uint64_t) -> uint64_t {
      ++runs;
      return 1;
    });
  });
  ASSERT_TRUE(within_10_s([&] { return runs.load() == 1; }));
  wake.notify();
  EXPECT_TRUE(within_10_s([&] { return runs.load() == 2; }));
}

// A sender changing its orders without pause wakes the loop without pause: the woken runs stay spaced out. Counted
// against the time the whole storm took, so that a slow machine only loosens the bound.
TEST(Ticker, AStormOfWakesRunsTheWorkAtMostEveryFiftyMilliseconds) {
  tallowen::platform::WakeSignal wake;
  std::atomic<std::size_t> runs{0};
  const auto began = Steady::now();
  std::jthread loop([&](std::stop_token stop) {
    run_every(stop, 1h, wake, [&](uint64_t) -> uint64_t {
      ++runs;
      return 1;
    });
  });
  ASSERT_TRUE(within_10_s([&] { return runs.load() == 1; }));
  while (runs.load() < 4) wake.notify();
  loop.request_stop();
  loop.join();
  const auto lasted = Steady::now() - began;
  EXPECT_LE(runs.load(), static_cast<std::size_t>(lasted / 50ms) + 1) << std::chrono::duration<double, std::milli>(lasted).count() << " ms";
}

TEST(Ticker, AStopEndsAnIdleSleepAtOnce) {
  tallowen::platform::WakeSignal wake;
  std::atomic<int> runs{0};
  std::jthread loop([&](std::stop_token stop) {
    run_every(stop, 1s, wake, [&](uint64_t) -> uint64_t {
      ++runs;
      return 3'600;
    });
  });
  ASSERT_TRUE(within_10_s([&] { return runs.load() == 1; }));
  const auto asked = Steady::now();
  loop.request_stop();
  loop.join();
  EXPECT_LT(Steady::now() - asked, 10s);
  EXPECT_EQ(runs.load(), 1);
}

// Time simulated: a loop woken 0, 5 or 20 times a second besides its ticks gives its runs, in all, the seconds it
// has run, never more; a woken run within the second of the one before is given none.
TEST(PeriodCount, TheRunsOfAStreamOfWakesAddUpToTheRunTime) {
  for (const int wakes : {0, 5, 20}) {
    SCOPED_TRACE(testing::Message() << wakes << " wakes a second");
    const PeriodCount::Clock::time_point began{};
    PeriodCount count(began, 1s);
    uint64_t periods = 0;
    for (int second = 0; second < 5; ++second) {
      for (int run = 0; run <= wakes; ++run) {
        periods += count.run_at(began + std::chrono::seconds(second) + run * 1000ms / (wakes + 1));
        EXPECT_EQ(periods, static_cast<uint64_t>(second) + 1) << "run " << run << " of second " << second;
      }
    }
  }
}

TEST(PeriodCount, PeriodsSkippedOrSleptThroughAreGivenToTheNextRun) {
  const struct {
    std::chrono::milliseconds at;  // after the start
    uint64_t periods;
  } runs[] = {{0ms, 1},    {1'000ms, 1}, {3'000ms, 2},  {3'500ms, 0},  {3'999ms, 0},
              {4'000ms, 1}, {4'020ms, 0}, {5'980ms, 1}, {6'990ms, 1}, {60'000ms, 54}};
  const PeriodCount::Clock::time_point began{};
  PeriodCount count(began, 1s);
  for (const auto& run : runs) EXPECT_EQ(count.run_at(began + run.at), run.periods) << run.at.count() << " ms";
}

TEST(GatherPause, OnlyASustainedBurstPausesTheWatcherAndThePauseIsCapped) {
  struct Case {
    std::vector<std::size_t> wakes;          // notices found by each wake-up in turn
    std::chrono::microseconds last_pause;    // the pause after the last one
  };
  const std::vector<Case> cases = {
      {{1, 1, 1, 1}, 0us},
      {{5}, 0us},
      {{5, 5}, 0us},
      {{5, 5, 5}, kFirstGatherPause},
      {{5, 5, 5, 5}, 2 * kFirstGatherPause},
      {{5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5}, kMaxGatherPause},
      {{5, 5, 5, 5, 5, 1}, 0us},          // one start alone: no pause at once
      {{5, 5, 5, 5, 1, 5, 5}, 0us},       // and the burst must be sustained again
      {{5, 5, 5, 5, 1, 5, 5, 5}, kFirstGatherPause},
      {{5, 5, 0, 5}, 0us},                // a wake-up with nothing breaks the run too
  };
  for (const Case& c : cases) {
    GatherPause pause;
    std::chrono::microseconds last{0};
    for (const std::size_t starts : c.wakes) last = pause.after_wake(starts);
    EXPECT_EQ(last, c.last_pause) << "after " << c.wakes.size() << " wake-ups";
  }
  EXPECT_LE(kMaxGatherPause, 2ms);
}

}  // namespace
}  // namespace tallowen::blocker
