// The update marker: the one update record that outlives the process (key "update_state" of the local
// store). It tells the next start whether a handed-over installer replaced this version, and counts failed
// attempts across restarts for the back-off.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/app.hpp"

namespace tallowen::updater {

inline constexpr std::string_view kMarkerKey = "update_state";
// An "installing" marker whose version did not take is judged failed after ten minutes.
inline constexpr uint64_t kInstallVerdictMs = 600'000;

// The stored value; a missing or unreadable one (or no database) reads as an empty array.
nlohmann::json load_update_marker(runtime::App& app);
// Writes the value whole; a failure is logged ("update marker save failed: {}").
void save_update_marker(runtime::App& app, const nlohmann::json& value);

// The marker's unsigned count or time under `key`, when it is a non-negative whole JSON number.
std::optional<uint64_t> marker_count(const nlohmann::json& marker, std::string_view key);

// Stores {stage "failed", fails n, last_fail_ms now} and answers n (the previous count plus one, or 1).
uint64_t record_update_failure(runtime::App& app, std::string_view message);

// The start-up check: confirms a finished update ("done", notification) or judges a stale one failed. Answers
// whether the main window should show (only after a relaunch with "--updated"), or none for the ordinary rule.
// `running_version` is the compiled-in version unless a test names another.
std::optional<bool> check_previous_update(runtime::App& app, std::string_view running_version);
std::optional<bool> check_previous_update(runtime::App& app);

}  // namespace tallowen::updater
