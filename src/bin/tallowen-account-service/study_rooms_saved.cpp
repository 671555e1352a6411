// The study rooms' part of the service's saved data.
#include <string>

#include <fmt/format.h>

#include "bin/tallowen-account-service/study_rooms.hpp"
#include "platform/clock.hpp"

namespace tallowen::account_service {

namespace {

// A room stays saved until a day after its invitation expired (a room that never started) or its timer ended.
constexpr int64_t kKeptAfterEndMs = int64_t{24} * 3600 * 1000;

nlohmann::json optional_value(const auto& value) { return value ? nlohmann::json(*value) : nlohmann::json(); }

template <class T>
std::optional<T> read_optional(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  return value.get<T>();
}

}  // namespace

nlohmann::json StudyRooms::saved() const {
  const int64_t now = tallowen::platform::clock().wall_ms();
  std::lock_guard lock(mutex_);
  nlohmann::json rooms = nlohmann::json::array();
  for (const auto& [id, room] : rooms_) {
    if (now >= room.ends_at_ms.value_or(room.expires_at_ms) + kKeptAfterEndMs) continue;
    nlohmann::json members = nlohmann::json::array();
    for (const Member& member : room.members) {
      members.push_back({{"id", member.id},
                         {"user_id", member.user_id},
                         {"display_name", member.display_name},
                         {"ready", member.ready},
                         {"host", member.host}});
    }
    nlohmann::json departed = nlohmann::json::array();
    for (const auto& [member_id, user_id] : room.departed) departed.push_back({member_id, user_id});
    nlohmann::json events = nlohmann::json::array();
    for (const Event& event : room.events) {
      events.push_back({{"id", event.id},
                        {"kind", event.kind},
                        {"actor_display_name", event.actor_display_name},
                        {"created_at_ms", event.created_at_ms},
                        {"reporter_user_id", event.reporter_user_id},
                        {"reporter_event_id", event.reporter_event_id}});
    }
    rooms.push_back({{"id", room.id},
                     {"code", room.code},
                     {"name", optional_value(room.name)},
                     {"duration_minutes", room.duration_minutes},
                     {"hard_lock", room.hard_lock},
                     {"status", room.status},
                     {"expires_at_ms", room.expires_at_ms},
                     {"starts_at_ms", optional_value(room.starts_at_ms)},
                     {"ends_at_ms", optional_value(room.ends_at_ms)},
                     {"members", std::move(members)},
                     {"departed", std::move(departed)},
                     {"events", std::move(events)}});
  }
  return {{"rooms", std::move(rooms)}};
}

StudyRooms::Room StudyRooms::saved_room(const nlohmann::json& entry) {
  Room room;
  room.id = entry.at("id").get<std::string>();
  room.code = entry.at("code").get<std::string>();
  room.name = read_optional<std::string>(entry.at("name"));
  room.duration_minutes = entry.at("duration_minutes").get<uint32_t>();
  room.hard_lock = entry.at("hard_lock").get<bool>();
  room.status = entry.at("status").get<std::string>();
  room.expires_at_ms = entry.at("expires_at_ms").get<int64_t>();
  room.starts_at_ms = read_optional<int64_t>(entry.at("starts_at_ms"));
  room.ends_at_ms = read_optional<int64_t>(entry.at("ends_at_ms"));
  for (const nlohmann::json& member : entry.at("members")) {
    room.members.push_back({member.at("id").get<std::string>(), member.at("user_id").get<std::string>(),
                            member.at("display_name").get<std::string>(), member.at("ready").get<bool>(),
                            member.at("host").get<bool>()});
  }
  for (const nlohmann::json& departure : entry.at("departed")) {
    room.departed.emplace_back(departure.at(0).get<std::string>(), departure.at(1).get<std::string>());
  }
  for (const nlohmann::json& event : entry.at("events")) {
    room.events.push_back({event.at("id").get<std::string>(), event.at("kind").get<std::string>(),
                           event.at("actor_display_name").get<std::string>(), event.at("created_at_ms").get<int64_t>(),
                           event.at("reporter_user_id").get<std::string>(),
                           event.at("reporter_event_id").get<std::string>()});
  }
  return room;
}

bool StudyRooms::reads_as_saved_room(const nlohmann::json& entry) {
  try {
    return !saved_room(entry).id.empty();
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

std::vector<std::string> StudyRooms::restore(const nlohmann::json& saved) {
  std::lock_guard lock(mutex_);
  rooms_.clear();
  std::vector<std::string> skipped;
  if (!saved.is_object() || !saved.contains("rooms") || !saved.at("rooms").is_array()) return skipped;
  std::size_t index = 0;
  for (const nlohmann::json& entry : saved.at("rooms")) {
    const std::size_t at = index++;
    try {
      Room room = saved_room(entry);
      if (room.id.empty() || rooms_.contains(room.id) || by_code(room.code) != nullptr) {
        skipped.push_back(fmt::format("study room {}: no id, or an id or code already taken", at));
        continue;
      }
      rooms_.emplace(room.id, std::move(room));
    } catch (const nlohmann::json::exception& error) {
      skipped.push_back(fmt::format("study room {}: {}", at, error.what()));
    }
  }
  return skipped;
}

}  // namespace tallowen::account_service
