// The desktop user's service manager (systemd's user instance): whether one runs for this session, and the
// start of one of its units, such as the socket unit that starts the local account service on demand.
#pragma once

#include <string_view>

#include "platform/result.hpp"

namespace tallowen::platform {

// True when systemd is the system's service manager (<sysroot>/run/systemd/system) and the user's manager
// answers in $XDG_RUNTIME_DIR/systemd.
bool user_service_manager_runs();

// `systemctl --user start UNIT`, bounded to 30 s. Fails with systemctl's own words when it refused.
Status start_user_unit(std::string_view unit);

}  // namespace tallowen::platform
