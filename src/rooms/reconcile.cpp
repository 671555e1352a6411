#include "rooms/reconcile.hpp"

#include <mutex>

#include <fmt/format.h>

#include "cloud/request.hpp"
#include "platform/clock.hpp"
#include "rooms/room_clock.hpp"
#include "rooms/state_store.hpp"
#include "runtime/notify.hpp"
#include "session/commands.hpp"
#include "store/focus_events.hpp"
#include "store/kv.hpp"
#include "session/session_file.hpp"
#include "session/views.hpp"
#include "session/site_block.hpp"
#include "session/order_push.hpp"

namespace tallowen::rooms {

namespace {

// Marks the departure (a failed marking becomes the state's error), then saves.
Status depart(const RoomContext& context, std::string_view account_id, records::RoomState& state) {
  if (auto marked = mark_departure_pending(state); !marked) state.error = std::move(marked.error());
  return save_room_state(context.services.db, account_id, state);
}

std::optional<std::string> membership_or_none(const records::Room& room) {
  auto id = room_membership_id(room);
  if (!id) return std::nullopt;
  return std::move(*id);
}

// While this computer is ready in a waiting room and another local focus runs: the ready mark withdrawn.
// None when nothing runs and the pass goes on.
std::optional<Status> withdraw_readiness(const RoomContext& context, std::string_view account_id,
                                         records::RoomState& state, const records::Room& room) {
  const auto views = session::list_sessions(context.app, context.sessions);
  bool other_focus = false;
  for (const auto& view : views) other_focus = other_focus || view.active;
  if (!other_focus) return std::nullopt;
  if (!is_room_account_current(context.services.db, account_id, state.generation))
    return tallowen::fail(std::string(kAccountChangedOrLoadingText));
  auto reply = send_room_request(context.services, account_id, "/friend-focus/rooms/" + room.id + "/ready",
                                 nlohmann::json{{"ready", false}});
  if (!reply) return tallowen::fail(std::move(reply.error().message));
  auto returned = parse_room_response(std::move(*reply));
  if (!returned) return tallowen::fail(std::move(returned.error()));
  if (returned->status == "waiting") state.prepared.reset();
  state.room = std::move(*returned);
  state.error = std::string(kUnreadyText);
  return save_room_state(context.services.db, account_id, state);
}

// The active room on this computer: the shared session found, started, or its loss marked as a departure.
Status act_on_active_room(const RoomContext& context, std::string_view account_id, records::RoomState& state,
                          const records::Room& room) {
  const auto starts = parse_room_clock(room.startsAt.value_or(""));
  if (!starts) return tallowen::fail(starts.error());
  const auto ends = parse_room_clock(room.endsAt.value_or(""));
  if (!ends) return tallowen::fail(ends.error());
  if (*ends <= static_cast<int64_t>(room_now_ms())) return {};

  const auto views = session::list_sessions(context.app, context.sessions);
  for (const auto& view : views) {
    if (view.friend_focus_room_id != room.id) continue;
    state.localSessionId = view.id;
    state.consumed = true;
    if (!view.active && static_cast<int64_t>(room_now_ms()) < *ends) return depart(context, account_id, state);
    return save_room_state(context.services.db, account_id, state);
  }
  if (state.consumed) return depart(context, account_id, state);
  if (!state.prepared)
    return tallowen::fail(
        "This computer was not prepared for this room. Leave and start a new room with your local blocklist.");
  if (!room.me.ready) return tallowen::fail("This computer was not ready when the room started.");
  if (!state.prepared->sites.empty() && !session::site_blocking_available())
    return tallowen::fail("Website blocking is unavailable. Restore the Tallowen blocker service and retry.");

  auto started = start_room_session(context, account_id, state, room, *starts, *ends);
  if (!started) return tallowen::fail(std::move(started.error()));
  state.localSessionId = started->id;
  state.consumed = true;
  return save_room_state(context.services.db, account_id, state);
}

}  // namespace

Result<RoomContext> room_context(runtime::App& app) {
  const store::Db* store = app.state<store::Db>();
  if (store == nullptr) return tallowen::fail(runtime::state_not_managed(store::kDbStateName));
  const session::SessionState* sessions = app.state<session::SessionState>();
  if (sessions == nullptr) return tallowen::fail(runtime::state_not_managed(session::kSessionStateName));
  const RoomRuntime* runtime = app.state<RoomRuntime>();
  if (runtime == nullptr) return tallowen::fail(runtime::state_not_managed(kRoomRuntimeName));
  return RoomContext{app, *sessions, RoomServices{*store, app.shell(), *runtime}};
}

std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text || cloud::trim_unicode_white_space(*text).empty()) return std::nullopt;
  return text;
}

