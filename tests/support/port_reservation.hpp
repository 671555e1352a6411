// A loopback port for a program a test starts and that binds its port itself (WebKitWebDriver, the blocker
// service's sink): free when it was picked, and kept from every other test of this machine until the reservation
// goes, through a lock file per port under the temporary folder. Tests running in parallel never pick the same one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace tallowen::test {

class PortReservation {
 public:
  enum class Protocol { tcp, udp };

  // A port free for the protocol on every one of `addresses` (IPv4 literals; the kernel picks it on the first).
  static Result<std::unique_ptr<PortReservation>> take(Protocol protocol, const std::vector<std::string>& addresses);
  ~PortReservation();
  PortReservation(const PortReservation&) = delete;
  PortReservation& operator=(const PortReservation&) = delete;

  uint16_t port() const { return port_; }

 private:
  PortReservation(int lock_fd, uint16_t port) : lock_fd_(lock_fd), port_(port) {}
  int lock_fd_;
  uint16_t port_;
};

}  // namespace tallowen::test
