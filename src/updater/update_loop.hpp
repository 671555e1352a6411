// The update loop and the manual check. The loop ticks first 60 + (epoch ms mod 240) s after start, then every
// 60 s (missed ticks dropped); it checks the feed every 15 minutes and whenever idleness begins, never while a
// focus session runs, and hands an available update to the install flow after 3 minutes without a session.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>

#include "runtime/app.hpp"
#include "session/session.hpp"
#include "updater/updater.hpp"

namespace tallowen::updater {

inline constexpr std::chrono::seconds kTickPeriod{60};
inline constexpr uint64_t kCheckIntervalMs = 900'000;
inline constexpr uint64_t kIdleBeforeInstallMs = 180'000;

// 60 + (now mod 240) seconds, in milliseconds.
uint64_t first_wait_ms(uint64_t now_ms);

// The check shared by the loop and the command: "checking", then "available", "idle" or "error".
void run_update_check(runtime::App& app, const Updater& updater);

// One tick at `now` (epoch ms).
void update_tick(runtime::App& app, const session::SessionState& sessions, const Updater& updater, uint64_t now);

// The loop: the first wait, then a tick every period, until the token stops.
void run_update_loop(runtime::App& app, session::SessionState sessions, Updater updater, std::stop_token stop);

// Commands (results: the status's JSON).
std::string update_status(const session::SessionState& sessions, const Updater& updater);
std::string check_for_updates(runtime::App& app, const session::SessionState& sessions, const Updater& updater);

}  // namespace tallowen::updater
