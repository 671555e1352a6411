// Notices of program starts and process ends from the kernel, so that a blocked program can be ended as it
// starts instead of at the next pass, and what is known of the processes kept without listing them again.
// Linux: the netlink process connector's exec and exit events (root only).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "platform/event.hpp"
#include "platform/result.hpp"

namespace tallowen::platform {

// What one notice says: a process started a program (it now runs under that program's name), or a process
// ended. A process's creation is no start: it runs its parent's program until it starts one of its own.
enum class ProcessEvent : uint8_t { started, ended };

struct ProcessNotice {
  ProcessEvent event = ProcessEvent::started;
  uint32_t pid = 0;

  bool operator==(const ProcessNotice&) const = default;
};

// What one wait gave: how many notices were written, and whether the kernel dropped notices since the last
// wait (the caller then looks at every process, as the notices cannot tell which ones it missed).
struct ProcessNotices {
  std::size_t count = 0;
  bool overflowed = false;
};

class ProcessStartEvents {
 public:
  virtual ~ProcessStartEvents() = default;

  // Waits until notices come, `stop` is set or the limit passes (none: no limit), and writes the notices in the
  // order the kernel sent them into `notices`, at most its size and 256 (later ones wait for the next call).
  // Threads' own ends are left out. A process's end alone does not end the wait: ends come with the next start,
  // or within a second. Nothing is allocated. Errors read "message (os error N)".
  virtual Result<ProcessNotices> wait(std::span<ProcessNotice> notices, const Event& stop,
                                      std::optional<std::chrono::milliseconds> limit = std::nullopt) = 0;
};

// Subscribes to the machine's program starts; fails when the kernel refuses (not root, no connector).
Result<std::unique_ptr<ProcessStartEvents>> subscribe_process_starts();

}  // namespace tallowen::platform
