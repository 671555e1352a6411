#include "session/session.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "store/focus_events.hpp"
#include "blocking/domain.hpp"
#include "store/focus_event_sync.hpp"
#include "runtime/notify.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "platform/repeated_failure.hpp"
#include "blocking/process.hpp"
#include "session/session_file.hpp"
#include "session/site_block.hpp"
#include "session/time_math.hpp"
#include "session/views.hpp"

namespace tallowen::session {

namespace {

namespace logging = tallowen::platform;
using records::FocusEventInput;

constexpr uint64_t kMaxRoomSpanMs = 86'400'000;

}  // namespace

// ---- state -------------------------------------------------------------------------------------------------

SessionGuard::SessionGuard(SessionGuard&& other) noexcept
    : mutex_(std::exchange(other.mutex_, nullptr)), inner_(other.inner_) {}

SessionGuard::~SessionGuard() {
  if (mutex_ != nullptr) mutex_->unlock();
}

SessionState::SessionState()
    : shared_(std::make_shared<Shared>()), updating_(std::make_shared<std::atomic<bool>>(false)) {}

SessionGuard SessionState::lock() const {
  shared_->mutex.lock();
  return SessionGuard(shared_->mutex, shared_->inner);
}

std::optional<SessionGuard> SessionState::try_lock() const {
  if (!shared_->mutex.try_lock()) return std::nullopt;
  return SessionGuard(shared_->mutex, shared_->inner);
}

SessionState new_session_state() { return SessionState(); }

// ---- making sessions ---------------------------------------------------------------------------------------

uint64_t unique_start_ms(std::span<const ActiveSession> sessions) {
  uint64_t start = tallowen::platform::clock().now_ms();
  std::unordered_set<uint64_t> taken;
  for (const ActiveSession& session : sessions) taken.insert(session.started_at_ms);
  while (taken.contains(start)) ++start;
  return start;
}

ActiveSession new_active_session(StartSessionInput input, uint64_t start_ms) {
  ActiveSession session;
  session.name = std::move(input.name);
  session.total_seconds = input.total_seconds;
  session.executables = std::move(input.executables);
  session.sites = blocking::normalize_sites(input.sites);
  session.hard_lock = input.hard_lock;
  session.breaks_on = input.breaks_on;
  session.break_len_seconds =
      input.hard_lock ? std::min(input.break_len_seconds, kMaxHardLockBreakSeconds) : input.break_len_seconds;
  session.break_every_seconds = input.break_every_seconds;
  session.phase = SessionPhase::running;
  session.ends_at_ms = saturating_add(start_ms, seconds_to_ms(input.total_seconds));
  session.frozen_remain_seconds = input.total_seconds;
  session.started_at_ms = start_ms;
  session.origin_event_id = std::move(input.origin_event_id);
  session.exe_set = blocking::exe_name_set(session.executables);
  session.runtime_id = records::next_session_runtime_id();
  session.attempt_grace_until_ms = saturating_add(start_ms, kAttemptGraceMs);
  return session;
}

Result<ActiveSession> room_session_from_timeline(std::string_view room_id, uint64_t room_start_ms,
                                                 uint64_t room_end_ms, StartSessionInput input, uint64_t t) {
  if (blocking::trim_white_space(room_id).empty() || room_end_ms <= room_start_ms ||
      room_end_ms - room_start_ms > kMaxRoomSpanMs) {
    return tallowen::fail("friend_focus_invalid_timeline");
  }
  if (t < room_start_ms) return tallowen::fail("friend_focus_not_started");
  if (t >= room_end_ms) return tallowen::fail("friend_focus_expired");

  input.total_seconds = clamp_u32(seconds_until(room_end_ms, t));
  input.breaks_on = false;
  input.break_len_seconds = 0;
  input.break_every_seconds = 0;
  input.origin_event_id.reset();
  input.invite_device_ids.reset();
  ActiveSession session = new_active_session(std::move(input), t);
  if (session.exe_set.empty() && session.sites.empty()) return tallowen::fail("no_targets");
  // The room's end from the start, as every phase step sets it: the order the service gets at once then stays
  // the same, and its kills are not dropped as charged to an older order when it is sent again.
  session.ends_at_ms = room_end_ms;
  session.friend_focus_starts_at_ms = room_start_ms;
  session.friend_focus_ends_at_ms = room_end_ms;
  session.friend_focus_room_id = std::string(room_id);
  return session;
}

Status room_session_guard(std::span<const ActiveSession> sessions, bool scheduled) {
  const bool room_running = std::ranges::any_of(sessions, [](const ActiveSession& session) {
    return session.friend_focus_room_id && session.phase != SessionPhase::completed;
  });
  if (room_running) return tallowen::fail(scheduled ? "busy" : "friend_focus_active");
  return {};
}

// ---- phases and completion ---------------------------------------------------------------------------------

// The phase rules that need no side effects: a study-room session follows its room and never pauses; any other
// session leaves a break that is over.
void settle_break(ActiveSession& session, uint64_t now) {
  if (session.friend_focus_room_id) {
    if (session.friend_focus_ends_at_ms) session.ends_at_ms = *session.friend_focus_ends_at_ms;
    session.breaks_on = false;
    session.break_ends_at_ms = 0;
    if (session.phase == SessionPhase::on_break) session.phase = SessionPhase::running;
    return;
  }
  if (session.phase == SessionPhase::on_break && now >= session.break_ends_at_ms) {
    session.phase = SessionPhase::running;
    session.ends_at_ms = saturating_add(now, seconds_to_ms(session.frozen_remain_seconds));
    session.break_ends_at_ms = 0;
  }
}

bool advance_session(runtime::App& app, ActiveSession& session, uint64_t now) {
  settle_break(session, now);
  const bool completed_now = session.phase == SessionPhase::running && now >= session.ends_at_ms;
  if (completed_now) session.phase = SessionPhase::completed;
  if (session.phase == SessionPhase::completed && !session.recorded) record_focus_event(app, session, true, now);
  if (completed_now) {
    const nlohmann::json payload = {{"kind", "completed"},
                                    {"snapshot", session_view_to_value(session_view(session, now))}};
    app.shell().emit("session-event", payload);
    const runtime::NoticeText text = runtime::session_complete_notice(runtime::interface_language(app), session.name);
    runtime::notify(app, "nDone", text.title, text.body);
  }
  return completed_now;
}

bool advance_all_sessions(runtime::App& app, SessionInner& inner, uint64_t now) {
  bool changed = false;
  for (ActiveSession& session : inner.sessions) {
    const bool was_on_break = session.phase == SessionPhase::on_break;
    if (advance_session(app, session, now)) changed = true;
    if (was_on_break && session.phase == SessionPhase::running) changed = true;
  }
  apply_site_block(inner);
  return changed;
}

FocusEventInput focus_event_of(const ActiveSession& session, bool completed, uint64_t now) {
  FocusEventInput event;
  event.name = session.name;
  event.started_at_ms = session.started_at_ms;
  event.ended_at_ms = completed ? std::min(session.ends_at_ms, now) : now;
  event.planned_seconds = session.total_seconds;
  event.completed = completed;
  event.hard_lock = session.hard_lock;
  event.killed_total = session.killed_total;
  const uint32_t remain = remain_seconds(session, now);
  const uint32_t focused = session.total_seconds > remain ? session.total_seconds - remain : 0;
  const uint64_t elapsed =
      event.ended_at_ms > event.started_at_ms ? (event.ended_at_ms - event.started_at_ms) / 1000 : 0;
  event.actual_seconds = std::min(focused, clamp_u32(elapsed));
  event.site_hits = session.site_hit_count;
  return event;
}

void record_focus_event(runtime::App& app, ActiveSession& session, bool completed, uint64_t now) {
  if (session.recorded) return;
  Status written;
  bool lasting = true;
  if (const store::Db* database = app.state<store::Db>(); database == nullptr) {
    written = tallowen::fail("local store not open");
  } else {
    const store::DbLock lock = store::lock_db(*database);
    if (!session.pending_event) session.pending_event = focus_event_of(session, completed, now);
    written = session.event_identity
                  ? store::enqueue_focus_event(lock.connection(), *session.event_identity, *session.pending_event)
                  : store::insert_focus_event(lock.connection(), *session.pending_event, session.started_at_ms);
    lasting = database->lasting();
    if (written) {
      // A store in memory does not last: the session file keeps the event until a start with one that does.
      if (!lasting) keep_for_lasting_store(session);
      session.recorded = true;
      session.pending_event.reset();
    }
  }
  // The tick retries every half second: a cause is logged once, and its count when it clears.
  static tallowen::platform::RepeatedFailure writes(kTarget, "recording a focus event");
  if (!written) {
    if (writes.failed(written.error()))
      logging::log_warn(kTarget, "failed to record focus event for '{}': {}", session.name, written.error());
    return;
  }
  writes.succeeded();
  store::FOCUS_EVENT_SYNC_WAKE.notify();
  logging::log_info(kTarget, "recorded focus event: '{}' (completed={}, {} killed){}", session.name, completed,
                    session.killed_total,
                    lasting ? "" : " in the store in memory; session.json keeps it for a start whose store lasts");
}

}  // namespace tallowen::session
