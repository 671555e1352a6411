// The site-block pass: the union of the running sessions' sites put in force through the blocker service, or
// through the hosts file written directly when the service cannot be reached, with a growing pause between
// failed local writes. Callers hold the session mutex; the pipe exchanges and hosts-file edits are blocking
// calls made under it (each pipe exchange is bounded, see ipc.hpp). Log records go to "tallowen::session".
#pragma once

#include <span>
#include <string>
#include <vector>

#include "session/session.hpp"

namespace tallowen::session {

// The sorted, de-duplicated sites of the running sessions.
std::vector<std::string> running_site_union(std::span<const ActiveSession> sessions);

// The site-block pass: publishes the web-friction policy, and when the union differs from `applied_sites`
// sends `Apply` or `Clear` to the blocker service, falling back to the hosts file when the service cannot be
// reached and the file may be written. `applied_sites` changes only on success.
void apply_site_block(SessionInner& inner);

// True when the blocker service answers `Ping`, else whether this process may write the hosts file.
bool site_blocking_available();

}  // namespace tallowen::session
