#include "platform/fair_mutex.hpp"

namespace tallowen::platform {

void FairMutex::lock() {
  if (rank_) note_lock_wanted(*rank_);
  std::unique_lock guard(mutex_);
  const uint64_t ticket = next_ticket_++;
  turn_.wait(guard, [&] { return now_serving_ == ticket; });
}

bool FairMutex::try_lock() {
  std::lock_guard guard(mutex_);
  if (next_ticket_ != now_serving_) return false;
  ++next_ticket_;
  if (rank_) note_lock_held(*rank_);
  return true;
}

void FairMutex::unlock() {
  {
    std::lock_guard guard(mutex_);
    ++now_serving_;
  }
  turn_.notify_all();
  if (rank_) note_lock_released(*rank_);
}

}  // namespace tallowen::platform
