// The synchronous core of the session engine: the shared session state and `session.json`, the phase step with
// completion into a focus event, the session view, the site-block pass with the enforcement orders sent to the
// blocker service (or the hosts file written directly when the service cannot be reached), and the restore at
// start-up.
//
// Every function below that takes a `SessionInner` or a session from it runs while its caller holds the session
// mutex; the pipe exchanges, hosts-file edits and `session.json` writes they make are blocking calls made under
// that lock (each pipe exchange is bounded, see ipc.hpp). Times are wall-clock milliseconds since the epoch.
// Log records go to the target "tallowen::session".
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/app.hpp"
#include "platform/atomic_file.hpp"
#include "platform/fair_mutex.hpp"
#include "platform/lock_order.hpp"
#include "platform/result.hpp"
#include "records/pipe.hpp"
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
// The longest a hard-locked order runs ahead, as the blocker service holds it.
inline constexpr uint64_t kMaxHardOrderAheadMs = 48ull * 3'600'000;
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

// ---- session.json ------------------------------------------------------------------------------------------

// <application data folder>/session.json; none (logged) when the folder cannot be named.
std::optional<std::filesystem::path> session_file_path();

// Writes the list to `session.json` through `session.json.tmp`; the old file stays whole when that fails. A
// failure is logged and reported to the window (the storage notice "sessions_not_saved") once, until a later
// write (the callers write again after changes and every few seconds) succeeds and withdraws it. `faults`
// makes one step of the write fail (tests).
Status persist_sessions(const std::vector<ActiveSession>& sessions,
                        const tallowen::platform::ReplaceFaults& faults = {});

// Deletes `session.json` when it exists; a failure is logged.
void clear_persisted_sessions();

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

// The phase step: a study-room session follows its room's end and never pauses; a break that is over ends;
// a running session at or past its end completes. A completed, unrecorded session gets its focus event
// written (retried on every step). On completion in this call, "session-event" {"kind":"completed"} is emitted
// and the "nDone" notification shown. True when the session completed in this call.
bool advance_session(runtime::App& app, ActiveSession& session, uint64_t now);

// The phase step over the list, then the site-block pass; true when a session completed or left a break.
bool advance_all_sessions(runtime::App& app, SessionInner& inner, uint64_t now);

// Writes the session's focus event once: built at the first attempt and kept in `pending_event` until a
// write succeeds; failures are logged and retried by later calls.
void record_focus_event(runtime::App& app, ActiveSession& session, bool completed, uint64_t now);

// The focus event of the session at now (what `record_focus_event` stores when nothing is pending).
records::FocusEventInput focus_event_of(const ActiveSession& session, bool completed, uint64_t now);

// ---- views -------------------------------------------------------------------------------------------------

SessionKind session_kind(const ActiveSession& session);
SessionView session_view(const ActiveSession& session, uint64_t now);
nlohmann::json session_view_to_value(const SessionView& view);
std::vector<SessionView> session_views(std::span<const ActiveSession> sessions, uint64_t now);
// The views of the sessions that are not completed, in list order.
std::vector<SessionView> session_views_for_heartbeat(std::span<const ActiveSession> sessions, uint64_t now);
// The ids reported in the previous round and missing from this one.
std::vector<uint64_t> ended_since_last_round(std::span<const uint64_t> previous, std::span<const uint64_t> current);

// ---- site block and enforcement orders ---------------------------------------------------------------------

// The sorted, de-duplicated sites of the running sessions.
std::vector<std::string> running_site_union(std::span<const ActiveSession> sessions);

// The site-block pass: publishes the web-friction policy, and when the union differs from `applied_sites`
// sends `Apply` or `Clear` to the blocker service, falling back to the hosts file when the service cannot be
// reached and the file may be written. `applied_sites` changes only on success.
void apply_site_block(SessionInner& inner);

// One order per session that is not completed and has executables or sites; a paused session's order starts
// at its break's end and lasts for the focus time it has left. A hard-locked order ends at most 48 hours after
// `now` (on a whole hour, so that it changes once an hour): the service holds no lock longer, and the orders
// sent while the session runs renew it until the session's end.
std::vector<records::AppEnforceEntry> app_enforce_entries(std::span<const ActiveSession> sessions, uint64_t now);

// Sends `SetApps` with every order (also none). A refusal by the service is logged as a warning and shown to
// the user once (a notification and an inbox notice), until the service accepts the orders again; an
// unreachable service is logged at debug level.
void push_app_enforcement(runtime::App& app, SessionInner& inner);

// True when the blocker service answers `Ping`, else whether this process may write the hosts file.
bool site_blocking_available();

// ---- restore -----------------------------------------------------------------------------------------------

// What a `session.json` text holds: every session that reads, in file order, and why each part that does not
// was left out ("session 2: missing field `phase` at line 1 column 812"), one line per session lost. The list is
// read entry by entry; when its whole does not parse, every session whose bytes are intact is still kept, wherever
// the damage lies (records/damaged_list.hpp). An object is the older file of one session.
struct SessionFileContent {
  std::vector<ActiveSession> sessions;
  std::vector<std::string> left_out;
};
SessionFileContent read_session_file_text(std::string_view text);

// Fills the state from `session.json` at start-up: settles breaks and sessions that ended while the application
// was closed (no events, no notifications), drops sessions that block nothing, and puts the rest in force with
// one site-block pass and one `SetApps`. Does not wait for the mutex; never fails. A session recorded here is
// written to the file at once (and its focus event is idempotent on the session: a kill between the two records
// nothing twice). A file with a part that cannot be read is logged part by part, kept as
// `session.json.bad-<UTC time>` (never over an earlier copy), and replaced at once by what could be read.
void restore_sessions(runtime::App& app, const SessionState& state);

}  // namespace tallowen::session
