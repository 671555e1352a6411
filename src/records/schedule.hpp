// The weekly schedule blocks, the day's override and the blocklists as the schedule runner reads them from
// the stored values `schedules`, `schedule_override` and `blocklists`. Keys the web interface adds are ignored.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "records/json.hpp"

namespace tallowen::records {

using tallowen::Result;

// One weekly block: `day` 0 = Sunday; `start` and `end` in minutes of the local day.
struct SchedEvt {
  std::string id;
  uint32_t day = 0;
  uint32_t start = 0;
  uint32_t end = 0;
  std::optional<std::string> title;
  std::optional<std::string> bl;  // the `id` of the blocklist to block
  bool hard = false;
  std::optional<std::vector<std::string>> deviceIds;  // none: the stored invite targets; empty: nobody

  static constexpr std::string_view json_name = "SchedEvt";
  static constexpr auto json_fields() {
    return std::make_tuple(
        field("id", &SchedEvt::id, Presence::required), field("day", &SchedEvt::day, Presence::required),
        field("start", &SchedEvt::start, Presence::required), field("end", &SchedEvt::end, Presence::required),
        field("title", &SchedEvt::title, Presence::nullable_omittable),
        field("bl", &SchedEvt::bl, Presence::nullable_omittable), field("hard", &SchedEvt::hard, Presence::defaulted),
        field("deviceIds", &SchedEvt::deviceIds, Presence::nullable_omittable));
  }
};

// One block replacing every weekly block of the local date `date` ("%Y-%m-%d").
struct SchedOverride {
  std::string date;
  std::string id;
  uint32_t start = 0;
  uint32_t end = 0;
  std::optional<std::string> title;
  std::optional<std::string> bl;
  bool hard = false;
  std::optional<std::vector<std::string>> deviceIds;

  static constexpr std::string_view json_name = "SchedOverride";
  static constexpr auto json_fields() {
    return std::make_tuple(field("date", &SchedOverride::date, Presence::required),
                           field("id", &SchedOverride::id, Presence::required),
                           field("start", &SchedOverride::start, Presence::required),
                           field("end", &SchedOverride::end, Presence::required),
                           field("title", &SchedOverride::title, Presence::nullable_omittable),
                           field("bl", &SchedOverride::bl, Presence::nullable_omittable),
                           field("hard", &SchedOverride::hard, Presence::defaulted),
                           field("deviceIds", &SchedOverride::deviceIds, Presence::nullable_omittable));
  }
};

// One blocklist: the applications and sites a block selecting it blocks.
struct BlEntry {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::vector<std::string> appIds;
  std::vector<std::string> sites;

  static constexpr std::string_view json_name = "BlEntry";
  static constexpr auto json_fields() {
    return std::make_tuple(field("id", &BlEntry::id, Presence::nullable_omittable),
                           field("name", &BlEntry::name, Presence::nullable_omittable),
                           field("appIds", &BlEntry::appIds, Presence::defaulted),
                           field("sites", &BlEntry::sites, Presence::defaulted));
  }
};

// The value must be an array; one element that does not read fails the whole list.
Result<std::vector<SchedEvt>> schedule_events_from_value(const nlohmann::json& value);
Result<std::vector<BlEntry>> blocklists_from_value(const nlohmann::json& value);
Result<SchedOverride> sched_override_from_value(const nlohmann::json& value);

}  // namespace tallowen::records
