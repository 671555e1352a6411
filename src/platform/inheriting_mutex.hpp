// A mutex that lends its holder the scheduling priority of the threads waiting for it (priority inheritance): a
// real-time thread that waits for it never waits behind the ordinary programs that keep an ordinary holder from its
// processor. Locked as a std::mutex is (std::lock_guard, std::unique_lock).
#pragma once

#include <memory>

namespace tallowen::platform {

class InheritingMutex {
 public:
  InheritingMutex();
  ~InheritingMutex();
  InheritingMutex(const InheritingMutex&) = delete;
  InheritingMutex& operator=(const InheritingMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();

 private:
  struct Native;
  std::unique_ptr<Native> native_;
};

}  // namespace tallowen::platform
