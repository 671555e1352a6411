#include "session/schedule.hpp"

#include <limits>

#include <fmt/format.h>

#include "platform/log.hpp"

namespace tallowen::session {

namespace {

constexpr std::string_view kTarget = "tallowen::session";

uint32_t minutes_to_seconds(uint32_t minutes) {
  constexpr uint32_t most = std::numeric_limits<uint32_t>::max();
  return minutes > most / 60 ? most : minutes * 60;
}

}  // namespace

std::vector<SchedEvt> events_for_weekday(std::span<const SchedEvt> events, uint32_t weekday) {
  std::vector<SchedEvt> found;
  for (const SchedEvt& event : events) {
    if (event.day == weekday) found.push_back(event);
  }
  return found;
}

std::optional<SchedEvt> todays_override(const nlohmann::json& value, std::string_view today, uint32_t weekday) {
  auto read = records::sched_override_from_value(value);
  if (!read || read->date != today) return std::nullopt;
  return SchedEvt{.id = std::move(read->id),
                  .day = weekday,
                  .start = read->start,
                  .end = read->end,
                  .title = std::move(read->title),
                  .bl = std::move(read->bl),
                  .hard = read->hard,
                  .deviceIds = std::move(read->deviceIds)};
}

std::string block_key(const SchedEvt& event) { return fmt::format("{}#{}#{}", event.id, event.start, event.end); }

std::vector<SchedEvt> due_schedule_events(std::span<const SchedEvt> events, uint32_t seconds_since_midnight,
                                          const std::unordered_set<std::string>& started) {
  std::vector<SchedEvt> due;
  for (const SchedEvt& event : events) {
    const bool in_window = minutes_to_seconds(event.start) <= seconds_since_midnight &&
                           seconds_since_midnight < minutes_to_seconds(event.end);
    if (in_window && !started.contains(block_key(event))) due.push_back(event);
  }
  return due;
}

BlocklistTargets blocklist_targets(const std::optional<std::string>& id, std::span<const BlEntry> blocklists) {
  if (!id) return {};
  for (const BlEntry& entry : blocklists) {
    if (entry.id && *entry.id == *id) return BlocklistTargets{entry.appIds, entry.sites, entry.name};
  }
  tallowen::platform::log_warn(kTarget, "schedule: blocklist '{}' not found — starting with no targets", *id);
  return {};
}

}  // namespace tallowen::session
