#include "session/restore.hpp"

#include <algorithm>
#include <utility>

#include "blocking/process.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "session/order_push.hpp"
#include "session/session_file.hpp"
#include "session/site_block.hpp"
#include "session/views.hpp"

namespace tallowen::session {

namespace {

namespace logging = tallowen::platform;

std::string_view phase_name(SessionPhase phase) {
  return records::unit_enum_variants(phase)[static_cast<std::size_t>(phase)];
}

}  // namespace

void restore_sessions(runtime::App& app, const SessionState& state) {
  std::optional<SessionGuard> guard = state.try_lock();
  if (!guard) {
    logging::log_warn(kTarget, "session restore deferred: {}", "session state busy during restore");
    return;
  }
  if (state.updating().load()) {
    guard.reset();
    logging::log_warn(kTarget, "session restore deferred: {}", kUpdatingRefusal);
    return;
  }

  // Sessions an earlier run kept for a store that lasts come back from the file like the others.
  forget_sessions_kept_for_lasting_store();
  bool damaged = false;
  std::vector<ActiveSession> sessions = read_session_file(damaged);
  const uint64_t now = tallowen::platform::clock().now_ms();
  bool recorded = false;
  for (ActiveSession& session : sessions) {
    session.exe_set = blocking::exe_name_set(session.executables);
    if (session.hard_lock) session.break_len_seconds = std::min(session.break_len_seconds, kMaxHardLockBreakSeconds);
    settle_break(session, now);
    if (session.phase == SessionPhase::running && now >= session.ends_at_ms) {
      session.phase = SessionPhase::completed;
      logging::log_info(kTarget, "restored session '{}': expired while away", session.name);
      record_focus_event(app, session, true, now);
      recorded = true;
    } else {
      logging::log_info(kTarget, "restored session '{}' (phase {}, {}s remaining)", session.name,
                    phase_name(session.phase), remain_seconds(session, now));
    }
  }
  std::erase_if(sessions, [](const ActiveSession& session) {
    if (!session.exe_set.empty() || !session.sites.empty()) return false;
    logging::log_warn(kTarget, "dropping restored session '{}': nothing to block", session.name);
    return true;
  });

  // The file learns at once of the events just recorded (a kill now leaves nothing to record twice: the insert
  // is idempotent on the session), and what could be read replaces a damaged file (its copy is kept beside).
  if (recorded || damaged) persist_sessions(sessions);

  SessionInner restored;
  restored.sessions = std::move(sessions);
  apply_site_block(restored);
  push_app_enforcement(app, restored);
  **guard = std::move(restored);
}

}  // namespace tallowen::session
