#include "ticker.hpp"

#include <condition_variable>
#include <mutex>

namespace tallowen::blocker {

void run_every(std::stop_token stop, std::chrono::milliseconds period, const std::function<void()>& work) {
  // The wait only measures out the period; the work reads its own time from the injectable clock.
  using Steady = std::chrono::steady_clock;
  std::mutex mutex;
  std::condition_variable_any woken;
  auto next = Steady::now();
  while (!stop.stop_requested()) {
    work();
    next += period;
    const auto now = Steady::now();
    if (next <= now) next += ((now - next) / period + 1) * period;
    std::unique_lock lock(mutex);
    woken.wait_until(lock, stop, next, [] { return false; });
  }
}

}  // namespace tallowen::blocker
