// The room watcher: refreshes the signed-in account's saved room again and again without the user, every
// 100 ms while its event feed has more, every 5 s while it is active, every 2 s otherwise, and 2 to 30 s apart
// while cycles keep failing.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>

#include "rooms/reconcile.hpp"

namespace tallowen::rooms {

// The pause after a cycle: the back-off for failing cycles, else by what the last refresh found.
std::chrono::milliseconds room_watcher_pause(uint32_t failures, bool room_active, bool more_events);

// The watcher's memory between cycles: the failing cycles in a row.
class RoomWatcher {
 public:
  explicit RoomWatcher(const RoomContext& context) : context_(context) {}
  // One cycle under the room lock (nothing when nobody is signed in); answers the pause before the next.
  std::chrono::milliseconds run_cycle();
  uint32_t failures() const { return failures_; }

 private:
  RoomContext context_;
  uint32_t failures_ = 0;
};

// Cycles until the token stops; the first at once.
void room_watcher(const RoomContext& context, std::stop_token stop);

}  // namespace tallowen::rooms
