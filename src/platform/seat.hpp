// Who sits at this computer: the user of logind's active session on seat0. Linux: read from logind's own
// record of the seat, <sysroot>/run/systemd/seats/seat0. A test sets a FakeSeat (platform/fake/seat.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace tallowen::platform {

class Seat {
 public:
  virtual ~Seat() = default;
  // The seat's active user; none when logind names none (no seat: a container, a server; nobody signed in).
  virtual std::optional<uint32_t> active_user() const = 0;
};

// The machine's seat, unless a test set another.
const Seat& seat();
// Replaces the seat for the whole process; none puts the machine's back.
void set_seat(std::shared_ptr<const Seat> replacement);

}  // namespace tallowen::platform
