// Viewing, refreshing and leaving the saved study room from the room page: the state as saved (with this
// computer's room session worked out from the running sessions), one refresh on demand, and a departure that
// stops the room's local session and is then sent by the refresh.
#pragma once

#include <string>

#include "platform/result.hpp"
#include "rooms/reconcile.hpp"

namespace tallowen::rooms {

using tallowen::Result;

// Command `friend_focus_state`; nobody signed in gives the view of an empty state.
Result<std::string> friend_focus_state(const RoomContext& context);
// Command `friend_focus_refresh`.
Result<std::string> friend_focus_refresh(const RoomContext& context);
// Command `friend_focus_leave`: interrupts a waiting room read first, then leaves under the room lock.
Result<std::string> friend_focus_leave(const RoomContext& context);

}  // namespace tallowen::rooms
