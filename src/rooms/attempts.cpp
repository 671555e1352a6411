#include "rooms/attempts.hpp"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "rooms/refresh.hpp"
#include "rooms/room_clock.hpp"
#include "rooms/state_store.hpp"
#include "rooms/watcher.hpp"
#include "session/commands.hpp"
#include "session/tick.hpp"

namespace tallowen::rooms {

namespace {

int64_t monotonic_now() { return tallowen::platform::clock().monotonic_ns(); }

bool retried_status(uint16_t status) { return status == 0 || status == 408 || status == 429 || status >= 500; }

// The report may still be sent: young enough, its attempt recent and not ahead, the account unchanged.
bool report_fresh(const store::Db& db, const PendingAttempt& report, int64_t now_ns) {
  if (now_ns - report.first_seen_ns >= kReportMaxAgeNs) return false;
  const uint64_t now_ms = room_now_ms();
  if (now_ms < report.attempt.observed_at_ms || now_ms - report.attempt.observed_at_ms > kAttemptMaxAgeMs)
    return false;
  return is_room_account_current(db, report.account_id, report.generation);
}

// This computer still runs the report's room session for the report's account.
bool report_session_running(const RoomContext& context, const PendingAttempt& report) {
  const auto views = session::list_sessions(context.app, context.sessions);
  auto state = load_room_state(context.services.db, report.account_id);
  if (!state) return false;
  return state->accountId == report.account_id && state->localSessionId == report.attempt.local_session_id &&
         state->room && state->room->id == report.attempt.room_id &&
         room_session_running(*state, views, room_now_ms()) &&
         report_fresh(context.services.db, report, monotonic_now());
}

}  // namespace

void record_room_attempts(const RoomContext& context, uint64_t epoch, std::vector<session::RoomAttempt> attempts) {
  if (attempts.empty()) return;
  const store::Db& db = context.services.db;
  if (epoch != store::LOCAL_DATA_EPOCH.load()) return;
  const auto account_id = room_account_id(db);
  if (!account_id || !is_room_account_current(db, *account_id, epoch)) return;

  const RoomRuntime& runtime = context.services.runtime;
  std::lock_guard lock(runtime.attempts_mutex());
  RoomAttempts& slots = runtime.attempts();
  for (session::RoomAttempt& attempt : attempts) {
    if (!is_hex_object_id(attempt.room_id)) continue;
    const uint64_t queued_ms = room_now_ms();
    const uint64_t counter = ROOM_ATTEMPT_COUNTER.fetch_add(1);
    std::string event_id = fmt::format("win.{}.{}.{}", attempt.local_session_id, queued_ms, counter);
    const int64_t now_ns = monotonic_now();
    const auto& last = slots.last_reported;
    if (last && last->account_id == *account_id && last->generation == epoch && last->room_id == attempt.room_id &&
        now_ns - last->recorded_at_ns < kAttemptSpacingNs)
      continue;
    slots.last_reported = AttemptReportKey{*account_id, attempt.room_id, epoch, now_ns};
    slots.pending = PendingAttempt{*account_id, std::move(attempt), std::move(event_id), now_ns, now_ns, epoch, 0};
  }
}

void requeue_room_attempt(RoomAttempts& slots, PendingAttempt report, int64_t now_ns) {
  if (slots.pending || report.tries > kMaxReportSends - 1 || now_ns - report.first_seen_ns >= kReportMaxAgeNs) return;
  const auto& last = slots.last_reported;
  if (!last || last->account_id != report.account_id || last->generation != report.generation ||
      last->room_id != report.attempt.room_id)
    return;
  report.next_try_ns = now_ns + kRetryPauseNs;
  slots.pending = std::move(report);
}

nlohmann::json room_attempt_body(const PendingAttempt& report) {
  return {{"kind", report.attempt.kind == records::AttemptKind::website ? "website" : "app"},
          {"eventId", report.event_id}};
}

bool report_room_attempt(const RoomContext& context) {
  const RoomRuntime& runtime = context.services.runtime;
  std::optional<PendingAttempt> taken;
  {
    std::lock_guard lock(runtime.attempts_mutex());
    auto& pending = runtime.attempts().pending;
    if (pending && pending->next_try_ns <= monotonic_now()) {
      taken = std::move(pending);
      pending.reset();
    }
  }
  if (!taken) return false;
  PendingAttempt& report = *taken;
  if (!report_fresh(context.services.db, report, monotonic_now())) return false;
  if (!report_session_running(context, report)) return false;

  ++report.tries;
  const auto raced = race_room_request(context.services, report.account_id,
                                       "/friend-focus/rooms/" + report.attempt.room_id + "/attempts",
                                       room_attempt_body(report));
  // A leave's interrupt ends the report for good.
  if (!raced) return true;
  const cloud::RoomReply& reply = *raced;
  if (reply || !retried_status(reply.error().status)) return true;
  if (!is_room_account_current(context.services.db, report.account_id, report.generation)) return true;
  std::lock_guard lock(runtime.attempts_mutex());
  requeue_room_attempt(runtime.attempts(), std::move(report), monotonic_now());
  return true;
}

void RoomReporter::record_room_attempts(runtime::App& app, uint64_t epoch, std::vector<session::RoomAttempt> attempts) {
  auto context = room_context(app);
  if (!context) return;
  rooms::record_room_attempts(*context, epoch, std::move(attempts));
}

void room_attempts_reporter(const RoomContext& context, std::stop_token stop) {
  const auto started = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    report_room_attempt(context);
    session::wait_for_next_tick(started, kReporterPeriod, stop);
  }
}

void spawn_room_tasks(runtime::App& app) {
  auto context = room_context(app);
  if (!context) {
    tallowen::platform::log_error(kRoomTarget, "study-room tasks not started: {}", context.error());
    return;
  }
  app.spawn_loop("room_attempts_reporter",
                 [context = *context](std::stop_token stop) { room_attempts_reporter(context, std::move(stop)); });
  app.spawn_loop("room_watcher",
                 [context = *context](std::stop_token stop) { room_watcher(context, std::move(stop)); });
}

}  // namespace tallowen::rooms
