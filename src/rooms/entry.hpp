// Getting into a study room: the name and invitation-code rules, and the preview of the room an invitation
// code leads to (which takes no room lock and changes nothing on this computer).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "rooms/service_calls.hpp"

namespace app_lib::friend_focus {

using tallowen::Result;

inline constexpr std::string_view kInviteAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
inline constexpr std::size_t kMaxNameCharacters = 40;

// Trimmed of Unicode white space; blank is none; more than 40 characters is refused.
Result<std::optional<std::string>> normalize_room_name(const std::optional<std::string>& name);
// Trimmed and ASCII upper-cased; exactly 8 characters of the invitation alphabet.
Result<std::string> normalize_invite_code(std::string_view code);

// Command `friend_focus_preview`: the invitation a code opens, as JSON text for the web interface.
Result<std::string> friend_focus_preview(const RoomServices& services, std::string_view code);

}  // namespace app_lib::friend_focus
