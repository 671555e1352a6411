#include "records/schedule.hpp"

namespace tallowen::records {

Result<std::vector<SchedEvt>> schedule_events_from_value(const nlohmann::json& value) {
  return records::read_value<std::vector<SchedEvt>>(value);
}

Result<std::vector<BlEntry>> blocklists_from_value(const nlohmann::json& value) {
  return records::read_value<std::vector<BlEntry>>(value);
}

Result<SchedOverride> sched_override_from_value(const nlohmann::json& value) {
  return records::read_value<SchedOverride>(value);
}

}  // namespace tallowen::records
