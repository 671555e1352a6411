#include "platform/wake_signal.hpp"

namespace tallowen::platform {

void WakeSignal::notify() {
  {
    std::lock_guard lock(mutex_);
    permit_ = true;
  }
  signal_.notify_all();
}

bool WakeSignal::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  const bool notified = signal_.wait_for(lock, limit, [&] { return permit_; });
  permit_ = false;
  return notified;
}

}  // namespace tallowen::platform
