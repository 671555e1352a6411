// The account-service requests of the session engine's heartbeats: the device heartbeat and the report that a
// session of this device ended. (The session heartbeat itself goes through cloud_post_json.)
#pragma once

#include <cstdint>
#include <string_view>

#include "cloud/request.hpp"
#include "store/database.hpp"

namespace tallowen::cloud {

// POST "/devices/heartbeat" with the token and this device's id, body {}; any 2xx succeeds. A failing reply
// gives its error body's message (parse_error_body), no reply "network error: {}" with status 0.
ApiResult<void> post_device_heartbeat(std::string_view token, std::string_view device_id);

// POST "/sessions/end" {"deviceId", "sessionId" (decimal digits as a JSON string)} with the token; a failure is
// logged as a warning and dropped.
void post_session_end(std::string_view token, std::string_view device_id, uint64_t session_id);

// Reports the end of a session of this device (POST "/sessions/end" {"deviceId", "sessionId"}) and waits for
// it; nothing without a stored token. A failure is logged as a warning and not returned.
void end_remote_session(const store::Db& db, uint64_t session_id);

}  // namespace tallowen::cloud
