// A first-come, first-served mutex: waiters take it in the order they asked for it. It may be held across
// blocking calls (the state-file write).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tallowen::blocker {

class FairMutex {
 public:
  void lock() {
    std::unique_lock guard(mutex_);
    const uint64_t ticket = next_ticket_++;
    turn_.wait(guard, [&] { return now_serving_ == ticket; });
  }
  void unlock() {
    std::lock_guard guard(mutex_);
    ++now_serving_;
    turn_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  uint64_t next_ticket_ = 0;
  uint64_t now_serving_ = 0;
};

}  // namespace tallowen::blocker
