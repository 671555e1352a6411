#include "bin/tallowen-account-service/study_rooms.hpp"

#include <sodium.h>

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "platform/rfc3339.hpp"

namespace tallowen::account_service {

namespace {

constexpr std::string_view kAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
// A wrong code and an expired invitation read alike, so codes cannot be probed for rooms that existed.
constexpr std::string_view kInvitationGoneText = "Invitation not found or expired.";

// A running room turns "ended" at its end.
void settle_status(std::string& status, const std::optional<int64_t>& ends_at_ms, int64_t now) {
  if (status == "active" && ends_at_ms && now >= *ends_at_ms) status = "ended";
}

bool is_cursor(std::string_view text) {
  if (text.empty() || text.size() > 19) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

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

std::string rfc3339(int64_t ms) { return tallowen::platform::format_rfc3339(ms).value_or(""); }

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
  if (room == nullptr) return error_reply(404, kInvitationGoneText, "INVITATION_NOT_FOUND");
  for (const Member& member : room->members)
    if (member.user_id == caller.user_id) return Reply{200, room_reply(*room, caller.user_id)};
  settle_status(room->status, room->ends_at_ms, now_ms());
  if (room->status != "waiting") return error_reply(409, "This room has already started or ended.", "ROOM_STARTED");
  if (now_ms() >= room->expires_at_ms) return error_reply(410, kInvitationGoneText, "INVITATION_EXPIRED");
  if (room->members.size() >= kCapacity) return error_reply(409, "This room is full.", "ROOM_FULL");
  if (room->hard_lock && !accepted->get<bool>())
    return error_reply(409, "The room mode changed. Preview the invitation again.", "ROOM_MODE_CHANGED");
  room->members.push_back({object_id(), caller.user_id, display_name->value_or(caller.display_name), false, false});
  return Reply{200, room_reply(*room, caller.user_id)};
}

Reply StudyRooms::preview(std::string_view code) {
  std::lock_guard lock(mutex_);
  const Room* room = by_code(code);
  if (room == nullptr) return error_reply(404, kInvitationGoneText, "INVITATION_NOT_FOUND");
  if (now_ms() >= room->expires_at_ms) return error_reply(410, kInvitationGoneText, "INVITATION_EXPIRED");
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
  auto room = member_room(caller, room_id);
  if (!room) return room.error();
  return Reply{200, room_reply(**room, caller.user_id)};
}

Reply StudyRooms::ready(const RoomCaller& caller, std::string_view room_id, const nlohmann::json& body) {
  const auto ready = body.find("ready");
  if (ready == body.end() || !ready->is_boolean()) return error_reply(400, "Invalid ready.", "BAD_REQUEST");
  std::lock_guard lock(mutex_);
  auto room = member_room(caller, room_id);
  if (!room) return room.error();
  if ((*room)->status != "waiting") return error_reply(409, "This room has already started.", "ROOM_STARTED");
  if (now_ms() >= (*room)->expires_at_ms)
    return error_reply(409, "This room can no longer start.", "ROOM_EXPIRED");
  for (Member& member : (*room)->members)
    if (member.user_id == caller.user_id) member.ready = ready->get<bool>();
  return Reply{200, room_reply(**room, caller.user_id)};
}

Reply StudyRooms::start(const RoomCaller& caller, std::string_view room_id) {
  std::lock_guard lock(mutex_);
  auto found = member_room(caller, room_id);
  if (!found) return found.error();
  Room& room = **found;
  if (room.status != "waiting") return error_reply(409, "This room has already started.", "ROOM_STARTED");
  const int64_t now = now_ms();
  if (now >= room.expires_at_ms) return error_reply(409, "This room can no longer start.", "ROOM_EXPIRED");
  bool host = false, all_ready = true;
  for (const Member& member : room.members) {
    host = host || (member.user_id == caller.user_id && member.host);
    all_ready = all_ready && member.ready;
  }
  if (!host) return error_reply(403, "Only the host can start the room.", "NOT_HOST");
  if (room.members.size() < 2)
    return error_reply(409, "Invite at least one friend before starting.", "NOT_ENOUGH_MEMBERS");
  if (!all_ready) return error_reply(409, "Everyone must be ready before the room starts.", "NOT_ALL_READY");
  room.status = "active";
  room.starts_at_ms = now;
  room.ends_at_ms = now + static_cast<int64_t>(room.duration_minutes) * 60'000;
  return Reply{200, room_reply(room, caller.user_id)};
}

Reply StudyRooms::report_attempt(const RoomCaller& caller, std::string_view room_id, const nlohmann::json& body) {
  const auto kind = body.find("kind");
  const auto event_id = body.find("eventId");
  if (kind == body.end() || !kind->is_string() || (*kind != "app" && *kind != "website"))
    return error_reply(400, "Invalid kind.", "BAD_REQUEST");
  if (event_id == body.end() || !event_id->is_string() || event_id->get<std::string>().empty() ||
      event_id->get<std::string>().size() > 128)
    return error_reply(400, "Invalid eventId.", "BAD_REQUEST");
  std::lock_guard lock(mutex_);
  auto found = member_room(caller, room_id);
  if (!found) return found.error();
  Room& room = **found;
  if (room.status != "active") return error_reply(409, "This room is not running.", "ROOM_NOT_ACTIVE");
  const std::string reporter_event = event_id->get<std::string>();
  for (const Event& event : room.events)
    if (event.reporter_user_id == caller.user_id && event.reporter_event_id == reporter_event)
      return Reply{200, nlohmann::json{{"ok", true}}};
  std::string actor = caller.display_name;
  for (const Member& member : room.members)
    if (member.user_id == caller.user_id) actor = member.display_name;
  room.events.push_back({object_id(), kind->get<std::string>(), actor, now_ms(), caller.user_id, reporter_event});
  return Reply{201, nlohmann::json{{"ok", true}}};
}

Reply StudyRooms::events(const RoomCaller& caller, std::string_view room_id, const std::optional<std::string>& after) {
  std::lock_guard lock(mutex_);
  auto found = member_room(caller, room_id);
  if (!found) return found.error();
  const Room& room = **found;
  std::size_t from = 0;
  if (after) {
    if (!is_cursor(*after)) return error_reply(400, "Invalid cursor.", "BAD_REQUEST");
    from = std::min<std::size_t>(std::stoull(*after), room.events.size());
  }
  const std::size_t to = std::min(room.events.size(), from + kEventsPerPage);
  nlohmann::json events = nlohmann::json::array();
  for (std::size_t i = from; i < to; ++i) {
    const Event& event = room.events[i];
    events.push_back({{"id", event.id},
                      {"kind", event.kind},
                      {"actorDisplayName", event.actor_display_name},
                      {"createdAt", rfc3339(event.created_at_ms)}});
  }
  return Reply{200, nlohmann::json{{"events", std::move(events)},
                                   {"nextCursor", std::to_string(to)},
                                   {"hasMore", to < room.events.size()}}};
}

Reply StudyRooms::leave(const RoomCaller& caller, std::string_view room_id, const nlohmann::json& body) {
  const auto expected = body.find("expectedMemberId");
  if (expected == body.end() || !expected->is_string())
    return error_reply(400, "Invalid expectedMemberId.", "BAD_REQUEST");
  const std::string member_id = expected->get<std::string>();
  std::lock_guard lock(mutex_);
  const auto found = rooms_.find(std::string(room_id));
  if (found == rooms_.end()) return error_reply(404, "Room not found.", "ROOM_NOT_FOUND");
  Room& room = found->second;
  settle_status(room.status, room.ends_at_ms, now_ms());
  const auto acknowledged = [&](std::string_view status) {
    return Reply{200, nlohmann::json{{"version", 2}, {"membershipId", member_id}, {"status", status}}};
  };
  const auto mine = std::ranges::find_if(room.members, [&](const Member& m) { return m.user_id == caller.user_id; });
  if (mine == room.members.end()) {
    for (const auto& [id, user] : room.departed)
      if (id == member_id && user == caller.user_id) return acknowledged("already_left");
    return error_reply(404, "Room not found.", "ROOM_NOT_FOUND");
  }
  if (mine->id != member_id) return acknowledged("superseded");
  if (room.status == "active" && room.hard_lock)
    return error_reply(409, "Hard Lock room cannot be left before the shared timer ends.", "LOCKED_IN");
  const bool was_host = mine->host;
  room.departed.emplace_back(mine->id, mine->user_id);
  room.members.erase(mine);
  if (was_host && !room.members.empty()) room.members.front().host = true;
  if (room.members.empty() && room.status != "ended") room.status = "ended";
  return acknowledged("left");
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
            {"startsAt", room.starts_at_ms ? nlohmann::json(rfc3339(*room.starts_at_ms)) : nlohmann::json()},
            {"endsAt", room.ends_at_ms ? nlohmann::json(rfc3339(*room.ends_at_ms)) : nlohmann::json()},
            {"expiresAt", rfc3339(room.expires_at_ms)},
            {"members", std::move(members)},
            {"me", std::move(me)}}}};
}

std::expected<StudyRooms::Room*, Reply> StudyRooms::member_room(const RoomCaller& caller, std::string_view room_id) {
  const auto found = rooms_.find(std::string(room_id));
  if (found == rooms_.end()) return std::unexpected(error_reply(404, "Room not found.", "ROOM_NOT_FOUND"));
  Room& room = found->second;
  for (const Member& member : room.members) {
    if (member.user_id != caller.user_id) continue;
    settle_status(room.status, room.ends_at_ms, now_ms());
    return &room;
  }
  return std::unexpected(error_reply(404, "Room not found.", "ROOM_NOT_FOUND"));
}

StudyRooms::Room* StudyRooms::by_code(std::string_view code) {
  for (auto& [id, room] : rooms_)
    if (room.code == code) return &room;
  return nullptr;
}

}  // namespace tallowen::account_service
