#include "updater/marker.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "runtime/notify.hpp"
#include "store/database.hpp"
#include "store/kv.hpp"
#include "updater/update_state.hpp"

namespace tallowen::updater {

nlohmann::json load_update_marker(runtime::App& app) {
  const store::Db* store = app.state<store::Db>();
  if (store == nullptr) return nlohmann::json::array();
  const store::DbLock lock = store::lock_db(*store);
  return store::kv_get_json(lock.connection(), kMarkerKey);
}

void save_update_marker(runtime::App& app, const nlohmann::json& value) {
  const store::Db* store = app.state<store::Db>();
  if (store == nullptr) {
    tallowen::platform::log_warn(kLogTarget, "update marker save failed: {}", runtime::state_not_managed(store::kDbStateName));
    return;
  }
  const store::DbLock lock = store::lock_db(*store);
  if (auto saved = store::kv_set_json(lock.connection(), kMarkerKey, value); !saved)
    tallowen::platform::log_warn(kLogTarget, "update marker save failed: {}", saved.error());
}

std::optional<uint64_t> marker_count(const nlohmann::json& marker, std::string_view key) {
  if (!marker.is_object()) return std::nullopt;
  const auto found = marker.find(std::string(key));
  if (found == marker.end() || !found->is_number_unsigned()) return std::nullopt;
  return found->get<uint64_t>();
}

namespace {

std::optional<std::string> marker_text(const nlohmann::json& marker, std::string_view key) {
  if (!marker.is_object()) return std::nullopt;
  const auto found = marker.find(std::string(key));
  if (found == marker.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

uint64_t record_update_failure(runtime::App& app, std::string_view message) {
  const nlohmann::json marker = load_update_marker(app);
  const auto previous = marker_count(marker, "fails");
  const uint64_t failures = previous && *previous < UINT64_MAX ? *previous + 1 : 1;
  tallowen::platform::log_warn(kLogTarget, "update attempt failed ({}); failure #{}", message, failures);
  save_update_marker(app, nlohmann::json{{"stage", "failed"},
                                         {"fails", failures},
                                         {"last_fail_ms", tallowen::platform::clock().now_ms()}});
  return failures;
}

std::optional<bool> check_previous_update(runtime::App& app) { return check_previous_update(app, current_version()); }

std::optional<bool> check_previous_update(runtime::App& app, std::string_view running_version) {
  const nlohmann::json marker = load_update_marker(app);
  if (marker_text(marker, "stage") != "installing") return std::nullopt;
  const std::string target = marker_text(marker, "to").value_or("");
  const std::string current(running_version);
  const bool relaunched = std::ranges::find(app.arguments(), std::string("--updated")) != app.arguments().end();

  if (!target.empty() && target == current) {
    tallowen::platform::log_info(kLogTarget, "update to {} completed", current);
    std::optional<bool> visible;
    if (marker.is_object() && marker.contains("was_visible") && marker["was_visible"].is_boolean())
      visible = marker["was_visible"].get<bool>();
    save_update_marker(app, nlohmann::json{{"stage", "done"}, {"fails", 0}});
    const runtime::NoticeText updated = runtime::updated_notice(runtime::interface_language(app), current);
    runtime::notify_update(app, updated.title, updated.body);
    return relaunched ? visible : std::nullopt;
  }

  const uint64_t now = tallowen::platform::clock().now_ms();
  const uint64_t at = marker_count(marker, "at_ms").value_or(0);
  const uint64_t age = at > now ? 0 : now - at;
  if (age >= kInstallVerdictMs) {
    record_update_failure(app, "installer did not change the app version");
  } else {
    tallowen::platform::log_info(kLogTarget, "update marker present and recent; leaving it alone");
  }
  return std::nullopt;
}

}  // namespace tallowen::updater
