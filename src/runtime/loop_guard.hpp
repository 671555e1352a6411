// The guard around every background loop: an exception that escapes a loop's body is logged and, after a
// pause that grows with the failures in a row, the body runs again, so that no loop can end the process.
// Log target: tallowen::runtime.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string_view>

namespace tallowen::runtime {

inline constexpr std::chrono::seconds kLongestLoopPause{60};

// Waits for the pause unless the token stops first.
using LoopPause = std::function<void(std::chrono::seconds, std::stop_token)>;

// The pause after `failures` failures in a row (1 or more): 1 s, doubled with each further failure, at most 60 s.
std::chrono::seconds loop_pause(uint32_t failures);

// Runs the body until it returns or the token stops. A body that throws is logged at error level as
// "loop {name} failed: {what}; running it again in {n} s" and runs again after the pause. A body that ran for
// more than the longest pause before it threw counts as the first failure of a new run.
void run_guarded_loop(std::string_view name, const std::function<void(std::stop_token)>& body,
                      std::stop_token stop, const LoopPause& pause);

// The running program's pause: a wait that the token ends early.
void pause_unless_stopped(std::chrono::seconds pause, std::stop_token stop);

}  // namespace tallowen::runtime
