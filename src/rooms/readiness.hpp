// Preparing a waiting room on this computer and starting it: the private blocklist choice, getting ready or
// not ready on the account service, and the host's start. Each holds the room lock for its whole run and
// answers the state view of the saved room state.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "rooms/reconcile.hpp"

namespace tallowen::rooms {

using tallowen::Result;

// Command `friend_focus_select_blocklist`: the choice is proved to prepare now, then kept on this computer only.
Result<std::string> friend_focus_select_blocklist(const RoomContext& context, std::string_view blocklist_id);
// Command `friend_focus_ready`: getting ready snapshots the chosen blocklist before the request is sent.
Result<std::string> friend_focus_ready(const RoomContext& context, bool ready);
// Command `friend_focus_start`: only the ready host of 2 to 4 ready members; an active room is reconciled only.
Result<std::string> friend_focus_start(const RoomContext& context);

}  // namespace tallowen::rooms
