#include "platform/event.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "platform/linux/wait.hpp"

namespace tallowen::platform {

Event::Event() : handle_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Without the descriptor no stop could ever be delivered; running on would hang the process later.
  if (handle_ < 0) std::abort();
}

Event::~Event() { ::close(handle_); }

void Event::set() {
  const uint64_t one = 1;
  // The counter only ever grows from 0 to small values; a full counter is impossible here.
  while (::write(handle_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool Event::is_set() const { return platform::wait_readable(handle_, std::chrono::milliseconds(0)); }

bool Event::wait_for(std::chrono::milliseconds limit) const { return platform::wait_readable(handle_, limit); }

void Event::wait() const { platform::wait_readable(handle_, std::nullopt); }

}  // namespace tallowen::platform
