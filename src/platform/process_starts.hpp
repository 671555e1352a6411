// Notices of program and process starts from the kernel, so that a blocked program can be ended as it starts
// instead of at the next pass. Linux: the netlink process connector's exec and fork events (root only).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/result.hpp"

namespace tallowen::platform {

// What one wait gave: how many process ids were written, and whether the kernel dropped notices since the
// last wait (the caller then looks at every process, as the notices cannot tell which ones it missed).
struct ProcessStarts {
  std::size_t count = 0;
  bool overflowed = false;
  bool ended = false;  // a process (not a thread) ended since the last wait
};

class ProcessStartEvents {
 public:
  virtual ~ProcessStartEvents() = default;

  // Waits up to `limit` for starts and writes the ids of the processes that started a program or were created
  // into `pids`, at most its size (later notices wait for the next call); says whether a process ended too.
  // Nothing is allocated. Errors read "message (os error N)".
  virtual Result<ProcessStarts> wait(std::span<uint32_t> pids, std::chrono::milliseconds limit) = 0;
};

// Subscribes to the machine's program starts; fails when the kernel refuses (not root, no connector).
Result<std::unique_ptr<ProcessStartEvents>> subscribe_process_starts();

}  // namespace tallowen::platform
