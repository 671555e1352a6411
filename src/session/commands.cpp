#include "session/commands.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "cloud/request.hpp"
#include "store/kv.hpp"
#include "store/focus_events.hpp"
#include "blocking/domain.hpp"
#include "runtime/notify.hpp"
#include "platform/ascii.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "platform/rfc3339.hpp"
#include "blocking/process.hpp"
#include "records/command_args.hpp"
#include "session/order_push.hpp"
#include "session/peers.hpp"
#include "session/session_file.hpp"
#include "session/site_block.hpp"
#include "session/time_math.hpp"
#include "session/views.hpp"

namespace tallowen::session {

namespace {

namespace logging = tallowen::platform;

uint64_t now_ms() { return tallowen::platform::clock().now_ms(); }

uint32_t saturating_add_u32(uint32_t a, uint64_t b) {
  const uint64_t sum = static_cast<uint64_t>(a) + std::min<uint64_t>(b, kMaxU32);
  return sum > kMaxU32 ? kMaxU32 : static_cast<uint32_t>(sum);
}

std::string_view kind_name(SessionKind kind) { return records::unit_enum_variants(kind)[static_cast<int>(kind)]; }

ActiveSession* find_session(SessionInner& inner, uint64_t id) {
  const auto found = std::ranges::find(inner.sessions, id, &ActiveSession::started_at_ms);
  return found == inner.sessions.end() ? nullptr : &*found;
}

// The session whose timer a command changes: "no_session" when the list lacks it, "friend_focus_timer_fixed"
// for a study-room session (its room sets the timer).
Result<ActiveSession*> timer_session(SessionInner& inner, uint64_t id) {
  ActiveSession* session = find_session(inner, id);
  if (session == nullptr) return tallowen::fail("no_session");
  if (session->friend_focus_room_id) return tallowen::fail("friend_focus_timer_fixed");
  return session;
}

// The shared prelude of the id commands: every session advanced at now, then the site-block pass.
uint64_t advance_for_command(runtime::App& app, SessionInner& inner) {
  const uint64_t now = now_ms();
  for (ActiveSession& session : inner.sessions) advance_session(app, session, now);
  apply_site_block(inner);
  return now;
}

// A change to one session put in force: site block, session file, enforcement orders, in this order.
void enforce_change(runtime::App& app, SessionInner& inner) {
  apply_site_block(inner);
  persist_sessions(inner.sessions);
  push_app_enforcement(app, inner);
}

Result<uint64_t> read_id(const nlohmann::json& args, std::string_view command) {
  return records::read_typed_arg<uint64_t>(args, command, "id");
}

}  // namespace

// ---- access to the list --------------------------------------------------------------------------------------

Result<SessionGuard> lock_sessions(const SessionState& state) {
  SessionGuard guard = state.lock();
  if (state.updating().load()) return tallowen::fail(std::string(kUpdatingRefusal));
  return guard;
}

bool any_session_active(const SessionState& state) {
  const SessionGuard guard = state.lock();
  return std::ranges::any_of(guard->sessions,
                             [](const ActiveSession& session) { return session.phase != SessionPhase::completed; });
}

std::vector<SessionView> list_sessions(runtime::App& app, const SessionState& state) {
  const SessionGuard guard = state.lock();
  const uint64_t now = now_ms();
  bool changed = false;
  for (ActiveSession& session : guard->sessions) {
    const bool was_on_break = session.phase == SessionPhase::on_break;
    if (advance_session(app, session, now)) changed = true;
    if (was_on_break && session.phase == SessionPhase::running) changed = true;
  }
  apply_site_block(*guard);
  if (changed) persist_sessions(guard->sessions);
  std::vector<SessionView> views = session_views(guard->sessions, now);
  std::ranges::stable_sort(views, {}, [](const SessionView& view) {
    return std::pair(view.kind != SessionKind::manual, view.started_at_ms);
  });
  return views;
}

// ---- starting --------------------------------------------------------------------------------------------

namespace {

// The account that owns the local data, still the caller's when a scope is given: the focus event identity of
// a new session, drawn for that account on this device.
Result<records::EventIdentity> draw_event_identity(const store::Db& database, const std::string& device_id,
                                                   const std::optional<records::AuthScope>& expected) {
  const store::DbLock db_lock = store::lock_db(database);
  const std::optional<store::AccountRow> account = store::load_account_row(db_lock.connection());
  if (!account) return tallowen::fail("not_authenticated");
  if (expected && (expected->generation != cloud::AUTH_GENERATION.load() || expected->userId != account->user_id)) {
    return tallowen::fail("account_changed");
  }
  const std::optional<std::string> owner = store::load_data_owner(db_lock.connection());
  if (!owner || *owner != account->user_id) return tallowen::fail("account_not_reconciled");
  return store::new_event_identity(db_lock.connection(), account->user_id, device_id);
}

// The list settled at now, then the refusals of a start that need no change to it; the input's length is
// capped at a day.
Status settle_and_check_start(runtime::App& app, SessionInner& inner, StartSessionInput& input, bool scheduled,
                              uint64_t now) {
  advance_all_sessions(app, inner, now);
  if (Status free = room_session_guard(inner.sessions, scheduled); !free) return free;
  const bool given_zero = input.total_seconds == 0;
  input.total_seconds = std::min(input.total_seconds, kMaxTotalSeconds);
  if (given_zero) return tallowen::fail("total_seconds must be > 0");
  if (blocking::exe_name_set(input.executables).empty() && blocking::normalize_sites(input.sites).empty()) {
    return tallowen::fail("no_targets");
  }
  return {};
}

// What the new session replaces or is refused by: a scheduled start is refused while another scheduled session
// is unfinished and drops the finished, recorded ones; a manual start replaces the manual session once its focus
// event is recorded (refused when that fails, or when it is hard-locked and unfinished).
Status make_way_for_start(runtime::App& app, SessionInner& inner, bool scheduled, uint64_t now) {
  if (scheduled) {
    const bool other_scheduled = std::ranges::any_of(inner.sessions, [](const ActiveSession& session) {
      return session.origin_event_id && session.phase != SessionPhase::completed;
    });
    if (other_scheduled) return tallowen::fail("busy");
    std::erase_if(inner.sessions, [](const ActiveSession& session) {
      return session.origin_event_id && session.phase == SessionPhase::completed && session.recorded;
    });
    return {};
  }
  const auto replaced = std::ranges::find_if(
      inner.sessions, [](const ActiveSession& session) { return !session.origin_event_id.has_value(); });
  if (replaced == inner.sessions.end()) return {};
  if (replaced->hard_lock && replaced->phase != SessionPhase::completed) return tallowen::fail("locked_in");
  record_focus_event(app, *replaced, false, now);
  if (!replaced->recorded) {
    persist_sessions(inner.sessions);
    return tallowen::fail(std::string(kHistoryWriteRefusal));
  }
  session_peers(app).remote_end->spawn_remote_session_end(app, replaced->started_at_ms);
  inner.sessions.erase(replaced);
  return {};
}

// The new session added to the list and put in force (site block, session file, orders); its view.
SessionView add_started_session(runtime::App& app, SessionInner& inner, StartSessionInput input,
                                records::EventIdentity identity) {
  const uint64_t id = unique_start_ms(inner.sessions);
  ActiveSession session = new_active_session(std::move(input), id);
  session.event_identity = std::move(identity);
  const SessionKind kind = session_kind(session);
  logging::log_info(kTarget, "session started: '{}' ({}s, {} app targets, {} sites, hard_lock={}, kind={})",
                    session.name, session.total_seconds, session.exe_set.size(), session.sites.size(),
                    session.hard_lock, kind_name(kind));
  inner.sessions.push_back(std::move(session));
  enforce_change(app, inner);
  return session_view(inner.sessions.back(), now_ms());
}

// What follows a start once the session mutex is released, still under AUTH_LOCK: the "nStart" notification,
// the invited devices remembered for a manual start, and the focus invites sent to them.
void announce_start(runtime::App& app, const store::Db& database, const SessionView& view,
                    const std::optional<std::vector<std::string>>& invite_ids, bool scheduled) {
  const runtime::NoticeText started = runtime::session_started_notice(runtime::interface_language(app), view.name);
  runtime::notify(app, "nStart", started.title, started.body);
  if (invite_ids && !scheduled) {
    const store::DbLock db_lock = store::lock_db(database);
    (void)store::kv_set_json(db_lock.connection(), "invite_targets", nlohmann::json(*invite_ids));
  }
  if (invite_ids && !invite_ids->empty()) {
    std::optional<std::string> owner;
    {
      const store::DbLock db_lock = store::lock_db(database);
      if (auto account = store::load_account_row(db_lock.connection())) owner = account->user_id;
    }
    const uint64_t planned_end = view.total_seconds > (kMaxU64 - view.id) / 1000
                                     ? kMaxU64
                                     : view.id + static_cast<uint64_t>(view.total_seconds) * 1000;
    records::FocusInviteSendInput invite{.session_id = fmt::format("{}", view.id),
                                         .session_name = view.name,
                                         .duration_seconds = view.total_seconds,
                                         .ends_at = tallowen::platform::format_rfc3339(planned_end),
                                         .hard_lock = view.hard_lock,
                                         .target_device_ids = *invite_ids};
    session_peers(app).invites->start_focus_invites(app, std::move(invite), fmt::format("focus-send:{}", view.id),
                                                    std::move(owner));
  }
}

}  // namespace

Result<SessionView> start_focus_session(runtime::App& app, const SessionState& state, StartSessionInput input,
                                        const std::optional<records::AuthScope>& expected) {
  const store::Db* database = app.state<store::Db>();
  if (database == nullptr) return tallowen::fail(runtime::state_not_managed(store::kDbStateName));
  const bool scheduled = input.origin_event_id.has_value();

  // The device id before any lock, then the session mutex (refused while updating) and AUTH_LOCK.
  const std::string device_id = cloud::device_identity(*database);
  Result<SessionGuard> held = lock_sessions(state);
  if (!held) return tallowen::fail(std::move(held.error()));
  std::optional<SessionGuard> guard(std::move(*held));
  std::unique_lock auth_lock(cloud::AUTH_LOCK);
  SessionInner& inner = **guard;

  Result<records::EventIdentity> identity = draw_event_identity(*database, device_id, expected);
  if (!identity) return tallowen::fail(std::move(identity.error()));
  const uint64_t now = now_ms();
  if (Status allowed = settle_and_check_start(app, inner, input, scheduled, now); !allowed) {
    return tallowen::fail(std::move(allowed.error()));
  }
  if (Status made_way = make_way_for_start(app, inner, scheduled, now); !made_way) {
    return tallowen::fail(std::move(made_way.error()));
  }
  const std::optional<std::vector<std::string>> invite_ids = std::exchange(input.invite_device_ids, std::nullopt);
  const SessionView view = add_started_session(app, inner, std::move(input), std::move(*identity));
  guard.reset();
  announce_start(app, *database, view, invite_ids, scheduled);
  return view;
}

// ---- changing a running session --------------------------------------------------------------------------

Result<SessionView> add_time(runtime::App& app, const SessionState& state, uint64_t id, uint32_t minutes) {
  const SessionGuard guard = state.lock();
  const uint64_t now = advance_for_command(app, *guard);
  Result<ActiveSession*> found = timer_session(*guard, id);
  if (!found) return tallowen::fail(std::move(found.error()));
  ActiveSession* session = *found;
  if (session->phase == SessionPhase::completed) return tallowen::fail("completed");
  if (minutes > 0) {
    const uint64_t added = std::min<uint64_t>(static_cast<uint64_t>(minutes) * 60, kMaxU32);
    session->total_seconds = saturating_add_u32(session->total_seconds, added);
    if (session->phase == SessionPhase::on_break) {
      session->frozen_remain_seconds = saturating_add_u32(session->frozen_remain_seconds, added);
    } else {
      session->ends_at_ms = saturating_add(session->ends_at_ms, added * 1000);
    }
    logging::log_info(kTarget, "session '{}' extended by {} min", session->name, minutes);
    persist_sessions(guard->sessions);
    push_app_enforcement(app, *guard);
  }
  return session_view(*session, now);
}

// ---- commands ---------------------------------------------------------------------------------------------

Result<std::string> get_sessions(runtime::App& app, const SessionState& state, const nlohmann::json&) {
  return records::session_views_response(list_sessions(app, state));
}

Result<std::string> start_session(runtime::App& app, const SessionState& state, const nlohmann::json& args) {
  Result<StartSessionInput> input = records::read_required_arg(args, "start_session", "input",
                                                               records::read_start_session_input);
  if (!input) return tallowen::fail(std::move(input.error()));
  Result<records::AuthScope> expected = records::read_auth_scope_arg(args, "start_session");
  if (!expected) return tallowen::fail(std::move(expected.error()));
  Result<SessionView> view = start_focus_session(app, state, std::move(*input), *expected);
  if (!view) return tallowen::fail(std::move(view.error()));
  return records::session_view_response(*view);
}

Result<std::string> stop_session(runtime::App& app, const SessionState& state, const nlohmann::json& args) {
  Result<uint64_t> id = read_id(args, "stop_session");
  if (!id) return tallowen::fail(std::move(id.error()));
  const SessionGuard guard = state.lock();
  const uint64_t now = advance_for_command(app, *guard);
  ActiveSession* session = find_session(*guard, *id);
  if (session == nullptr) return records::optional_session_view_response(std::nullopt);
  if (session->hard_lock && session->phase != SessionPhase::completed) return tallowen::fail("locked_in");

  record_focus_event(app, *session, false, now);
  const SessionView view = session_view(*session, now);
  if (session->recorded) {
    std::erase_if(guard->sessions, [&](const ActiveSession& each) { return &each == session; });
  } else {
    session->phase = SessionPhase::completed;
  }
  apply_site_block(*guard);
  logging::log_info(kTarget, "session stopped: '{}' ({} killed)", view.name, view.killed_total);
  if (guard->sessions.empty()) {
    clear_persisted_sessions();
  } else {
    persist_sessions(guard->sessions);
  }
  push_app_enforcement(app, *guard);
  session_peers(app).remote_end->spawn_remote_session_end(app, *id);
  return records::optional_session_view_response(view);
}

Result<std::string> start_break(runtime::App& app, const SessionState& state, const nlohmann::json& args) {
  Result<uint64_t> id = read_id(args, "start_break");
  if (!id) return tallowen::fail(std::move(id.error()));
  const SessionGuard guard = state.lock();
  const uint64_t now = advance_for_command(app, *guard);
  Result<ActiveSession*> found = timer_session(*guard, *id);
  if (!found) return tallowen::fail(std::move(found.error()));
  ActiveSession* session = *found;
  if (session->phase != SessionPhase::running) return tallowen::fail("not_running");
  if (!session->breaks_on || session->break_len_seconds == 0) return tallowen::fail("breaks_disabled");

  const uint64_t left_ms = session->ends_at_ms > now ? session->ends_at_ms - now : 0;
  const uint64_t left_seconds = left_ms / 1000 + (left_ms % 1000 != 0 ? 1 : 0);
  session->frozen_remain_seconds = static_cast<uint32_t>(std::min<uint64_t>(session->total_seconds, left_seconds));
  session->break_ends_at_ms = saturating_add(now, static_cast<uint64_t>(session->break_len_seconds) * 1000);
  session->phase = SessionPhase::on_break;
  enforce_change(app, *guard);
  return records::session_view_response(session_view(*session, now));
}

Result<std::string> end_break(runtime::App& app, const SessionState& state, const nlohmann::json& args) {
  Result<uint64_t> id = read_id(args, "end_break");
  if (!id) return tallowen::fail(std::move(id.error()));
  const SessionGuard guard = state.lock();
  const uint64_t now = advance_for_command(app, *guard);
  Result<ActiveSession*> found = timer_session(*guard, *id);
  if (!found) return tallowen::fail(std::move(found.error()));
  ActiveSession* session = *found;
  if (session->phase != SessionPhase::on_break) return tallowen::fail("not_on_break");

  session->phase = SessionPhase::running;
  session->ends_at_ms = saturating_add(now, static_cast<uint64_t>(session->frozen_remain_seconds) * 1000);
  session->break_ends_at_ms = 0;
  enforce_change(app, *guard);
  return records::session_view_response(session_view(*session, now));
}

Result<std::string> add_session_targets(runtime::App& app, const SessionState& state, const nlohmann::json& args) {
  Result<uint64_t> id = read_id(args, "add_session_targets");
  if (!id) return tallowen::fail(std::move(id.error()));
  using Names = std::vector<std::string>;
  Result<Names> executables = records::read_typed_arg<Names>(args, "add_session_targets", "executables");
  if (!executables) return tallowen::fail(std::move(executables.error()));
  Result<Names> sites = records::read_typed_arg<Names>(args, "add_session_targets", "sites");
  if (!sites) return tallowen::fail(std::move(sites.error()));

  const SessionGuard guard = state.lock();
  const uint64_t now = advance_for_command(app, *guard);
  ActiveSession* session = find_session(*guard, *id);
  if (session == nullptr) return tallowen::fail("no_session");
  if (session->phase == SessionPhase::completed) return tallowen::fail("completed");

  for (const std::string& entry : *executables) {
    const std::string_view trimmed = blocking::trim_white_space(entry);
    if (trimmed.empty()) continue;
    const bool known = std::ranges::any_of(session->executables,
                                           [&](const std::string& existing) { return tallowen::platform::equal_ignoring_ascii_case(existing, trimmed); });
    if (!known) session->executables.emplace_back(trimmed);
  }
  session->exe_set = blocking::exe_name_set(session->executables);
  std::vector<std::string> combined = session->sites;
  combined.insert(combined.end(), sites->begin(), sites->end());
  session->sites = blocking::normalize_sites(combined);
  logging::log_info(kTarget, "session '{}' now blocks {} app(s) + {} site(s)", session->name,
                    session->executables.size(), session->sites.size());
  enforce_change(app, *guard);
  return records::session_view_response(session_view(*session, now));
}

Result<std::string> add_session_time(runtime::App& app, const SessionState& state, const nlohmann::json& args) {
  Result<uint64_t> id = read_id(args, "add_session_time");
  if (!id) return tallowen::fail(std::move(id.error()));
  Result<uint32_t> minutes = records::read_typed_arg<uint32_t>(args, "add_session_time", "minutes");
  if (!minutes) return tallowen::fail(std::move(minutes.error()));
  Result<SessionView> view = add_time(app, state, *id, *minutes);
  if (!view) return tallowen::fail(std::move(view.error()));
  return records::session_view_response(*view);
}

}  // namespace tallowen::session
