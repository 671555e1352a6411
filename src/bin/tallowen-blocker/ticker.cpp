#include "ticker.hpp"

#include <algorithm>

namespace tallowen::blocker {

namespace {

// Woken runs come at most this often: a user who keeps changing their orders cannot keep a pass running.
constexpr std::chrono::milliseconds kWokenRunGap{50};

}  // namespace

uint64_t PeriodCount::run_at(Clock::time_point at) {
  const uint64_t reached = at <= began_ ? 1 : static_cast<uint64_t>((at - began_) / period_) + 1;
  const uint64_t periods = reached > counted_ ? reached - counted_ : 0;
  counted_ = std::max(counted_, reached);
  return periods;
}

void run_every(std::stop_token stop, std::chrono::milliseconds period, tallowen::platform::WakeSignal& wake,
               const PeriodicWork& work) {
  // The wait only measures out the period; the work reads its own time from the injectable clock.
  using Steady = std::chrono::steady_clock;
  const std::stop_callback stop_wakes(stop, [&wake] { wake.notify(); });
  auto next = Steady::now();
  PeriodCount count(next, period);
  while (!stop.stop_requested()) {
    const auto started = Steady::now();
    // Counted at the time the run was due (its tick, or the wake), so that a late start changes nothing.
    const uint64_t may_wait = std::max<uint64_t>(work(count.run_at(next)), 1);
    next += period;
    auto now = Steady::now();
    if (next <= now) next += ((now - next) / period + 1) * period;
    const Steady::time_point wait_end = next + static_cast<int64_t>(may_wait - 1) * period;
    const bool woken =
        wake.wait_for(std::chrono::ceil<std::chrono::milliseconds>(std::max(wait_end - now, Steady::duration{0})));
    if (stop.stop_requested()) return;
    now = Steady::now();
    // Woken: the next run comes at once (at the earliest a gap after the last) and the phase starts again
    // there; else at the end of the wait.
    next = woken && now < wait_end ? std::max(now, started + kWokenRunGap) : wait_end;
    while (now < next && !stop.stop_requested()) {
      static_cast<void>(wake.wait_for(std::chrono::ceil<std::chrono::milliseconds>(next - now)));
      now = Steady::now();
    }
  }
}

}  // namespace tallowen::blocker