std::string default_room_title(const std::optional<std::string>& name) {
  return name ? *name : std::string(kDefaultRoomTitle);
}

Status reconcile_room(const RoomContext& context, std::string_view account_id, records::RoomState& state,
                      records::Room room) {
  const store::Db& db = context.services.db;
  auto signed_in = room_account_id(db);
  if (!signed_in) return tallowen::fail(std::move(signed_in.error()));
  if (*signed_in != account_id) return tallowen::fail("Your account changed.");

  if (state.consumed && state.room && membership_or_none(*state.room) != membership_or_none(room))
    return depart(context, account_id, state);

  state.room = room;
  state.error.reset();
  if (Status saved = save_room_state(db, account_id, state); !saved) return saved;

  if (room.status == "waiting" && room.me.ready && !state.pendingLeave) {
    if (auto withdrawn = withdraw_readiness(context, account_id, state, room)) return std::move(*withdrawn);
  }
  if (room.status != "active" || state.pendingLeave) return {};
  return act_on_active_room(context, account_id, state, room);
}

Result<records::SessionView> start_room_session(const RoomContext& context, std::string_view account_id,
                                                const records::RoomState& state, const records::Room& room,
                                                int64_t starts_at_ms, int64_t ends_at_ms) {
  const store::Db& db = context.services.db;
  records::StartSessionInput input;
  input.name = default_room_title(non_blank(room.name));
  if (state.prepared) {
    input.executables = state.prepared->executables;
    input.sites = state.prepared->sites;
  }
  input.hard_lock = room.hardLock;

  const std::string device_id = cloud::device_identity(db);
  Result<session::SessionGuard> held = session::lock_sessions(context.sessions);
  if (!held) return tallowen::fail(std::move(held.error()));
  std::optional<session::SessionGuard> guard(std::move(*held));
  std::unique_lock auth_lock(cloud::AUTH_LOCK);
  session::SessionInner& inner = **guard;
  if (!is_room_account_current(db, account_id, state.generation)) return tallowen::fail("friend_focus_account_changed");

  const uint64_t now = tallowen::platform::clock().now_ms();
  if (session::advance_all_sessions(context.app, inner, now)) session::persist_sessions(inner.sessions);
  for (const auto& existing : inner.sessions) {
    if (existing.friend_focus_room_id != room.id) continue;
    if (!is_room_account_current(db, account_id, state.generation))
      return tallowen::fail("friend_focus_account_changed");
    return session::session_view(existing, now);
  }
  for (const auto& existing : inner.sessions)
    if (existing.phase != records::SessionPhase::completed) return tallowen::fail("busy");

  const uint64_t started_at = session::unique_start_ms(inner.sessions);
  auto built = session::room_session_from_timeline(room.id, static_cast<uint64_t>(starts_at_ms),
                                                   static_cast<uint64_t>(ends_at_ms), std::move(input), started_at);
  if (!built) return tallowen::fail(std::move(built.error()));
  {
    const store::DbLock db_lock = store::lock_db(db);
    const auto owner = store::load_data_owner(db_lock.connection());
    if (!owner || *owner != account_id) return tallowen::fail("account_not_reconciled");
    auto identity = store::new_event_identity(db_lock.connection(), account_id, device_id);
    if (!identity) return tallowen::fail(std::move(identity.error()));
    built->event_identity = std::move(*identity);
  }
  const records::SessionView view = session::session_view(*built, tallowen::platform::clock().now_ms());
  if (!is_room_account_current(db, account_id, state.generation)) return tallowen::fail("friend_focus_account_changed");

  inner.sessions.push_back(std::move(*built));
  session::apply_site_block(inner);
  session::persist_sessions(inner.sessions);
  session::push_app_enforcement(context.app, inner);
  guard.reset();
  const runtime::NoticeText started = runtime::room_started_notice(runtime::interface_language(context.app), view.name);
  runtime::notify(context.app, "nStart", started.title, started.body);
  return view;
}

}  // namespace tallowen::rooms
