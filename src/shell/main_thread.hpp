// Work handed to the GTK main thread (the GLib default main context) from any thread, run there in the order
// it was handed over. Copies share one queue, so a copy may outlive the object it came from.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tallowen::shell {

class MainThread {
 public:
  // The constructing thread is the main thread.
  MainThread();

  bool is_current() const { return std::this_thread::get_id() == queue_->main_thread; }
  // Queues the work for the main thread, even when called there.
  void post(std::function<void()> work) const;
  // Runs the work at once on the main thread, otherwise queues it.
  void run_or_post(std::function<void()> work) const;

 private:
  struct Queue {
    std::thread::id main_thread;
    std::mutex mutex;
    std::deque<std::function<void()>> work;
    bool scheduled = false;
  };
  static int drain(void* queue);

  std::shared_ptr<Queue> queue_;
};

}  // namespace tallowen::shell
