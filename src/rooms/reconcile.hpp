// Where a room the account service just returned becomes this computer's saved room state, and where the room's
// status turns into action here: a departure marked, readiness withdrawn while another focus runs, or the
// shared session of kind "friend_focus" started over the room's start and end. Callers hold the room lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "records/rooms.hpp"
#include "rooms/service_calls.hpp"
#include "runtime/app.hpp"
#include "session/session.hpp"

namespace tallowen::rooms {

inline constexpr std::string_view kDefaultRoomTitle = "Focus with friends";
inline constexpr std::string_view kUnreadyText = "Another focus started on this computer. Finish it before getting ready again.";

// What the study-room commands and tasks reach through the application handle.
struct RoomContext {
  runtime::App& app;
  const session::SessionState& sessions;
  RoomServices services;
};

// The registered store, session state and room runtime, or the text naming the one that is missing.
Result<RoomContext> room_context(runtime::App& app);

// The text unchanged when it holds anything besides Unicode white space, else none.
std::optional<std::string> non_blank(const std::optional<std::string>& text);
// The name, or "Focus with friends".
std::string default_room_title(const std::optional<std::string>& name);

// Stores the room in the state (saving it) and acts on it; the state is changed in place.
Status reconcile_room(const RoomContext& context, std::string_view account_id, records::RoomState& state,
                      records::Room room);

// Starts (or adopts) this computer's shared session of an active room from the prepared targets.
Result<records::SessionView> start_room_session(const RoomContext& context, std::string_view account_id,
                                                const records::RoomState& state, const records::Room& room,
                                                int64_t starts_at_ms, int64_t ends_at_ms);

}  // namespace tallowen::rooms
