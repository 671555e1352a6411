// Notices of program starts and process ends from the kernel, so that a blocked program can be ended as it
// starts instead of at the next pass, and what is known of the processes kept without listing them again.
// Linux: an eBPF program on the scheduler's exec and exit tracepoints, which wakes a wait only for the programs
// named (root, a kernel from 5.8); else the netlink process connector's exec and exit events (root only).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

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

// A program whose start wakes a wait: started under `name` by a process of `user` (its real user id), or by any
// process when no user is given.
struct WakeName {
  std::string name;
  std::optional<uint32_t> user;

  auto operator<=>(const WakeName&) const = default;
};

// The names a table with room for `room` of them holds, duplicates dropped. When they do not all fit, each user
// (and "any user") is given an equal share of the room, a user who needs less leaving the rest to the others,
// and keeps the first names of its own in ascending order: no user's list crowds another's out. The rest are left
// out, in the same order.
struct WakeShares {
  std::vector<WakeName> held;
  std::vector<WakeName> left_out;
};
WakeShares share_wake_names(std::span<const WakeName> names, std::size_t room);

class ProcessStartEvents {
 public:
  virtual ~ProcessStartEvents() = default;

  // Waits until notices come, `stop` is set or the limit passes (none: no limit), and writes the notices in the
  // order the kernel sent them into `notices`, at most its size and 256 (later ones wait for the next call).
  // Threads' own ends are left out. Only a start that wakes (see wake_for) ends the wait: the other notices
  // come with the next one that does, or within a second; the one that woke comes at once, also behind notices
  // the kernel was still writing. Nothing is allocated. Errors read "message (os error N)".
  virtual Result<ProcessNotices> wait(std::span<ProcessNotice> notices, const Event& stop,
                                      std::optional<std::chrono::milliseconds> limit = std::nullopt) = 0;

  // The programs whose start wakes a wait: those started under one of these names (lower-case file names; a
  // process's name as /proc/PID/comm shows it, the first 15 bytes) by their user. None until called. A program
  // started under another name than its executable's (a link's, a script's) comes within a second, and so do the
  // names the kernel has no room for (shared as share_wake_names says), which are returned as compared. Where
  // the kernel's notices cannot tell programs apart (the process connector), every start wakes a wait whatever
  // this says.
  virtual Result<std::vector<WakeName>> wake_for(std::span<const WakeName> names) = 0;
};

// Subscribes to the machine's program starts through the kernel's filter (eBPF; in its own library,
// tallowen_platform_exec_filter), the notices that do not wake a wait read every `read_every` (a second in the
// service); fails where the kernel refuses the filter (not root, a kernel before 5.8, a container).
Result<std::unique_ptr<ProcessStartEvents>> subscribe_filtered_process_starts(
    std::chrono::milliseconds read_every = std::chrono::seconds(1));

// The same through the process connector, every start waking a wait; fails when the kernel refuses (not root).
Result<std::unique_ptr<ProcessStartEvents>> subscribe_process_connector();

}  // namespace tallowen::platform
