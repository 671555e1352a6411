// The session tick: every half second the sessions advance, notices are shown, the site block is re-applied,
// `session.json` and the enforcement orders are refreshed, blocked programs are ended by the application
// itself, and kills and web-friction redirects are counted on the sessions and handed to the study-room
// reporter. Also the pure accounting of that evidence (kills, service hits, redirects).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <utility>
#include <vector>

#include "runtime/app.hpp"
#include "friction/policy.hpp"
#include "platform/process_table.hpp"
#include "platform/repeated_failure.hpp"
#include "blocking/process.hpp"
#include "records/pipe.hpp"
#include "session/session.hpp"
#include "session/peers.hpp"

namespace tallowen::session {

inline constexpr std::chrono::milliseconds kTickPeriod{500};
// A hit older than this (or exactly this old) is not reported to a study room.
inline constexpr uint64_t kHitFreshMs = 29'999;

// ---- evidence accounting (callers hold the session mutex) ---------------------------------------------------

// A running session's executable names and runtime id, taken before the termination pass.
struct KillTarget {
  blocking::ExeNameSet exe_set;
  uint64_t runtime_id = 0;
};

// One target per running session in list order, also for sessions without executables.
std::vector<KillTarget> collect_kill_targets(std::span<const ActiveSession> sessions);

// Raises killed_total (saturating) of each running, unexpired session by the terminated processes whose name is
// in its target's set; yields one app attempt per credited study-room session past its start grace.
std::vector<RoomAttempt> account_kills(std::span<ActiveSession> sessions, std::span<const KillTarget> targets,
                                       std::span<const blocking::ProcessEntry> terminated, uint64_t now);

// (started_at_ms, runtime_id) of every running, unexpired session that blocks programs, in list order: the
// blocker service is asked about all of them, since it ends most blocked starts before the application's own
// pass sees them; a session that blocks no program has no kills to ask about.
std::vector<std::pair<uint64_t, uint64_t>> running_session_ids(std::span<const ActiveSession> sessions, uint64_t now);

// Raises killed_total (saturating) of each asked-about session that still runs by the service hits that name it
// and were observed before its end, wherever the wall clock stood at its start: each hit is a blocked start the
// service ended, taken from the service once.
void credit_service_hits(std::span<ActiveSession> sessions, std::span<const std::pair<uint64_t, uint64_t>> requests,
                         std::span<const records::BlockedStart> hits, uint64_t now);

// One app attempt per asked-about, eligible session with a qualifying service hit (the latest one).
std::vector<RoomAttempt> attempts_from_service_hits(std::span<const ActiveSession> sessions,
                                                    std::span<const std::pair<uint64_t, uint64_t>> requests,
                                                    std::span<const records::BlockedStart> hits, uint64_t now);

// One website attempt per eligible session named in any redirect record.
std::vector<RoomAttempt> attempts_from_redirects(std::span<const ActiveSession> sessions,
                                                 std::span<const friction::RedirectRecord> records, uint64_t now);

// ---- the tick ------------------------------------------------------------------------------------------------

// The tick's state across passes. `take_redirects` drains the web-friction queue; `processes` is where the
// termination pass looks, for the processes of `user` (this program's) alone.
class SessionTicker {
 public:
  SessionTicker(runtime::App& app, SessionState state,
                tallowen::platform::ProcessTable& processes = tallowen::platform::system_process_table(),
                std::function<std::vector<friction::RedirectRecord>()> take_redirects = friction::take_friction_hits,
                uint32_t user = tallowen::platform::current_user());

  // One pass at the clock's time, or nothing once the application is ending (runtime::APP_EXITING). An
  // exception inside it ends only that pass (logged); the loop goes on.
  void run_pass();
  // How often the last pass took the session mutex.
  unsigned last_pass_lock_takes() const { return lock_takes_; }

 private:
  void pass();
  SessionGuard take_lock();

  runtime::App& app_;
  SessionState state_;
  tallowen::platform::ProcessTable& processes_;
  std::function<std::vector<friction::RedirectRecord>()> take_redirects_;
  uint32_t user_;
  tallowen::platform::RepeatedFailure kill_refusals_{kTarget, "ending blocked programs"};
  uint64_t passes_ = 0;
  unsigned lock_takes_ = 0;
};

// How long after `elapsed` (time since the loop started) the next tick falls: the next multiple of the period.
std::chrono::nanoseconds until_next_tick(std::chrono::nanoseconds elapsed, std::chrono::nanoseconds period);

// Waits until the next whole period counted from `started` (missed ones dropped), or until the token stops.
void wait_for_next_tick(std::chrono::steady_clock::time_point started, std::chrono::nanoseconds period,
                        std::stop_token stop);

// The background loop: a pass at once, then one on every tick (missed ticks dropped) until the token stops.
void session_tick_loop(runtime::App& app, SessionState state, std::stop_token stop);

}  // namespace tallowen::session
