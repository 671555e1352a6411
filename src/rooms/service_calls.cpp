#include "rooms/service_calls.hpp"

#include "rooms/room_clock.hpp"

namespace tallowen::rooms {

cloud::RoomReply send_room_request(const RoomServices& services, std::string_view account_id, std::string_view path,
                                   const std::optional<nlohmann::json>& body,
                                   std::optional<std::chrono::milliseconds> time_limit) {
  return cloud::room_request(services.db, services.events, services.runtime.interrupt(), account_id, path, body,
                             time_limit);
}

std::optional<cloud::RoomReply> race_room_request(const RoomServices& services, std::string_view account_id,
                                                  std::string_view path, const nlohmann::json& body) {
  // The work may outlive this call: it holds its own handles to the store and the runtime.
  auto raced = cloud::race_interrupt<cloud::RoomReply>(
      services.runtime.interrupt(),
      [db = services.db, runtime = services.runtime, &events = services.events, account = std::string(account_id),
       path = std::string(path), body] {
        return cloud::room_request(db, events, runtime.interrupt(), account, path, body);
      });
  if (!raced) return std::nullopt;
  return std::move(*raced);
}

Result<records::Room> parse_room_response(nlohmann::json reply) {
  nlohmann::json member = nullptr;
  if (reply.is_object()) {
    const auto found = reply.find("room");
    if (found != reply.end()) member = std::move(*found);
  }
  auto room = records::room_from_value(member);
  if (!room) return tallowen::fail("The room response could not be read. Update Tallowen and try again.");

  const bool known_status = room->status == "waiting" || room->status == "active" || room->status == "ended";
  bool has_me = false;
  for (const auto& m : room->members) has_me = has_me || m.isMe;
  if (!is_hex_object_id(room->id) || !known_status || room->durationMinutes < kMinRoomMinutes ||
      room->durationMinutes > kMaxRoomMinutes || !has_me)
    return tallowen::fail("This room is incompatible with this version of Tallowen.");

  if (auto expires = parse_room_clock(room->expiresAt); !expires) return tallowen::fail(std::move(expires.error()));
  if (room->status != "active") return room;

  const auto starts = parse_room_clock(room->startsAt.value_or(""));
  if (!starts) return tallowen::fail(starts.error());
  const auto ends = parse_room_clock(room->endsAt.value_or(""));
  if (!ends) return tallowen::fail(ends.error());
  if (*starts >= *ends || *ends - *starts > kMaxRoomTimelineMs) return tallowen::fail("Invalid shared session duration.");
  return room;
}

Result<records::Room> fetch_room(const RoomServices& services, std::string_view account_id,
                                 std::string_view room_id) {
  if (!is_hex_object_id(room_id)) return tallowen::fail("Invalid room identifier.");
  auto reply =
      send_room_request(services, account_id, "/friend-focus/rooms/" + std::string(room_id), std::nullopt);
  if (!reply) return tallowen::fail(std::move(reply.error().message));
  return parse_room_response(std::move(*reply));
}

Status check_room_joinable(const records::Room& room) {
  if (room.status != "waiting") return tallowen::fail("This room has already started or ended.");
  const auto expires = parse_room_clock(room.expiresAt);
  if (!expires) return tallowen::fail(expires.error());
  if (static_cast<int64_t>(room_now_ms()) >= *expires) return tallowen::fail("This invitation has expired.");
  return {};
}

}  // namespace tallowen::rooms
