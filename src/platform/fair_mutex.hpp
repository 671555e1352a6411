// A first-come, first-served mutex: waiters take it in the order they asked for it, so it may be held across
// blocking calls (a file write, a pipe exchange) without starving anyone. With a rank it takes part in the
// lock-order check (platform/lock_order.hpp).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/lock_order.hpp"

namespace tallowen::platform {

class FairMutex {
 public:
  explicit FairMutex(std::optional<LockRank> rank = std::nullopt) : rank_(rank) {}
  FairMutex(const FairMutex&) = delete;
  FairMutex& operator=(const FairMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();

 private:
  std::optional<LockRank> rank_;
  std::mutex mutex_;
  std::condition_variable turn_;
  uint64_t next_ticket_ = 0;
  uint64_t now_serving_ = 0;
};

}  // namespace tallowen::platform
