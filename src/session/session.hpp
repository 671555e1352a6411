// The synchronous core of the session engine: the shared session state behind the session mutex, making a
// session from a start's input, and the phase step with completion into a focus event. The session file, the
// views, the site block, the order push and the restore at start-up have their own files beside this one.
//
// Every function below that takes a `SessionInner` or a session from it runs while its caller holds the session
// mutex; the pipe exchanges, hosts-file edits and `session.json` writes they make are blocking calls made under
// that lock (each pipe exchange is bounded, see ipc.hpp). Times are wall-clock milliseconds since the epoch.
// Log records go to the target "tallowen::session".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/app.hpp"
#include "platform/fair_mutex.hpp"
#include "platform/lock_order.hpp"
#include "platform/result.hpp"
#include "records/session.hpp"

namespace tallowen::session {

using records::ActiveSession;
using records::SessionKind;
using records::SessionPhase;
using records::SessionView;
using records::StartSessionInput;
using tallowen::Result;
using tallowen::Status;

inline constexpr std::string_view kTarget = "tallowen::session";

// The one entry of `applied_sites` before anything was applied: a NUL byte and "reconcile-on-boot". No host
// name equals it, so the first site-block pass after a start always sends.
inline constexpr std::string_view kReconcileOnBoot{"\0reconcile-on-boot", 18};

// Longest session the engine accepts, and the longest break of a hard-locked session.
inline constexpr uint32_t kMaxTotalSeconds = 86'400;
inline constexpr uint32_t kMaxHardLockBreakSeconds = 3'600;
// How long after a start blocked attempts are not reported to a study room.
inline constexpr uint64_t kAttemptGraceMs = 3'000;

inline constexpr std::string_view kUpdatingRefusal = "Tallowen is updating. Please try again in a moment.";

// The application's own hosts-file writes (made when the blocker service cannot be reached) for one union: after
// a failed write the next waits min(2^(failures - 1), 60) s, or for another union when the file is UTF-16; a
// failure's text is logged once.
struct LocalHostsRetry {
  std::vector<std::string> sites;  // the union these failures are for
  uint32_t failures = 0;
  int64_t next_try_ns = 0;  // monotonic clock; no local write before
  bool until_change = false;
  std::optional<std::string> logged;  // the failure text last logged
};

// The value behind the session mutex.
struct SessionInner {
  std::vector<ActiveSession> sessions;  // in the order they were added
  std::vector<std::string> applied_sites{std::string(kReconcileOnBoot)};  // last union put in force
  // The blocker service's refusal of the orders last shown to the user, until it accepts them again.
  std::optional<std::string> refused_orders = std::nullopt;
  LocalHostsRetry hosts_retry;
};

class SessionState;

// Holds the session mutex while alive.
class SessionGuard {
 public:
  SessionGuard(SessionGuard&& other) noexcept;
  SessionGuard& operator=(SessionGuard&&) = delete;
  SessionGuard(const SessionGuard&) = delete;
  SessionGuard& operator=(const SessionGuard&) = delete;
  ~SessionGuard();

  SessionInner& operator*() const { return *inner_; }
  SessionInner* operator->() const { return inner_; }

 private:
  friend class SessionState;
  SessionGuard(tallowen::platform::FairMutex& mutex, SessionInner& inner) : mutex_(&mutex), inner_(&inner) {}
  tallowen::platform::FairMutex* mutex_;
  SessionInner* inner_;
};

// The name the application registers the session state under, as errors about it say.
inline constexpr std::string_view kSessionStateName = "tallowen::session::SessionState";

// The registered state: a shared handle to the session mutex over `SessionInner`, and the `updating` flag
// the updater sets while it hands an installer over. Copies share both.
class SessionState {
 public:
  SessionState();

  // Waits for the mutex; waiters are served in arrival order.
  SessionGuard lock() const;
  // Takes the mutex only when nobody holds or waits for it.
  std::optional<SessionGuard> try_lock() const;

  std::atomic<bool>& updating() const { return *updating_; }

 private:
  struct Shared {
    tallowen::platform::FairMutex mutex{tallowen::platform::LockRank::session};
    SessionInner inner;
  };
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<std::atomic<bool>> updating_;
};

// An empty list, `applied_sites` = the reconcile-on-boot entry, not updating.
SessionState new_session_state();

// ---- making sessions ---------------------------------------------------------------------------------------

// The clock's now, raised by 1 until no session of the list (completed ones included) started then.
uint64_t unique_start_ms(std::span<const ActiveSession> sessions);

// A running session from a start's input: sites normalised, executables as given with their name set, a
// hard-locked session's break capped at 3,600 s, a new runtime id and a 3 s attempt grace.
ActiveSession new_active_session(StartSessionInput input, uint64_t start_ms);

// A study-room session from the room's timeline at start time t (which is also its "now"); fails
// "friend_focus_invalid_timeline", "friend_focus_not_started", "friend_focus_expired" or "no_targets".
Result<ActiveSession> room_session_from_timeline(std::string_view room_id, uint64_t room_start_ms,
                                                 uint64_t room_end_ms, StartSessionInput input, uint64_t t);

// While a study-room session is unfinished: "busy" for a scheduled start, "friend_focus_active" otherwise.
Status room_session_guard(std::span<const ActiveSession> sessions, bool scheduled);

// ---- phases and completion ---------------------------------------------------------------------------------

// The phase rules that need no side effects: a study-room session follows its room and never pauses; any other
// session leaves a break that is over.
void settle_break(ActiveSession& session, uint64_t now);

// The phase step: a study-room session follows its room's end and never pauses; a break that is over ends;
// a running session at or past its end completes. A completed, unrecorded session gets its focus event
// written (retried on every step). On completion in this call, "session-event" {"kind":"completed"} is emitted
// and the "nDone" notification shown. True when the session completed in this call.
bool advance_session(runtime::App& app, ActiveSession& session, uint64_t now);

// The phase step over the list, then the site-block pass; true when a session completed or left a break.
bool advance_all_sessions(runtime::App& app, SessionInner& inner, uint64_t now);

// Writes the session's focus event once: built at the first attempt and kept in `pending_event` until a
// write succeeds; failures are logged and retried by later calls. Written to a store in memory, the event also
// stays pending in `session.json` until a start with a store that lasts (session_file.hpp).
void record_focus_event(runtime::App& app, ActiveSession& session, bool completed, uint64_t now);

// The focus event of the session at now (what `record_focus_event` stores when nothing is pending).
records::FocusEventInput focus_event_of(const ActiveSession& session, bool completed, uint64_t now);
}  // namespace tallowen::session
