// The seat through logind's record of seat0 (the same files sd-login reads).
#include "platform/seat.hpp"

#include <mutex>

#include "platform/detached_start.hpp"

namespace tallowen::platform {

namespace {

class LogindSeat final : public Seat {
 public:
  std::optional<uint32_t> active_user() const override {
    const Result<ConsoleUser> user = active_console_user();
    if (!user) return std::nullopt;
    return user->uid;
  }
};

std::mutex seat_mutex;
std::shared_ptr<const Seat> installed_seat;

}  // namespace

const Seat& seat() {
  static const LogindSeat* const logind_seat = new LogindSeat;
  std::lock_guard lock(seat_mutex);
  if (installed_seat) return *installed_seat;
  return *logind_seat;
}

void set_seat(std::shared_ptr<const Seat> replacement) {
  std::lock_guard lock(seat_mutex);
  installed_seat = std::move(replacement);
}

}  // namespace tallowen::platform
