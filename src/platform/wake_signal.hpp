// A wake-up signal with one stored permit, for a loop that sleeps between passes but must look again at once
// when told: a notification while nobody waits is kept and ends the next wait at once; several notifications
// before that wait count as one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tallowen::platform {

class WakeSignal {
 public:
  void notify();
  // Waits for a notification or the limit; true when notified (the permit is used up).
  bool wait_for(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable signal_;
  bool permit_ = false;
};

}  // namespace tallowen::platform
