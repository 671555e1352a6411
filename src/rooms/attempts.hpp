// Blocked-attempt reporting: the attempts the session engine hands in become at most one report per room per
// minute, waiting in the room runtime, and a background reporter sends it within 30 s of queueing, at most
// three times 5 s apart. Every refusal drops the report silently. Also the start-up of the study-room tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <vector>

#include <nlohmann/json.hpp>

#include "rooms/reconcile.hpp"
#include "rooms/runtime.hpp"
#include "session/peers.hpp"

namespace tallowen::rooms {

inline constexpr int64_t kAttemptSpacingNs = 60'000'000'000;
inline constexpr int64_t kReportMaxAgeNs = 30'000'000'000;
inline constexpr uint64_t kAttemptMaxAgeMs = 29'999;
inline constexpr uint8_t kMaxReportSends = 3;
inline constexpr int64_t kRetryPauseNs = 5'000'000'000;
inline constexpr std::chrono::milliseconds kReporterPeriod{1'000};

// The process-wide attempt counter; each attempt with a valid room id takes one value.
inline std::atomic<uint64_t> ROOM_ATTEMPT_COUNTER{1};

// Queues the first attempt of each room unless one was queued for it (same account and epoch) under 60 s ago.
void record_room_attempts(const RoomContext& context, uint64_t epoch, std::vector<session::RoomAttempt> attempts);

// Puts a failed report back 5 s later when nothing newer waits, it was sent fewer than 3 times, it is under
// 30 s old and it is still the last queued attempt's report.
void requeue_room_attempt(RoomAttempts& slots, PendingAttempt report, int64_t now_ns);

// {"kind": "app" | "website", "eventId": ...}
nlohmann::json room_attempt_body(const PendingAttempt& report);

// One reporter tick: the due report taken out, checked and sent. Answers whether a request was sent.
bool report_room_attempt(const RoomContext& context);

// The session engine's reporter peer, backed by this module.
class RoomReporter final : public session::RoomAttemptReporter {
 public:
  void record_room_attempts(runtime::App& app, uint64_t epoch, std::vector<session::RoomAttempt> attempts) override;
};

// The reporter's loop: a tick at once, then every whole second from the start, until the token stops.
void room_attempts_reporter(const RoomContext& context, std::stop_token stop);

// Starts the reporter and then the room watcher as background loops (the room runtime is registered).
void spawn_room_tasks(runtime::App& app);

}  // namespace tallowen::rooms
