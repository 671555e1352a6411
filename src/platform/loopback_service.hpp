// Services of one desktop user on this computer: the listening socket a service manager hands to a
// socket-activated service (systemd's LISTEN_PID and LISTEN_FDS) and where it listens, a Unix socket in a private
// folder of the user, and who listens at the far end of a local connection (the kernel's peer credentials for a
// Unix socket, its socket tables for loopback TCP), so that a client sends nothing to another user's listener.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/result.hpp"

namespace tallowen::platform {

// The first socket passed by the service manager (descriptor 3) when LISTEN_PID names this process and
// LISTEN_FDS is at least 1; the variables are then removed, so that programs this one starts do not take the
// socket for theirs. None otherwise.
std::optional<int> activated_socket();

// Where a listening socket takes connections: a TCP port on a loopback address, or a Unix socket's path.
struct ListeningPlace {
  uint16_t port = 0;                   // TCP only
  std::filesystem::path socket_path;   // Unix only
};

// The place of a listening stream socket bound to a loopback address or a Unix path; fails for any other
// descriptor.
Result<ListeningPlace> local_listener_of(int fd);

// A Unix stream socket listening at `path`, in a private folder of this user (made when missing), the socket file
// for its user alone. A socket file left by an earlier run that nobody answers at is replaced; fails when a
// listener answers there, or when something else than a socket holds the path.
Result<int> listen_on_user_socket(const std::filesystem::path& path);

// The uid of the listener at the far end of a connected stream socket: for a Unix socket the credentials the
// kernel took when it listened (SO_PEERCRED); for TCP to a loopback address the owner of the listening socket of
// that address and port in the kernel's socket tables, which must also be the owner (or, on kernels that report
// a connection not yet accepted as root's, root) of the connection's far end. Fails when the kernel names no
// owner or two, and for a connection to another computer.
Result<uid_t> local_listener_owner(int fd);

// The uid of the client at the far end of a connection a service accepted: the credentials the kernel took when
// it connected, for a Unix socket; the owner of its socket in the kernel's socket tables, for loopback TCP. Fails
// when the kernel names none, and for a connection from another computer.
Result<uid_t> local_client_uid(int fd);

// Whether `fd` is connected to this computer: a Unix socket, or TCP to a loopback address.
bool is_local_connection(int fd);

// Whether a listener of this user accepts connections at the Unix socket path now. Fails with the reason when
// nothing listens there or another user does.
Status own_listener_answers(const std::filesystem::path& path);

}  // namespace tallowen::platform
