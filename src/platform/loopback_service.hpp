// Loopback TCP services: the listening socket a service manager hands to a socket-activated service (systemd's
// LISTEN_PID and LISTEN_FDS), the loopback port such a socket is bound to, and whether anything accepts
// connections on a loopback port.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/result.hpp"

namespace tallowen::platform {

// The first socket passed by the service manager (descriptor 3) when LISTEN_PID names this process and
// LISTEN_FDS is at least 1; the variables are then removed, so that programs this one starts do not take the
// socket for theirs. None otherwise.
std::optional<int> activated_socket();

// The port of a listening TCP socket bound to a loopback address; fails for any other descriptor.
Result<uint16_t> loopback_port_of(int fd);

// Whether a connection to 127.0.0.1:port is accepted within the limit.
bool loopback_port_answers(uint16_t port, std::chrono::milliseconds limit);

}  // namespace tallowen::platform
