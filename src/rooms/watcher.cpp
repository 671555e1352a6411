#include "rooms/watcher.hpp"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "rooms/refresh.hpp"
#include "rooms/state_store.hpp"

namespace tallowen::rooms {

std::chrono::milliseconds room_watcher_pause(uint32_t failures, bool room_active, bool more_events) {
  if (failures > 0) return std::chrono::seconds(std::min<uint32_t>(1u << std::min<uint32_t>(failures, 5), 30));
  if (more_events) return std::chrono::milliseconds(100);
  if (room_active) return std::chrono::seconds(5);
  return std::chrono::seconds(2);
}

std::chrono::milliseconds RoomWatcher::run_cycle() {
  bool room_active = false;
  bool more_events = false;
  auto account_id = room_account_id(context_.services.db);
  if (account_id) {
    bool failed = true;
    {
      std::lock_guard room_lock(context_.services.runtime.room_lock());
      if (auto state = refresh_room(context_, *account_id); state) {
        room_active = state->room && state->room->status == "active";
        more_events = state->alerts && state->alerts->hasMore;
        failed = state->error.has_value();
      }
    }
    if (!failed) {
      failures_ = 0;
    } else if (failures_ < std::numeric_limits<uint32_t>::max()) {
      ++failures_;
    }
  }
  return room_watcher_pause(failures_, room_active, more_events);
}

void room_watcher(const RoomContext& context, std::stop_token stop) {
  RoomWatcher watcher(context);
  std::mutex mutex;
  std::condition_variable_any woken;
  while (!stop.stop_requested()) {
    const auto pause = watcher.run_cycle();
    std::unique_lock lock(mutex);
    woken.wait_for(lock, stop, pause, [] { return false; });
  }
}

}  // namespace tallowen::rooms
