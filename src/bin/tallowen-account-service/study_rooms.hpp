// The local account service's study rooms, held in memory: a signed-in account creates a room (an
// eight-character invitation code, valid for a while), others preview it by its code and join it, up to four
// members; members get ready, the host starts the shared timer, members report blocked attempts that the others
// read as events, and members leave. Every operation answers as the service would over HTTP; the time comes
// from the injectable clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bin/tallowen-account-service/accounts.hpp"

namespace tallowen::account_service {

// The account a request speaks for.
struct RoomCaller {
  std::string user_id;
  std::string display_name;
};

class StudyRooms {
 public:
  static constexpr std::size_t kCapacity = 4;
  static constexpr std::chrono::minutes kInvitationLifetime{60};

  // POST /friend-focus/rooms
  Reply create(const RoomCaller& caller, const nlohmann::json& body);
  // POST /friend-focus/join
  Reply join(const RoomCaller& caller, const nlohmann::json& body);
  // GET /friend-focus/invitations/{code}
  Reply preview(std::string_view code);
  // GET /friend-focus/rooms/{id}, for its members only
  Reply get(const RoomCaller& caller, std::string_view room_id);
  // POST /friend-focus/rooms/{id}/ready {"ready": boolean}, while the room waits
  Reply ready(const RoomCaller& caller, std::string_view room_id, const nlohmann::json& body);
  // POST /friend-focus/rooms/{id}/start {}: the host, 2 to 4 members, all ready
  Reply start(const RoomCaller& caller, std::string_view room_id);
  // POST /friend-focus/rooms/{id}/attempts {"kind", "eventId"}: one blocked attempt of a running room, once
  Reply report_attempt(const RoomCaller& caller, std::string_view room_id, const nlohmann::json& body);
  // GET /friend-focus/rooms/{id}/events[?after=cursor]: up to 100 events after the cursor
  Reply events(const RoomCaller& caller, std::string_view room_id, const std::optional<std::string>& after);
  // POST /friend-focus/rooms/{id}/leave/v2 {"expectedMemberId"}: the acknowledgement of exactly that departure
  Reply leave(const RoomCaller& caller, std::string_view room_id, const nlohmann::json& body);

  static constexpr std::size_t kEventsPerPage = 100;

  // What a restart keeps: the rooms that are waiting, running or ended less than a day ago. restore() replaces
  // every room with what saved() gave; an entry it cannot read is left out, and described in the answer
  // (study_rooms_saved.cpp).
  nlohmann::json saved() const;
  std::vector<std::string> restore(const nlohmann::json& saved);
  // Whether an entry of the saved rooms reads as restore() reads it.
  static bool reads_as_saved_room(const nlohmann::json& entry);

 private:
  struct Member {
    std::string id;  // the membership id, 24 hexadecimal digits
    std::string user_id;
    std::string display_name;
    bool ready = false;
    bool host = false;
  };
  struct Event {
    std::string id;
    std::string kind;  // "app" or "website"
    std::string actor_display_name;
    int64_t created_at_ms = 0;
    std::string reporter_user_id;
    std::string reporter_event_id;  // the reporter's own id, so a retried report is kept once
  };
  struct Room {
    std::string id;
    std::string code;
    std::optional<std::string> name;
    uint32_t duration_minutes = 0;
    bool hard_lock = false;
    std::string status = "waiting";
    int64_t expires_at_ms = 0;
    std::optional<int64_t> starts_at_ms;
    std::optional<int64_t> ends_at_ms;
    std::vector<Member> members;
    std::vector<std::pair<std::string, std::string>> departed;  // (membership id, user id)
    std::vector<Event> events;  // the cursor of an event is its position + 1, as decimal text
  };

  // One entry of the saved rooms, read; nlohmann::json::exception when it does not read (study_rooms_saved.cpp).
  static Room saved_room(const nlohmann::json& entry);

  // The room as this caller sees it: {"room": ...} with `isMe` and `me` for the caller.
  nlohmann::json room_reply(const Room& room, std::string_view user_id) const;
  Room* by_code(std::string_view code);
  // The room with this id holding the caller as a member, its status brought up to now; else the reply.
  std::expected<Room*, Reply> member_room(const RoomCaller& caller, std::string_view room_id);

  mutable std::mutex mutex_;
  std::map<std::string, Room> rooms_;  // by room id
};

}  // namespace tallowen::account_service
