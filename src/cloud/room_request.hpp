// The one way study-room requests reach the account service: only "/friend-focus/" paths, only for the
// signed-in account the room belongs to, a read that a leave can cut short, and a reply refused when the
// account or the local data changed while it was under way.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "cloud/request.hpp"
#include "runtime/events.hpp"
#include "store/database.hpp"

namespace tallowen::cloud {

// A wake-all signal without memory: `notify_all` wakes the waiters registered at that moment and keeps
// nothing for a waiter that registers afterwards.
class RoomInterrupt {
 public:
  // One registered waiter: `fired` once the signal came, or `ready` once the awaited work finished.
  struct Waiter {
    std::mutex mutex;
    std::condition_variable changed;
    bool fired = false;
    bool ready = false;
  };

  // Registered for the life of the returned handle.
  class Registration {
   public:
    Registration(RoomInterrupt& owner, std::list<std::shared_ptr<Waiter>>::iterator position,
                 std::shared_ptr<Waiter> waiter)
        : owner_(owner), position_(position), waiter_(std::move(waiter)) {}
    ~Registration() { owner_.unregister(position_); }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    const std::shared_ptr<Waiter>& waiter() const { return waiter_; }

   private:
    RoomInterrupt& owner_;
    std::list<std::shared_ptr<Waiter>>::iterator position_;
    std::shared_ptr<Waiter> waiter_;
  };

  std::unique_ptr<Registration> register_waiter();
  void notify_all();

 private:
  void unregister(std::list<std::shared_ptr<Waiter>>::iterator position);

  std::mutex mutex_;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

// How a raced request ended when it gave no result.
enum class RaceLoss { interrupted, timed_out };

// Runs the work on a thread of its own and waits for it, for the signal or for the time limit, whichever comes
// first. A loser's work runs on to its end (bounded by the HTTP client's time-out) and its result is dropped.
template <class T>
std::expected<T, RaceLoss> race_interrupt(RoomInterrupt& interrupt, std::function<T()> work,
                                          std::optional<std::chrono::milliseconds> time_limit = std::nullopt) {
  struct Shared {
    std::optional<T> result;
  };
  const auto registration = interrupt.register_waiter();
  const std::shared_ptr<RoomInterrupt::Waiter> waiter = registration->waiter();
  auto shared = std::make_shared<Shared>();
  std::thread([waiter, shared, work = std::move(work)]() mutable {
    T value = work();
    std::lock_guard lock(waiter->mutex);
    shared->result = std::move(value);
    waiter->ready = true;
    waiter->changed.notify_all();
  }).detach();
  std::unique_lock lock(waiter->mutex);
  const auto settled = [&] { return waiter->fired || waiter->ready; };
  if (!time_limit) {
    waiter->changed.wait(lock, settled);
  } else if (!waiter->changed.wait_for(lock, *time_limit, settled)) {
    return std::unexpected(RaceLoss::timed_out);
  }
  if (waiter->ready) return std::move(*shared->result);
  return std::unexpected(RaceLoss::interrupted);
}

// The failure of a room request: the HTTP status (401 for this channel's account refusals, 0 without one)
// and the text to show.
struct RoomRequestError {
  uint16_t status = 0;
  std::string message;
  bool operator==(const RoomRequestError&) const = default;
};

using RoomReply = std::expected<nlohmann::json, RoomRequestError>;

inline constexpr std::string_view kRoomSignInText = "Sign in to focus with friends.";
inline constexpr std::string_view kRoomAccountChangedText = "Your account changed. Reopen the room.";
inline constexpr std::string_view kRoomInterruptedText = "Room refresh interrupted.";
inline constexpr std::string_view kInvalidRoomRequestText = "Invalid room request";
inline constexpr std::string_view kRoomReadTimedOutText = "Study-room event read timed out.";

// The allow-list: "/friend-focus/" plain paths, and the one cursor query of a room's events listing.
bool validate_friend_focus_path(std::string_view path);
// The local account row exists and names this user, byte for byte; a failed read counts as no row.
bool account_row_matches(const store::Db& db, std::string_view account_id);

// A POST of the body when there is one, else a GET that the interrupt ends at once and that a time limit, when
// given, drops unfinished ("Study-room event read timed out."). The reply counts only when the account row, the
// token and LOCAL_DATA_EPOCH are what they were before sending.
RoomReply room_request(const store::Db& db, runtime::EventSink& events, RoomInterrupt& interrupt,
                       std::string_view account_id, std::string_view path,
                       const std::optional<nlohmann::json>& body,
                       std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

}  // namespace tallowen::cloud
