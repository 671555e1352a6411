// The study-room protocol with the account service: the room reads through the room request channel, and the
// checks every returned room passes before anything stores or acts on it.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cloud/room_request.hpp"
#include "platform/result.hpp"
#include "records/rooms.hpp"
#include "rooms/runtime.hpp"
#include "runtime/events.hpp"
#include "store/database.hpp"

namespace tallowen::rooms {

using tallowen::Result;
using tallowen::Status;

inline constexpr int64_t kMaxRoomTimelineMs = 46'740'000;  // 779 minutes
inline constexpr uint32_t kMinRoomMinutes = 15;
inline constexpr uint32_t kMaxRoomMinutes = 779;

// What a study-room request needs of the application.
struct RoomServices {
  const store::Db& db;
  runtime::EventSink& events;
  const RoomRuntime& runtime;
};

// Sends one study-room request for the account (a GET without a body, else a POST); a GET may have a time limit.
cloud::RoomReply send_room_request(const RoomServices& services, std::string_view account_id, std::string_view path,
                                   const std::optional<nlohmann::json>& body,
                                   std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

// A POST that gives way to a leave: none when the runtime's interrupt fired while it was under way (the request
// is then dropped unfinished).
std::optional<cloud::RoomReply> race_room_request(const RoomServices& services, std::string_view account_id,
                                                  std::string_view path, const nlohmann::json& body);

// The reply's `room`, read and checked: object id, status word, duration, an own member, valid clocks.
Result<records::Room> parse_room_response(nlohmann::json reply);
// GET "/friend-focus/rooms/{id}", checked; an invalid id sends nothing.
Result<records::Room> fetch_room(const RoomServices& services, std::string_view account_id,
                                 std::string_view room_id);
// Waiting and not yet expired.
Status check_room_joinable(const records::Room& room);

}  // namespace tallowen::rooms
