// A one-shot event that threads can wait on, alone or (inside the platform layer) together with I/O.
// Once set it stays set. Used as the stop signal of the service.
#pragma once

#include <chrono>

namespace tallowen::platform {

class Event {
 public:
  Event();
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();
  bool is_set() const;
  // Waits until the event is set or the time passes; true when it is set.
  bool wait_for(std::chrono::milliseconds limit) const;
  void wait() const;

  // The waitable handle for the platform's own multiplexed waits (readable once set).
  int native_handle() const { return handle_; }

 private:
  int handle_;
};

}  // namespace tallowen::platform
