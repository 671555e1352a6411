// A loop that runs its work once at start and then once every period until a stop is requested. A run that
// overruns skips the ticks it missed and keeps the original phase; a stop ends the wait at once. A run may let
// the loop sleep several periods (nothing to do until then). A notification of `wake` (the orders changed) ends
// any wait: the next run comes at once (woken runs at most every 50 ms), and the phase starts again from it. The
// periods each run is given follow the clock: however often the loop is woken, they add up to its run time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>

#include "platform/wake_signal.hpp"

namespace tallowen::blocker {

// Given how many periods have passed since the last run (1 for the first; 0 for a run woken within the period
// of the last one), answers how many the loop may wait before the next (1: the next tick; more: until then,
// unless woken).
using PeriodicWork = std::function<uint64_t(uint64_t periods)>;

void run_every(std::stop_token stop, std::chrono::milliseconds period, tallowen::platform::WakeSignal& wake,
               const PeriodicWork& work);

// The periods of run time each run of a loop is given: the whole periods from the loop's start to the run's
// time, less those given before.
class PeriodCount {
 public:
  using Clock = std::chrono::steady_clock;
  PeriodCount(Clock::time_point began, Clock::duration period) : began_(began), period_(period) {}

  // The periods gone by at a run at `at` (the first run, at the start, is given 1).
  uint64_t run_at(Clock::time_point at);

 private:
  Clock::time_point began_;
  Clock::duration period_;
  uint64_t counted_ = 0;
};

}  // namespace tallowen::blocker
