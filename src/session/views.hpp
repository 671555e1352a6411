// The session views the window, the title countdown and the heartbeats show: a session's kind, its phase and
// the seconds left at an instant. Pure functions of the sessions and the instant (wall-clock milliseconds since
// the epoch).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/session.hpp"

namespace tallowen::session {

using records::ActiveSession;
using records::SessionKind;
using records::SessionView;

// Remaining focus seconds at now, as the view shows them.
uint32_t remain_seconds(const ActiveSession& session, uint64_t now);

SessionKind session_kind(const ActiveSession& session);
SessionView session_view(const ActiveSession& session, uint64_t now);
nlohmann::json session_view_to_value(const SessionView& view);
std::vector<SessionView> session_views(std::span<const ActiveSession> sessions, uint64_t now);
// The views of the sessions that are not completed, in list order.
std::vector<SessionView> session_views_for_heartbeat(std::span<const ActiveSession> sessions, uint64_t now);
// The ids reported in the previous round and missing from this one.
std::vector<uint64_t> ended_since_last_round(std::span<const uint64_t> previous, std::span<const uint64_t> current);

}  // namespace tallowen::session
