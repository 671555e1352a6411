// Where the updater stands (`UpdateState`, in memory only), the status the web front end receives
// (`UpdateStatus`, the result of `update_status` and `check_for_updates` and the payload of "update-event"),
// and the small reports of progress: snapshot, event, failure with its back-off, deferral.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/app.hpp"

namespace tallowen::updater {

inline constexpr std::string_view kUpdateEvent = "update-event";
inline constexpr std::string_view kLogTarget = "tallowen::updater";

// `not_set_up`: a build without an update key, which never checks (not a failure).
enum class UpdateStage { idle, checking, available, downloading, installing, error, not_set_up };
std::string_view stage_word(UpdateStage stage);

struct UpdateFields {
  std::optional<std::string> available;
  std::optional<std::string> error;
  UpdateStage stage = UpdateStage::idle;
  uint64_t last_check_ms = 0;
  uint64_t idle_since_ms = 0;
  uint64_t not_before_ms = 0;
  bool installing = false;
};

// The record behind its lock; every operation holds the lock only for a few field reads or writes.
struct UpdateState {
  mutable std::mutex mutex;
  UpdateFields fields;

  UpdateFields copy() const {
    std::lock_guard lock(mutex);
    return fields;
  }
  template <class Change>
  void change(Change&& apply) {
    std::lock_guard lock(mutex);
    apply(fields);
  }
};

using UpdateHandle = std::shared_ptr<UpdateState>;

struct UpdateStatus {
  std::string current;
  std::string stage;
  std::optional<std::string> available;
  std::optional<std::string> error;
  bool blocked_by_session = false;
};

UpdateHandle new_update_state();

// Compact JSON with the keys "current", "stage", "available", "error", "blocked_by_session" in that order;
// absent texts are null.
std::string update_status_to_json(const UpdateStatus& status);

// The application's own version (the compiled-in one).
std::string current_version();

UpdateStatus update_status_snapshot(const UpdateState& state, bool blocked_by_session);
// Emits "update-event" with the snapshot; a failure to emit is dropped.
void emit_update_event(runtime::App& app, const UpdateState& state, bool blocked_by_session);

// The pause after the n-th consecutive failure: 60,000 ms shifted left by min(n, 20), at most 12 hours.
uint64_t failure_backoff_ms(uint64_t failures);

// Counts the failure in the update marker, shows it as stage "error" and starts the back-off.
void fail_update(runtime::App& app, UpdateState& state, std::string_view message);
// Puts a waiting update back to "available" (idleness has to be seen anew) and emits with blocked true.
void defer_update(runtime::App& app, UpdateState& state);

}  // namespace tallowen::updater
