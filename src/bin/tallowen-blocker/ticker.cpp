#include "ticker.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace tallowen::blocker {

void run_every(std::stop_token stop, std::chrono::milliseconds period, tallowen::platform::WakeSignal& wake,
               const PeriodicWork& work) {
  // The wait only measures out the period; the work reads its own time from the injectable clock.
  using Steady = std::chrono::steady_clock;
  std::mutex mutex;
  std::condition_variable_any woken;
  const std::stop_callback stop_wakes(stop, [&wake] { wake.notify(); });
  auto next = Steady::now();
  uint64_t periods = 1;
  while (!stop.stop_requested()) {
    const auto ran = next;
    const uint64_t may_wait = std::max<uint64_t>(work(periods), 1);
    next += period;
    auto now = Steady::now();
    if (next <= now) next += ((now - next) / period + 1) * period;
    if (may_wait > 1) {
      const Steady::time_point idle_end = next + static_cast<int64_t>(may_wait - 1) * period;
      const bool woken_early =
          wake.wait_for(std::chrono::ceil<std::chrono::milliseconds>(std::max(idle_end - now, Steady::duration{0})));
      if (stop.stop_requested()) return;
      now = Steady::now();
      // Woken: the next tick of the phase; else the end of the idle time.
      if (!woken_early || now >= idle_end) next = idle_end;
      else if (now >= next) next += ((now - next) / period + 1) * period;
    }
    std::unique_lock lock(mutex);
    woken.wait_until(lock, stop, next, [] { return false; });
    periods = static_cast<uint64_t>((next - ran) / period);
  }
}

}  // namespace tallowen::blocker
