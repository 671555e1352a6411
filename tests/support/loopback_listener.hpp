// A listening socket on a free loopback port for test servers: each accepted connection is served on a thread
// of its own; destruction wakes every wait, then joins the acceptor and every connection.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tallowen::test {

// Waits until `fd` is readable; false once `wake` is (the listener stops) or on an error.
bool wait_readable(int fd, int wake);

class LoopbackListener {
 public:
  // Called on the accepting thread with each connection, in accept order; answers the work to run on the
  // connection's own thread (which owns and closes the descriptor).
  using Accept = std::function<std::function<void()>(int fd)>;

  explicit LoopbackListener(Accept accept);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  uint16_t port() const { return port_; }
  // Readable once the listener stops: every wait of a connection watches it too.
  int wake_fd() const { return wake_[0]; }

 private:
  void accept_loop();

  Accept accept_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> connections_;
};

}  // namespace tallowen::test
