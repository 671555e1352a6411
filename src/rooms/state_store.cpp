#include "rooms/state_store.hpp"

#include "cloud/request.hpp"
#include "rooms/room_clock.hpp"
#include "store/kv.hpp"

namespace tallowen::rooms {

std::string room_state_key(std::string_view account_id) {
  return std::string(kRoomStateKeyPrefix) + std::string(account_id);
}

Result<records::RoomState> load_room_state(const store::Db& db, std::string_view account_id) {
  const uint64_t epoch = store::LOCAL_DATA_EPOCH.load();
  nlohmann::json stored;
  {
    const auto lock = store::lock_db(db);
    stored = store::kv_get_json(lock.connection(), room_state_key(account_id));
  }
  records::RoomState state;
  if (!stored.is_array()) {
    auto read = records::room_state_from_value(stored);
    if (!read) return tallowen::fail(std::string(kUnreadableRoomText));
    state = std::move(*read);
    if (state.accountId && *state.accountId != account_id) return tallowen::fail(std::string(kOtherAccountRoomText));
  }
  state.accountId = std::string(account_id);
  state.generation = epoch;
  return state;
}

Status save_room_state(const store::Db& db, std::string_view account_id, const records::RoomState& state) {
  const auto lock = store::lock_db(db);
  const auto row = store::load_account_row(lock.connection());
  if (!row || row->user_id != account_id) return tallowen::fail(std::string(kAccountChangedText));
  if (store::LOCAL_DATA_EPOCH.load() != state.generation) return tallowen::fail(std::string(kAccountChangedText));
  return store::kv_set_json(lock.connection(), room_state_key(account_id), records::room_state_to_value(state));
}

Result<std::string> room_account_id(const store::Db& db) {
  if (!cloud::load_cloud_token()) return tallowen::fail(std::string(kSignInText));
  const auto lock = store::lock_db(db);
  const auto row = store::load_account_row(lock.connection());
  if (!row) return tallowen::fail(std::string(kSignInText));
  return row->user_id;
}

bool is_room_account_current(const store::Db& db, std::string_view account_id, uint64_t generation) {
  if (generation != store::LOCAL_DATA_EPOCH.load()) return false;
  const auto signed_in = room_account_id(db);
  if (!signed_in || *signed_in != account_id) return false;
  const auto lock = store::lock_db(db);
  const auto owner = store::load_data_owner(lock.connection());
  return owner && *owner == account_id;
}

Status ensure_room_account(const store::Db& db, std::string_view account_id, const records::RoomState& state) {
  if (!is_room_account_current(db, account_id, state.generation))
    return tallowen::fail(std::string(kAccountChangedOrLoadingText));
  return {};
}

Result<std::string> room_membership_id(const records::Room& room) {
  const records::RoomMember* mine = nullptr;
  for (const auto& member : room.members) {
    if (!member.isMe) continue;
    if (mine != nullptr) return tallowen::fail("Saved room has an invalid membership identity.");
    mine = &member;
  }
  if (mine == nullptr) return tallowen::fail("Saved room has no membership identity.");
  if (!is_hex_object_id(mine->id)) return tallowen::fail("Saved room has an invalid membership identity.");
  return mine->id;
}

Result<std::string> mark_departure_pending(records::RoomState& state) {
  state.pendingLeave = true;
  if (state.pendingLeaveMemberId) {
    if (!is_hex_object_id(*state.pendingLeaveMemberId))
      return tallowen::fail("Saved departure has an invalid membership identity.");
    return *state.pendingLeaveMemberId;
  }
  if (!state.room) return tallowen::fail("No room is open.");
  auto member = room_membership_id(*state.room);
  if (!member) return member;
  state.pendingLeaveMemberId = *member;
  return member;
}

Result<std::string> require_room(const records::RoomState& state) {
  if (!state.room) return tallowen::fail("Join or create a room first.");
  return state.room->id;
}

bool room_session_running(const records::RoomState& state, const std::vector<records::SessionView>& sessions,
                          uint64_t now_ms) {
  if (state.pendingLeave || !state.room || state.room->status != "active" || !state.localSessionId) return false;
  const auto ends = parse_room_clock(state.room->endsAt.value_or(""));
  if (!ends || static_cast<uint64_t>(*ends) <= now_ms) return false;
  for (const auto& view : sessions) {
    if (view.id == *state.localSessionId && view.active && view.phase == records::SessionPhase::running &&
        view.friend_focus_room_id == state.room->id && view.friend_focus_ends_at_ms &&
        *view.friend_focus_ends_at_ms > now_ms)
      return true;
  }
  return false;
}

}  // namespace tallowen::rooms
