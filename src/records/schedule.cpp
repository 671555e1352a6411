#include "records/schedule.hpp"

namespace app_lib::records {

Result<std::vector<SchedEvt>> schedule_events_from_value(const nlohmann::json& value) {
  return json::read_value<std::vector<SchedEvt>>(value);
}

Result<std::vector<BlEntry>> blocklists_from_value(const nlohmann::json& value) {
  return json::read_value<std::vector<BlEntry>>(value);
}

Result<SchedOverride> sched_override_from_value(const nlohmann::json& value) {
  return json::read_value<SchedOverride>(value);
}

}  // namespace app_lib::records
