#include "rooms/readiness.hpp"

#include <mutex>
#include <utility>

#include "rooms/entry.hpp"
#include "rooms/state_store.hpp"
#include "rooms/targets.hpp"

namespace tallowen::rooms {

namespace {

// What the common opening of the three commands yields.
struct Opened {
  std::string account_id;
  records::RoomState state;
  records::Room fresh;
};

// The signed-in account, its saved state with a room and no pending departure, and the room as the service
// has it now. Callers hold the room lock.
Result<Opened> open_room(const RoomContext& context) {
  auto account_id = room_account_id(context.services.db);
  if (!account_id) return tallowen::fail(std::move(account_id.error()));
  auto state = load_room_state(context.services.db, *account_id);
  if (!state) return tallowen::fail(std::move(state.error()));
  if (state->pendingLeave)
    return tallowen::fail("Your departure is waiting to sync. Retry before changing this room.");
  auto room_id = require_room(*state);
  if (!room_id) return tallowen::fail(std::move(room_id.error()));
  auto fresh = fetch_room(context.services, *account_id, *room_id);
  if (!fresh) return tallowen::fail(std::move(fresh.error()));
  return Opened{std::move(*account_id), std::move(*state), std::move(*fresh)};
}

std::string view_of(records::RoomState& state) {
  return records::room_state_view_response(records::move_room_record(std::move(state)));
}

// The host start condition on the fresh room.
bool host_may_start(const records::Room& room) {
  if (!room.me.isHost || !room.me.ready) return false;
  if (room.members.size() < 2 || room.members.size() > 4) return false;
  for (const auto& member : room.members)
    if (!member.ready) return false;
  return true;
}

}  // namespace

Result<std::string> friend_focus_select_blocklist(const RoomContext& context, std::string_view blocklist_id) {
  std::lock_guard room_lock(context.services.runtime.room_lock());
  auto opened = open_room(context);
  if (!opened) return tallowen::fail(std::move(opened.error()));
  auto& [account_id, state, fresh] = *opened;
  if (Status joinable = check_room_joinable(fresh); !joinable) return tallowen::fail(std::move(joinable.error()));
  if (fresh.me.ready) return tallowen::fail("Choose Not ready before changing your blocklist.");
  if (auto proved = prepare_room_targets(context.services.db, account_id, blocklist_id); !proved)
    return tallowen::fail(std::move(proved.error()));
  state.blocklistId = std::string(blocklist_id);
  state.prepared.reset();
  state.room = std::move(fresh);
  state.error.reset();
  if (Status saved = save_room_state(context.services.db, account_id, state); !saved)
    return tallowen::fail(std::move(saved.error()));
  return view_of(state);
}

Result<std::string> friend_focus_ready(const RoomContext& context, bool ready) {
  std::lock_guard room_lock(context.services.runtime.room_lock());
  auto opened = open_room(context);
  if (!opened) return tallowen::fail(std::move(opened.error()));
  auto& [account_id, state, fresh] = *opened;
  if (Status joinable = check_room_joinable(fresh); !joinable) return tallowen::fail(std::move(joinable.error()));
  if (ready) {
    if (Status free = ensure_no_local_focus(context); !free) return tallowen::fail(std::move(free.error()));
    if (!state.blocklistId) return tallowen::fail("Choose your private blocklist first.");
    auto targets = prepare_room_targets(context.services.db, account_id, *state.blocklistId);
    if (!targets) return tallowen::fail(std::move(targets.error()));
    state.prepared = std::move(*targets);
    if (Status saved = save_room_state(context.services.db, account_id, state); !saved)
      return tallowen::fail(std::move(saved.error()));
  }
  if (Status current = ensure_room_account(context.services.db, account_id, state); !current)
    return tallowen::fail(std::move(current.error()));
  auto reply = send_room_request(context.services, account_id, "/friend-focus/rooms/" + fresh.id + "/ready",
                                 nlohmann::json{{"ready", ready}});
  if (!reply) return tallowen::fail(std::move(reply.error().message));
  auto returned = parse_room_response(std::move(*reply));
  if (!returned) return tallowen::fail(std::move(returned.error()));
  if (!ready && returned->status == "waiting") state.prepared.reset();
  if (Status reconciled = reconcile_room(context, account_id, state, std::move(*returned)); !reconciled)
    return tallowen::fail(std::move(reconciled.error()));
  return view_of(state);
}

Result<std::string> friend_focus_start(const RoomContext& context) {
  std::lock_guard room_lock(context.services.runtime.room_lock());
  auto opened = open_room(context);
  if (!opened) return tallowen::fail(std::move(opened.error()));
  auto& [account_id, state, fresh] = *opened;
  if (fresh.status == "active") {
    if (Status reconciled = reconcile_room(context, account_id, state, std::move(fresh)); !reconciled)
      return tallowen::fail(std::move(reconciled.error()));
    return view_of(state);
  }
  if (Status joinable = check_room_joinable(fresh); !joinable) return tallowen::fail(std::move(joinable.error()));
  if (Status free = ensure_no_local_focus(context); !free) return tallowen::fail(std::move(free.error()));
  if (!host_may_start(fresh)) return tallowen::fail("Only the host can start after everyone is ready (2–4 people).");
  if (Status prepared = check_start_readiness(state); !prepared) return tallowen::fail(std::move(prepared.error()));
  if (Status current = ensure_room_account(context.services.db, account_id, state); !current)
    return tallowen::fail(std::move(current.error()));
  auto reply = send_room_request(context.services, account_id, "/friend-focus/rooms/" + fresh.id + "/start",
                                 nlohmann::json::object());
  if (!reply) return tallowen::fail(std::move(reply.error().message));
  auto returned = parse_room_response(std::move(*reply));
  if (!returned) return tallowen::fail(std::move(returned.error()));
  // The service accepted the start: a failure here concerns only this computer and is shown, not returned.
  if (Status reconciled = reconcile_room(context, account_id, state, std::move(*returned)); !reconciled) {
    state.error = std::move(reconciled.error());
    if (Status saved = save_room_state(context.services.db, account_id, state); !saved)
      return tallowen::fail(std::move(saved.error()));
  }
  return view_of(state);
}

}  // namespace tallowen::rooms
