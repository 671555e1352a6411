// Getting into a study room: the name and invitation-code rules, the guard against a local focus, the preview
// of the room an invitation code leads to (which takes no room lock and changes nothing on this computer), and
// creating or joining a room, which hand the service's room to the reconcile.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "records/rooms.hpp"
#include "rooms/reconcile.hpp"
#include "rooms/service_calls.hpp"

namespace tallowen::rooms {

using tallowen::Result;
using tallowen::Status;

inline constexpr std::string_view kInviteAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
inline constexpr std::size_t kMaxNameCharacters = 40;

// Trimmed of Unicode white space; blank is none; more than 40 characters is refused.
Result<std::optional<std::string>> normalize_room_name(const std::optional<std::string>& name);
// Trimmed and ASCII upper-cased; exactly 8 characters of the invitation alphabet.
Result<std::string> normalize_invite_code(std::string_view code);

// Every local session settled first; any one running or on a break refuses.
Status ensure_no_local_focus(const RoomContext& context);

// Commands `friend_focus_create` and `friend_focus_join`: the state view of the saved state once reconciled.
Result<std::string> friend_focus_create(const RoomContext& context, const records::CreateInput& input);
Result<std::string> friend_focus_join(const RoomContext& context, const records::JoinInput& input);

// Command `friend_focus_preview`: the invitation a code opens, as JSON text for the web interface.
Result<std::string> friend_focus_preview(const RoomServices& services, std::string_view code);

}  // namespace tallowen::rooms
