// A loop that runs its work once at start and then once every period until a stop is requested. A run that
// overruns skips the ticks it missed and keeps the original phase; a stop ends the wait at once.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

namespace tallowen::blocker {

void run_every(std::stop_token stop, std::chrono::milliseconds period, const std::function<void()>& work);

}  // namespace tallowen::blocker
