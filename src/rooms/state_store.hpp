// The saved study-room state of each account (one value of the key-value store per account) and the checks
// every study-room operation repeats: which account is signed in, whether a loaded copy is still that
// account's, which member of the room is this computer, and how a departure is marked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "records/rooms.hpp"
#include "records/session.hpp"
#include "store/database.hpp"

namespace tallowen::rooms {

using tallowen::Result;
using tallowen::Status;

inline constexpr std::string_view kRoomStateKeyPrefix = "friend_focus.v1.";
inline constexpr std::string_view kUnreadableRoomText = "Saved room could not be read. Please contact support.";
inline constexpr std::string_view kOtherAccountRoomText = "Saved room belongs to another account.";
inline constexpr std::string_view kAccountChangedText = "Your account changed. Reopen the room.";
inline constexpr std::string_view kAccountChangedOrLoadingText =
    "Your account changed or is still loading. Reopen the room.";
inline constexpr std::string_view kSignInText = "Sign in to focus with friends.";

std::string room_state_key(std::string_view account_id);

// The saved state stamped with the account and LOCAL_DATA_EPOCH (sampled first); no saved room is the empty
// state.
Result<records::RoomState> load_room_state(const store::Db& db, std::string_view account_id);
// Stores the state whole, only while the signed-in account row names the account and LOCAL_DATA_EPOCH still
// equals the state's generation; all under one hold of the database lock.
Status save_room_state(const store::Db& db, std::string_view account_id, const records::RoomState& state);

// The signed-in account's user id: a stored token and an account row.
Result<std::string> room_account_id(const store::Db& db);
// The copy is still the current account's: same epoch, same signed-in account, which owns the local data.
bool is_room_account_current(const store::Db& db, std::string_view account_id, uint64_t generation);
Status ensure_room_account(const store::Db& db, std::string_view account_id, const records::RoomState& state);

// The `id` of the one member whose `isMe` is true.
Result<std::string> room_membership_id(const records::Room& room);
// Sets `pendingLeave` first, then pins and returns the membership id the departure names.
Result<std::string> mark_departure_pending(records::RoomState& state);
// The saved room's id, or "Join or create a room first.".
Result<std::string> require_room(const records::RoomState& state);
// This computer's shared session of the saved room is running now.
bool room_session_running(const records::RoomState& state, const std::vector<records::SessionView>& sessions,
                          uint64_t now_ms);

}  // namespace tallowen::rooms
