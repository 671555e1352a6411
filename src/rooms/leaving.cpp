#include "rooms/leaving.hpp"

#include <mutex>
#include <utility>

#include "rooms/refresh.hpp"
#include "rooms/room_clock.hpp"
#include "rooms/state_store.hpp"
#include "session/commands.hpp"

namespace tallowen::rooms {

namespace {

std::string view_of(records::RoomState state) {
  return records::room_state_view_response(records::move_room_record(std::move(state)));
}

Result<std::string> refreshed_view(const RoomContext& context, std::string_view account_id) {
  auto refreshed = refresh_room(context, account_id);
  if (!refreshed) return tallowen::fail(std::move(refreshed.error()));
  return view_of(std::move(*refreshed));
}

}  // namespace

Result<std::string> friend_focus_state(const RoomContext& context) {
  std::lock_guard room_lock(context.services.runtime.room_lock());
  auto account_id = room_account_id(context.services.db);
  if (!account_id) return view_of(records::RoomState{});
  auto state = load_room_state(context.services.db, *account_id);
  if (!state) return tallowen::fail(std::move(state.error()));
  const std::optional<std::string> room_id = state->room ? std::optional(state->room->id) : std::nullopt;
  state->localSessionId.reset();
  for (const auto& view : session::list_sessions(context.app, context.sessions)) {
    if (view.active && view.friend_focus_room_id == room_id) {
      state->localSessionId = view.id;
      break;
    }
  }
  return view_of(std::move(*state));
}

Result<std::string> friend_focus_refresh(const RoomContext& context) {
  std::lock_guard room_lock(context.services.runtime.room_lock());
  auto account_id = room_account_id(context.services.db);
  if (!account_id) return tallowen::fail(std::move(account_id.error()));
  return refreshed_view(context, *account_id);
}

Result<std::string> friend_focus_leave(const RoomContext& context) {
  const store::Db& db = context.services.db;
  context.services.runtime.interrupt().notify_all();
  std::lock_guard room_lock(context.services.runtime.room_lock());
  auto account_id = room_account_id(db);
  if (!account_id) return tallowen::fail(std::move(account_id.error()));
  auto loaded = load_room_state(db, *account_id);
  if (!loaded) return tallowen::fail(std::move(loaded.error()));
  records::RoomState& state = *loaded;
  if (!state.room) return tallowen::fail("No room is open.");
  if (state.room->status == "active" && state.room->hardLock) {
    const auto ends = parse_room_clock(state.room->endsAt.value_or(""));
    if (!ends) return tallowen::fail(ends.error());
    if (static_cast<int64_t>(room_now_ms()) < *ends)
      return tallowen::fail("A Hard Lock room cannot be left before the shared timer ends.");
  }
  if (auto marked = mark_departure_pending(state); !marked) state.error = std::move(marked.error());
  state.localSessionId.reset();
  if (Status saved = save_room_state(db, *account_id, state); !saved) return tallowen::fail(std::move(saved.error()));

  std::optional<records::SessionView> room_session;
  for (auto& view : session::list_sessions(context.app, context.sessions)) {
    if (view.friend_focus_room_id == state.room->id) {
      room_session = std::move(view);
      break;
    }
  }
  if (room_session && room_session->active) {
    auto stopped = session::stop_session(context.app, context.sessions, nlohmann::json{{"id", room_session->id}});
    if (!stopped) {
      // A hard-locked session runs on: the departure is withdrawn.
      state.pendingLeave = false;
      state.pendingLeaveMemberId.reset();
      state.localSessionId = room_session->id;
      state.error = stopped.error();
      if (Status saved = save_room_state(db, *account_id, state); !saved)
        return tallowen::fail(std::move(saved.error()));
      return tallowen::fail(std::move(stopped.error()));
    }
  }
  return refreshed_view(context, *account_id);
}

}  // namespace tallowen::rooms
