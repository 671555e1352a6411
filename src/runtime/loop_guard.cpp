#include "runtime/loop_guard.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include "platform/clock.hpp"
#include "platform/log.hpp"

namespace tallowen::runtime {

namespace {

constexpr std::string_view kTarget = "tallowen::runtime";

int64_t monotonic_ms() { return tallowen::platform::clock().monotonic_ns() / 1'000'000; }

// Runs the body once; the text of what escaped it, or none when it returned.
std::optional<std::string> run_once(const std::function<void(std::stop_token)>& body, std::stop_token stop) {
  try {
    body(std::move(stop));
    return std::nullopt;
  } catch (const std::exception& error) {
    return std::string(error.what());
  } catch (...) {
    return std::string("unknown error");
  }
}

}  // namespace

std::chrono::seconds loop_pause(uint32_t failures) {
  const uint32_t doublings = std::min<uint32_t>(failures > 0 ? failures - 1 : 0, 6);
  return std::min(std::chrono::seconds(1u << doublings), kLongestLoopPause);
}

void run_guarded_loop(std::string_view name, const std::function<void(std::stop_token)>& body,
                      std::stop_token stop, const LoopPause& pause) {
  uint32_t failures = 0;
  while (!stop.stop_requested()) {
    const int64_t started = monotonic_ms();
    const std::optional<std::string> failure = run_once(body, stop);
    if (!failure) return;
    const bool ran_long = monotonic_ms() - started > std::chrono::milliseconds(kLongestLoopPause).count();
    failures = ran_long ? 1 : failures + 1;
    const std::chrono::seconds wait = loop_pause(failures);
    tallowen::platform::log_error(kTarget, "loop {} failed: {}; running it again in {} s", name, *failure,
                                  wait.count());
    pause(wait, stop);
  }
}

void pause_unless_stopped(std::chrono::seconds pause, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  woken.wait_for(lock, stop, pause, [] { return false; });
}

}  // namespace tallowen::runtime
