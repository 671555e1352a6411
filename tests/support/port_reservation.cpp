/*
 * Lets the kernel choose a port on the first address, probes the same number on the others, then
 * takes a non-blocking exclusive lock on a file named after protocol and port. The probe sockets
 * are closed again, so between tests only the lock keeps the port; the returned object owns its
 * descriptor.
 */
#include "support/port_reservation.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

namespace tallowen::test {

namespace {

// Binds a socket of the protocol to the address and port (0: the kernel's choice); answers the bound port, or 0.
uint16_t bind_once(PortReservation::Protocol protocol, const std::string& address, uint16_t port) {
  const int type = protocol == PortReservation::Protocol::tcp ? SOCK_STREAM : SOCK_DGRAM;
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  uint16_t bound = 0;
  socklen_t length = sizeof where;
  // getsockname overwrites the address, so a request for port 0 reads back the kernel's pick. A
  // malformed address leaves 0, just as a failed bind does.
  if (::inet_pton(AF_INET, address.c_str(), &where.sin_addr) == 1 &&
      ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length) == 0) {
    bound = ntohs(where.sin_port);
  }
  ::close(fd);
  return bound;
}

std::filesystem::path lock_folder() {
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "tallowen-test-ports";
  std::error_code ignored;
  if (std::filesystem::create_directories(folder, ignored)) {
    // Every user's tests share the folder, as they share the ports.
    std::filesystem::permissions(folder, std::filesystem::perms::all | std::filesystem::perms::sticky_bit, ignored);
  }
  return folder;
}

}  // namespace

Result<std::unique_ptr<PortReservation>> PortReservation::take(Protocol protocol,
                                                                const std::vector<std::string>& addresses) {
  if (addresses.empty()) return fail("reserve a port: no address");
  const std::filesystem::path folder = lock_folder();
  const char* kind = protocol == Protocol::tcp ? "tcp" : "udp";
  for (int attempt = 0; attempt < 200; ++attempt) {
    const uint16_t port = bind_once(protocol, addresses.front(), 0);
    if (port == 0) return fail(fmt::format("reserve a {} port: nothing can be bound on {}", kind, addresses.front()));
    bool free_everywhere = true;
    // If the first address gave 40001 and the second has it in use, the probe answers 0, the loop
    // stops and the next attempt picks afresh.
    for (std::size_t i = 1; i < addresses.size() && free_everywhere; ++i) {
      free_everywhere = bind_once(protocol, addresses[i], port) == port;
    }
    if (!free_everywhere) continue;
    const std::filesystem::path lock = folder / fmt::format("{}-{}.lock", kind, port);
    // Close-on-exec matters here: a started program that inherited the descriptor would keep the
    // lock held after the reservation is gone.
    const int fd = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::unique_ptr<PortReservation>(new PortReservation(fd, port));
    ::close(fd);  // another test holds this port
  }
  return fail(fmt::format("reserve a {} port: every port picked was held by another test", kind));
}

// Closing the descriptor drops the lock; the file stays, so later takers contend on the same one.
PortReservation::~PortReservation() { ::close(lock_fd_); }

}  // namespace tallowen::test
