#include "updater/update_state.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "platform/clock.hpp"
#include "tallowen/config.hpp"
#include "updater/marker.hpp"

namespace tallowen::updater {

std::string_view stage_word(UpdateStage stage) {
  switch (stage) {
    case UpdateStage::idle: return "idle";
    case UpdateStage::checking: return "checking";
    case UpdateStage::available: return "available";
    case UpdateStage::downloading: return "downloading";
    case UpdateStage::installing: return "installing";
    case UpdateStage::error: return "error";
    case UpdateStage::not_set_up: return "not_set_up";
  }
  return "idle";
}

UpdateHandle new_update_state() { return std::make_shared<UpdateState>(); }

std::string update_status_to_json(const UpdateStatus& status) {
  nlohmann::ordered_json json;
  json["current"] = status.current;
  json["stage"] = status.stage;
  json["available"] = status.available ? nlohmann::ordered_json(*status.available) : nlohmann::ordered_json();
  json["error"] = status.error ? nlohmann::ordered_json(*status.error) : nlohmann::ordered_json();
  json["blocked_by_session"] = status.blocked_by_session;
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string current_version() { return tallowen::config::kVersion; }

UpdateStatus update_status_snapshot(const UpdateState& state, bool blocked_by_session) {
  const UpdateFields fields = state.copy();
  return UpdateStatus{current_version(), std::string(stage_word(fields.stage)), fields.available, fields.error,
                      blocked_by_session};
}

void emit_update_event(runtime::App& app, const UpdateState& state, bool blocked_by_session) {
  const std::string text = update_status_to_json(update_status_snapshot(state, blocked_by_session));
  try {
    app.shell().emit(kUpdateEvent, nlohmann::json::parse(text));
  } catch (...) {
    // The front end reads the state again with its next update_status.
  }
}

uint64_t failure_backoff_ms(uint64_t failures) {
  const uint64_t shift = std::min<uint64_t>(failures, 20);
  return std::min<uint64_t>(uint64_t{60'000} << shift, 43'200'000);
}

void fail_update(runtime::App& app, UpdateState& state, std::string_view message) {
  const uint64_t failures = record_update_failure(app, message);
  const uint64_t now = tallowen::platform::clock().now_ms();
  state.change([&](UpdateFields& fields) {
    fields.stage = UpdateStage::error;
    fields.error = std::string(message);
    fields.not_before_ms = now + failure_backoff_ms(failures);
  });
  emit_update_event(app, state, false);
}

void defer_update(runtime::App& app, UpdateState& state) {
  state.change([](UpdateFields& fields) {
    fields.stage = UpdateStage::available;
    fields.error.reset();
    fields.idle_since_ms = 0;
    fields.installing = false;
  });
  emit_update_event(app, state, true);
}

}  // namespace tallowen::updater
