#include "session/views.hpp"

#include <algorithm>
#include <unordered_set>

#include "session/time_math.hpp"

namespace tallowen::session {

using records::SessionPhase;

// Remaining focus seconds at now, as the view shows them.
uint32_t remain_seconds(const ActiveSession& session, uint64_t now) {
  switch (session.phase) {
    case SessionPhase::running:
      return std::min<uint64_t>(session.total_seconds, seconds_until(session.ends_at_ms, now));
    case SessionPhase::on_break: return session.frozen_remain_seconds;
    case SessionPhase::completed: return 0;
  }
  return 0;
}

SessionKind session_kind(const ActiveSession& session) {
  if (session.friend_focus_room_id) return SessionKind::friend_focus;
  if (session.origin_event_id) return SessionKind::scheduled;
  return SessionKind::manual;
}

SessionView session_view(const ActiveSession& session, uint64_t now) {
  SessionView view;
  view.id = session.started_at_ms;
  view.kind = session_kind(session);
  view.active = session.phase != SessionPhase::completed;
  view.name = session.name;
  view.phase = session.phase;
  view.total_seconds = session.total_seconds;
  view.remain_seconds = remain_seconds(session, now);
  view.break_remain_seconds =
      session.phase == SessionPhase::on_break ? clamp_u32(seconds_until(session.break_ends_at_ms, now)) : 0;
  view.elapsed_seconds = session.total_seconds > view.remain_seconds ? session.total_seconds - view.remain_seconds : 0;
  view.hard_lock = session.hard_lock;
  view.breaks_on = session.breaks_on;
  view.break_len_seconds = session.break_len_seconds;
  view.break_every_seconds = session.break_every_seconds;
  view.executables = session.executables;
  view.sites = session.sites;
  view.killed_total = session.killed_total;
  view.started_at_ms = session.started_at_ms;
  view.origin_event_id = session.origin_event_id;
  view.friend_focus_room_id = session.friend_focus_room_id;
  view.friend_focus_starts_at_ms = session.friend_focus_starts_at_ms;
  view.friend_focus_ends_at_ms = session.friend_focus_ends_at_ms;
  return view;
}

nlohmann::json session_view_to_value(const SessionView& view) { return records::to_value(view); }

std::vector<SessionView> session_views(std::span<const ActiveSession> sessions, uint64_t now) {
  std::vector<SessionView> views;
  views.reserve(sessions.size());
  for (const ActiveSession& session : sessions) views.push_back(session_view(session, now));
  return views;
}

std::vector<SessionView> session_views_for_heartbeat(std::span<const ActiveSession> sessions, uint64_t now) {
  std::vector<SessionView> views;
  for (const ActiveSession& session : sessions) {
    if (session.phase != SessionPhase::completed) views.push_back(session_view(session, now));
  }
  return views;
}

std::vector<uint64_t> ended_since_last_round(std::span<const uint64_t> previous, std::span<const uint64_t> current) {
  const std::unordered_set<uint64_t> still(current.begin(), current.end());
  std::vector<uint64_t> ended;
  for (const uint64_t id : previous) {
    if (!still.contains(id)) ended.push_back(id);
  }
  return ended;
}

}  // namespace tallowen::session
