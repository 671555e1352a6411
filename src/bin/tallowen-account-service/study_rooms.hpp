// The local account service's study rooms, held in memory: a signed-in account creates a room (an
// eight-character invitation code, valid for a while), others preview it by its code and join it, up to four
// members. Every operation answers as the service would over HTTP.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bin/tallowen-account-service/accounts.hpp"

namespace tallowen_account_service {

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

 private:
  struct Member {
    std::string id;  // the membership id, 24 hexadecimal digits
    std::string user_id;
    std::string display_name;
    bool ready = false;
    bool host = false;
  };
  struct Room {
    std::string id;
    std::string code;
    std::optional<std::string> name;
    uint32_t duration_minutes = 0;
    bool hard_lock = false;
    std::string status = "waiting";
    int64_t expires_at_ms = 0;
    std::vector<Member> members;
  };

  // The room as this caller sees it: {"room": ...} with `isMe` and `me` for the caller.
  nlohmann::json room_reply(const Room& room, std::string_view user_id) const;
  Room* by_code(std::string_view code);

  std::mutex mutex_;
  std::map<std::string, Room> rooms_;  // by room id
};

}  // namespace tallowen_account_service
