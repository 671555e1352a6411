// The order push: the sessions' enforcement orders (executables and sites, with their hard-lock) sent to the
// blocker service with `SetApps`, and a refusal by the service told to the user once. Callers hold the session
// mutex; the pipe exchange is a bounded blocking call made under it (ipc.hpp). Times are wall-clock
// milliseconds since the epoch. Log records go to "tallowen::session".
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "records/pipe.hpp"
#include "runtime/app.hpp"
#include "session/session.hpp"

namespace tallowen::session {

// One order per session that is not completed and has executables or sites; a paused session's order starts
// at its break's end and lasts for the focus time it has left. A hard-locked order ends at most 48 hours after
// `now` (on a whole hour, so that it changes once an hour): the service holds no lock longer, and the orders
// sent while the session runs renew it until the session's end.
std::vector<records::AppEnforceEntry> app_enforce_entries(std::span<const ActiveSession> sessions, uint64_t now);

// How many distinct sites `orders` ask to block together.
std::size_t distinct_sites(std::span<const records::AppEnforceEntry> orders);

// Sends `SetApps` with every order (also none). A refusal by the service is logged as a warning and shown to
// the user once (a notification and an inbox notice), until the service accepts the orders again; an
// unreachable service is logged at debug level.
void push_app_enforcement(runtime::App& app, SessionInner& inner);

}  // namespace tallowen::session
