// The restore at start-up: the sessions of `session.json` settled against the clock and put in force.
// Log records go to "tallowen::session".
#pragma once

#include "runtime/app.hpp"
#include "session/session.hpp"

namespace tallowen::session {

// Fills the state from `session.json` at start-up: settles breaks and sessions that ended while the application
// was closed (no events, no notifications), drops sessions that block nothing, and puts the rest in force with
// one site-block pass and one `SetApps`. Does not wait for the mutex; never fails. A session recorded here is
// written to the file at once (and its focus event is idempotent on the session: a kill between the two records
// nothing twice). A file with a part that cannot be read is logged part by part, kept as
// `session.json.bad-<UTC time>` (never over an earlier copy), and replaced at once by what could be read.
void restore_sessions(runtime::App& app, const SessionState& state);

}  // namespace tallowen::session
