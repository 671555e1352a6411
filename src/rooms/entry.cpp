#include "rooms/entry.hpp"

#include <mutex>
#include <utility>

#include "cloud/request.hpp"
#include "rooms/state_store.hpp"
#include "session/commands.hpp"

namespace tallowen::rooms {

namespace {

// Unicode scalar values of valid UTF-8: every byte that does not continue a sequence starts one.
std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  return count;
}

// Steps shared by create and join under the room lock: the account, its saved state with no room and no
// departure, and no local focus.
Result<std::pair<std::string, records::RoomState>> room_entry_start(const RoomContext& context) {
  auto account_id = room_account_id(context.services.db);
  if (!account_id) return tallowen::fail(std::move(account_id.error()));
  auto state = load_room_state(context.services.db, *account_id);
  if (!state) return tallowen::fail(std::move(state.error()));
  if (state->room || state->pendingLeave) return tallowen::fail("Leave or close your current room first.");
  if (Status free = ensure_no_local_focus(context); !free) return tallowen::fail(std::move(free.error()));
  return std::pair(std::move(*account_id), std::move(*state));
}

// Sends the body, checks the reply's room, reconciles it and answers the state view.
Result<std::string> enter_room(const RoomContext& context, const std::string& account_id, records::RoomState& state,
                               std::string_view path, const nlohmann::json& body) {
  if (Status current = ensure_room_account(context.services.db, account_id, state); !current)
    return tallowen::fail(std::move(current.error()));
  auto reply = send_room_request(context.services, account_id, path, body);
  if (!reply) return tallowen::fail(std::move(reply.error().message));
  auto room = parse_room_response(std::move(*reply));
  if (!room) return tallowen::fail(std::move(room.error()));
  if (Status reconciled = reconcile_room(context, account_id, state, std::move(*room)); !reconciled)
    return tallowen::fail(std::move(reconciled.error()));
  return records::room_state_view_response(records::move_room_record(std::move(state)));
}

}  // namespace

Result<std::optional<std::string>> normalize_room_name(const std::optional<std::string>& name) {
  if (!name) return std::optional<std::string>{};
  const std::string_view trimmed = cloud::trim_unicode_white_space(*name);
  if (trimmed.empty()) return std::optional<std::string>{};
  if (character_count(trimmed) > kMaxNameCharacters) return tallowen::fail("Names must be 40 characters or fewer.");
  return std::optional<std::string>(std::string(trimmed));
}

Result<std::string> normalize_invite_code(std::string_view code) {
  std::string normalized(cloud::trim_unicode_white_space(code));
  for (char& c : normalized)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  bool valid = normalized.size() == 8;
  for (char c : normalized) valid = valid && kInviteAlphabet.find(c) != std::string_view::npos;
  if (!valid) return tallowen::fail("Enter the 8-character invite code.");
  return normalized;
}

Status ensure_no_local_focus(const RoomContext& context) {
  for (const auto& view : session::list_sessions(context.app, context.sessions))
    if (view.active) return tallowen::fail("Finish your current focus before joining a study room.");
  return {};
}

Result<std::string> friend_focus_create(const RoomContext& context, const records::CreateInput& input) {
  std::lock_guard room_lock(context.services.runtime.room_lock());
  auto entry = room_entry_start(context);
  if (!entry) return tallowen::fail(std::move(entry.error()));
  auto& [account_id, state] = *entry;
  if (input.durationMinutes < kMinRoomMinutes || input.durationMinutes > kMaxRoomMinutes)
    return tallowen::fail("Choose a duration between 15 and 779 minutes.");
  nlohmann::json body = {{"durationMinutes", input.durationMinutes}, {"hardLock", input.hardLock}};
  auto name = normalize_room_name(input.name);
  if (!name) return tallowen::fail(std::move(name.error()));
  if (*name) body["name"] = **name;
  auto display_name = normalize_room_name(input.displayName);
  if (!display_name) return tallowen::fail(std::move(display_name.error()));
  if (*display_name) body["displayName"] = **display_name;
  return enter_room(context, account_id, state, "/friend-focus/rooms", body);
}

Result<std::string> friend_focus_join(const RoomContext& context, const records::JoinInput& input) {
  std::lock_guard room_lock(context.services.runtime.room_lock());
  auto entry = room_entry_start(context);
  if (!entry) return tallowen::fail(std::move(entry.error()));
  auto& [account_id, state] = *entry;
  auto code = normalize_invite_code(input.code);
  if (!code) return tallowen::fail(std::move(code.error()));
  nlohmann::json body = {{"code", *code}, {"acceptedHardLock", input.acceptedHardLock}};
  auto display_name = normalize_room_name(input.displayName);
  if (!display_name) return tallowen::fail(std::move(display_name.error()));
  if (*display_name) body["displayName"] = **display_name;
  return enter_room(context, account_id, state, "/friend-focus/join", body);
}

Result<std::string> friend_focus_preview(const RoomServices& services, std::string_view code) {
  auto account_id = room_account_id(services.db);
  if (!account_id) return tallowen::fail(std::move(account_id.error()));
  auto normalized = normalize_invite_code(code);
  if (!normalized) return tallowen::fail(std::move(normalized.error()));
  auto reply = send_room_request(services, *account_id, "/friend-focus/invitations/" + *normalized, std::nullopt);
  if (!reply) return tallowen::fail(std::move(reply.error().message));
  nlohmann::json member = nullptr;
  if (reply->is_object() && reply->contains("invitation")) member = (*reply)["invitation"];
  const auto invitation = records::invitation_from_value(member);
  if (!invitation) return tallowen::fail("Invalid invitation response.");
  return records::invitation_response(*invitation);
}

}  // namespace tallowen::rooms
