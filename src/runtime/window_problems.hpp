// Problems that the window tells the user about once: the database was found damaged and set aside for a fresh
// one, it could not be used at all (this run keeps its data in memory), the sessions could not be saved, a
// browser opened before a site block must be restarted before web friction can act in it, or a browser does not
// let web friction read its address bar at all. One problem per kind,
// raised by the backend and dismissed by the window (or withdrawn by the backend once it is gone). Every change
// emits "storage-notice" (payload null) through the listener start-up installs. The database problem is also kept
// in the local store, so that it waits for the window across restarts until the user dismissed it. The event,
// the commands and the store key keep their older name "storage notice".
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "runtime/app.hpp"
#include "store/database.hpp"

namespace tallowen::runtime {

inline constexpr std::string_view kWindowProblemEvent = "storage-notice";
// Kinds. database_reset's detail: {"file": the damaged copy's name, "reason": why, "kept_focus_events" and
// "kept_values": the rows of the history and of the other saved values the fresh store holds of it};
// database_unavailable's (the file could not be used nor moved aside, this run keeps its data in memory, the
// history waits in the session file): {"file": its path, "reason": why}; sessions_not_saved's: {"error": the
// failed write's text}; browser_restart's and browser_unwatched's: {}.
inline constexpr std::string_view kDatabaseReset = "database_reset";
inline constexpr std::string_view kDatabaseUnavailable = "database_unavailable";
inline constexpr std::string_view kSessionsNotSaved = "sessions_not_saved";
inline constexpr std::string_view kBrowserRestart = "browser_restart";
inline constexpr std::string_view kBrowserUnwatched = "browser_unwatched";
// The store key that keeps the database problem until it is dismissed.
inline constexpr std::string_view kDatabaseResetKey = "database_reset_notice";

struct WindowProblem {
  std::string kind;
  nlohmann::json detail;
};

// Called after every change (start-up emits the event through the shell); none by default.
void set_window_problem_listener(std::function<void()> listener);

// Adds the problem, or replaces the detail of the one of that kind; true when it was not there before.
bool raise_window_problem(std::string_view kind, nlohmann::json detail);
// Removes the problem of that kind when there is one.
void withdraw_window_problem(std::string_view kind);
// The problems in the order they were first raised.
std::vector<WindowProblem> window_problems();

// Start-up: remembers the problem of a database that was just set aside in the (fresh) store, and raises the
// one a previous run left undismissed.
void keep_database_reset_problem(const store::Db& db, const store::SetAsideDb& set_aside);
void raise_kept_database_problem(const store::Db& db);

// Commands: `storage_notices` answers [{kind, detail}, ...]; `storage_notice_dismiss` (`kind`) removes one and
// answers null.
Result<std::string> window_problems_command(runtime::App& app, const nlohmann::json& args);
Result<std::string> window_problem_dismiss(runtime::App& app, const nlohmann::json& args);

}  // namespace tallowen::runtime
