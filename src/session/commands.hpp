// The entry points of the session engine that run under the session mutex on behalf of a caller: the three
// ways into the session list (lock_sessions, any_session_active, list_sessions), the start of a focus
// session, the session commands of the web interface (list, start, stop, breaks, added targets, added time).
//
// Lock order: session mutex, AUTH_LOCK, database mutex. Only a start is refused while an update installs.
// Commands read their arguments from the call's argument object before the mutex is taken and answer JSON
// text or one error string.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/app.hpp"
#include "platform/result.hpp"
#include "records/account.hpp"
#include "records/session.hpp"
#include "session/session.hpp"

namespace tallowen::session {

inline constexpr std::string_view kHistoryWriteRefusal =
    "Could not save the previous focus history. Retry after checking storage.";

// ---- access to the list --------------------------------------------------------------------------------------

// The held mutex, or "Tallowen is updating. Please try again in a moment." when `updating` is set once it is
// held (the flag is read after the wait, so a start queued behind another holder is still refused).
Result<SessionGuard> lock_sessions(const SessionState& state);

// True when a session of the list is running or on a break.
bool any_session_active(const SessionState& state);

// Brings every session up to date, applies the site block, writes `session.json` when a session completed or
// left a break, and answers the views: manual sessions first, then the others, each group by start.
std::vector<SessionView> list_sessions(runtime::App& app, const SessionState& state);

// ---- starting --------------------------------------------------------------------------------------------

// Starts a focus session by hand (with the caller's scope) or from the schedule (`origin_event_id` set, no
// scope). Answers the new session's view or the refusal's text; a refusal adds no session.
Result<SessionView> start_focus_session(runtime::App& app, const SessionState& state, StartSessionInput input,
                                        const std::optional<records::AuthScope>& expected);

// ---- changing a running session --------------------------------------------------------------------------

// Adds whole minutes to a running or paused session (saturating); answers its view, or "no_session",
// "friend_focus_timer_fixed", "completed".
Result<SessionView> add_time(runtime::App& app, const SessionState& state, uint64_t id, uint32_t minutes);

// ---- commands of the web interface --------------------------------------------------------------------------

Result<std::string> get_sessions(runtime::App& app, const SessionState& state, const nlohmann::json& args);
Result<std::string> start_session(runtime::App& app, const SessionState& state, const nlohmann::json& args);
Result<std::string> stop_session(runtime::App& app, const SessionState& state, const nlohmann::json& args);
Result<std::string> start_break(runtime::App& app, const SessionState& state, const nlohmann::json& args);
Result<std::string> end_break(runtime::App& app, const SessionState& state, const nlohmann::json& args);
Result<std::string> add_session_targets(runtime::App& app, const SessionState& state, const nlohmann::json& args);
Result<std::string> add_session_time(runtime::App& app, const SessionState& state, const nlohmann::json& args);

}  // namespace tallowen::session
