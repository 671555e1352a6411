#include "bin/tallowen-account-service/study_rooms.hpp"

#include <sodium.h>

#include <ctime>

#include <fmt/format.h>

#include "platform/clock.hpp"

namespace tallowen_account_service {

namespace {

constexpr std::string_view kAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";

std::string object_id() {
  unsigned char random[12];
  randombytes_buf(random, sizeof random);
  std::string out;
  for (unsigned char byte : random) out += fmt::format("{:02x}", byte);
  return out;
}

std::string invitation_code() {
  std::string code;
  for (int i = 0; i < 8; ++i) code += kAlphabet[randombytes_uniform(static_cast<uint32_t>(kAlphabet.size()))];
  return code;
}

std::string rfc3339(int64_t ms) {
  const time_t seconds = static_cast<time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

int64_t now_ms() { return tallowen::platform::clock().wall_ms(); }

// The optional string member; a present value of another type is a bad request.
std::expected<std::optional<std::string>, Reply> optional_text(const nlohmann::json& body, const char* key) {
  const auto found = body.find(key);
  if (found == body.end()) return std::optional<std::string>{};
  if (!found->is_string()) return std::unexpected(error_reply(400, fmt::format("Invalid {}.", key), "BAD_REQUEST"));
  const std::string text = found->get<std::string>();
  if (text.empty() || text.size() > 160) return std::unexpected(error_reply(400, fmt::format("Invalid {}.", key), "BAD_REQUEST"));
  return std::optional<std::string>(text);
}

}  // namespace

Reply StudyRooms::create(const RoomCaller& caller, const nlohmann::json& body) {
  const auto duration = body.find("durationMinutes");
  const auto hard_lock = body.find("hardLock");
  if (duration == body.end() || !duration->is_number_unsigned() || *duration < 15 || *duration > 779)
    return error_reply(400, "Choose a duration between 15 and 779 minutes.", "BAD_REQUEST");
  if (hard_lock == body.end() || !hard_lock->is_boolean()) return error_reply(400, "Invalid hardLock.", "BAD_REQUEST");
  auto name = optional_text(body, "name");
  if (!name) return name.error();
  auto display_name = optional_text(body, "displayName");
  if (!display_name) return display_name.error();

  std::lock_guard lock(mutex_);
  Room room;
  room.id = object_id();
  do room.code = invitation_code();
  while (by_code(room.code) != nullptr);
  room.name = *name;
  room.duration_minutes = duration->get<uint32_t>();
  room.hard_lock = hard_lock->get<bool>();
  room.expires_at_ms = now_ms() + std::chrono::milliseconds(kInvitationLifetime).count();
  room.members.push_back({object_id(), caller.user_id, display_name->value_or(caller.display_name), false, true});
  const auto [stored, inserted] = rooms_.emplace(room.id, std::move(room));
  return Reply{201, room_reply(stored->second, caller.user_id)};
}

Reply StudyRooms::join(const RoomCaller& caller, const nlohmann::json& body) {
  const auto code = body.find("code");
  const auto accepted = body.find("acceptedHardLock");
  if (code == body.end() || !code->is_string()) return error_reply(400, "Invalid code.", "BAD_REQUEST");
  if (accepted == body.end() || !accepted->is_boolean())
    return error_reply(400, "Invalid acceptedHardLock.", "BAD_REQUEST");
  auto display_name = optional_text(body, "displayName");
  if (!display_name) return display_name.error();

  std::lock_guard lock(mutex_);
  Room* room = by_code(code->get<std::string>());
  if (room == nullptr) return error_reply(404, "Invitation not found.", "INVITATION_NOT_FOUND");
  for (const Member& member : room->members)
    if (member.user_id == caller.user_id) return Reply{200, room_reply(*room, caller.user_id)};
  if (room->status != "waiting") return error_reply(409, "This room has already started or ended.", "ROOM_STARTED");
  if (now_ms() >= room->expires_at_ms) return error_reply(410, "This invitation has expired.", "INVITATION_EXPIRED");
  if (room->members.size() >= kCapacity) return error_reply(409, "This room is full.", "ROOM_FULL");
  if (room->hard_lock && !accepted->get<bool>())
    return error_reply(400, "Accept the room's Hard Lock to join.", "HARD_LOCK_NOT_ACCEPTED");
  room->members.push_back({object_id(), caller.user_id, display_name->value_or(caller.display_name), false, false});
  return Reply{200, room_reply(*room, caller.user_id)};
}

Reply StudyRooms::preview(std::string_view code) {
  std::lock_guard lock(mutex_);
  const Room* room = by_code(code);
  if (room == nullptr) return error_reply(404, "Invitation not found.", "INVITATION_NOT_FOUND");
  if (now_ms() >= room->expires_at_ms) return error_reply(410, "This invitation has expired.", "INVITATION_EXPIRED");
  return Reply{200, nlohmann::json{{"invitation",
                                    {{"code", room->code},
                                     {"name", room->name ? nlohmann::json(*room->name) : nlohmann::json()},
                                     {"durationMinutes", room->duration_minutes},
                                     {"hardLock", room->hard_lock},
                                     {"memberCount", room->members.size()},
                                     {"capacity", kCapacity}}}}};
}

Reply StudyRooms::get(const RoomCaller& caller, std::string_view room_id) {
  std::lock_guard lock(mutex_);
  const auto found = rooms_.find(std::string(room_id));
  if (found != rooms_.end())
    for (const Member& member : found->second.members)
      if (member.user_id == caller.user_id) return Reply{200, room_reply(found->second, caller.user_id)};
  return error_reply(404, "Room not found.", "ROOM_NOT_FOUND");
}

nlohmann::json StudyRooms::room_reply(const Room& room, std::string_view user_id) const {
  nlohmann::json members = nlohmann::json::array();
  nlohmann::json me = {{"isHost", false}, {"ready", false}};
  for (const Member& member : room.members) {
    const bool is_me = member.user_id == user_id;
    members.push_back({{"id", member.id},
                       {"displayName", member.display_name},
                       {"ready", member.ready},
                       {"role", member.host ? "host" : "member"},
                       {"isMe", is_me}});
    if (is_me) me = {{"isHost", member.host}, {"ready", member.ready}};
  }
  return {{"room",
           {{"id", room.id},
            {"inviteCode", room.code},
            {"name", room.name ? nlohmann::json(*room.name) : nlohmann::json()},
            {"durationMinutes", room.duration_minutes},
            {"hardLock", room.hard_lock},
            {"status", room.status},
            {"startsAt", nullptr},
            {"endsAt", nullptr},
            {"expiresAt", rfc3339(room.expires_at_ms)},
            {"members", std::move(members)},
            {"me", std::move(me)}}}};
}

StudyRooms::Room* StudyRooms::by_code(std::string_view code) {
  for (auto& [id, room] : rooms_)
    if (room.code == code) return &room;
  return nullptr;
}

}  // namespace tallowen_account_service
