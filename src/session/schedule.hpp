// The weekly schedule's pure helpers: the blocks of a weekday, the override for today, the blocks due now and
// the targets of a block's blocklist. The runner that uses them keeps the state (the day's started blocks).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/schedule.hpp"

namespace tallowen::session {

using records::BlEntry;
using records::SchedEvt;

// What a block's blocklist blocks, and the blocklist's name.
struct BlocklistTargets {
  std::vector<std::string> executables;
  std::vector<std::string> sites;
  std::optional<std::string> name;
  bool operator==(const BlocklistTargets&) const = default;
};

// The blocks whose day equals the weekday (0 = Sunday), in list order.
std::vector<SchedEvt> events_for_weekday(std::span<const SchedEvt> events, uint32_t weekday);

// The stored `schedule_override` value as a block of today's weekday when it reads as an override dated
// exactly `today` ("%Y-%m-%d"); none otherwise (a read failure is not logged).
std::optional<SchedEvt> todays_override(const nlohmann::json& value, std::string_view today, uint32_t weekday);

// "{id}#{start}#{end}": what the runner remembers of a block it started today.
std::string block_key(const SchedEvt& event);

// The blocks with start × 60 <= seconds_since_midnight < end × 60 whose key is not in `started`, in the
// order given. The products saturate, so a start or end beyond any day never wraps into one.
std::vector<SchedEvt> due_schedule_events(std::span<const SchedEvt> events, uint32_t seconds_since_midnight,
                                          const std::unordered_set<std::string>& started);

// The first blocklist whose id equals `id`. No id: empty targets, silently; an id that names no blocklist:
// empty targets and a warning.
BlocklistTargets blocklist_targets(const std::optional<std::string>& id, std::span<const BlEntry> blocklists);

}  // namespace tallowen::session
