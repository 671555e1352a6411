// The process-wide study-room runtime every study-room command and background task shares.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/room_request.hpp"
#include "platform/fair_mutex.hpp"
#include "session/peers.hpp"
#include "session/session.hpp"

namespace tallowen::rooms {

inline constexpr std::string_view kRoomRuntimeName = "tallowen::rooms::RoomRuntime";

// The one blocked-attempt report waiting to be sent.
struct PendingAttempt {
  std::string account_id;
  session::RoomAttempt attempt;
  std::string event_id;
  int64_t first_seen_ns = 0;  // monotonic
  int64_t next_try_ns = 0;    // monotonic; not sent before
  uint64_t generation = 0;    // LOCAL_DATA_EPOCH the attempt was collected under
  uint8_t tries = 0;
};

// The last attempt that was queued.
struct AttemptReportKey {
  std::string account_id;
  std::string room_id;
  uint64_t generation = 0;
  int64_t recorded_at_ns = 0;  // monotonic
};

struct RoomAttempts {
  std::optional<PendingAttempt> pending;
  std::optional<AttemptReportKey> last_reported;
};

// Registered once and never replaced; copies share one runtime.
class RoomRuntime {
 public:
  RoomRuntime() : shared_(std::make_shared<Shared>()) {}

  // Wakes every request waiting at that moment; `friend_focus_leave` fires it before taking `room_lock`.
  cloud::RoomInterrupt& interrupt() const { return shared_->interrupt; }
  // Held for the whole of every study-room command but the preview, and of each watcher pass.
  tallowen::platform::FairMutex& room_lock() const { return shared_->room_lock; }
  // The attempt slots, behind their own blocking mutex.
  std::mutex& attempts_mutex() const { return shared_->attempts_mutex; }
  RoomAttempts& attempts() const { return shared_->attempts; }

 private:
  struct Shared {
    cloud::RoomInterrupt interrupt;
    std::mutex attempts_mutex;
    RoomAttempts attempts;
    tallowen::platform::FairMutex room_lock{tallowen::platform::LockRank::study_room};
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace tallowen::rooms
