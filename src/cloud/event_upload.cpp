#include "cloud/event_upload.hpp"

#include <exception>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "cloud/devices.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "store/focus_event_sync.hpp"

namespace tallowen::cloud {

namespace {

constexpr std::string_view kLogTarget = "tallowen::cloud";

}  // namespace

EventUploader::EventUploader(const store::Db& db) : db_(db) {}

Status EventUploader::run_pass() {
  Status outcome;
  try {
    outcome = pass();
  } catch (const std::exception& error) {
    outcome = tallowen::fail(std::string(error.what()));
  }
  if (!outcome) tallowen::platform::log_debug(kLogTarget, "focus event sync deferred: {}", outcome.error());
  return outcome;
}

Status EventUploader::pass() {
  auto context = cloud::auth_context(db_);
  if (!context) return tallowen::fail(std::move(context.error()));
  const uint64_t now = tallowen::platform::clock().now_ms();

  auto batch = read_pending_batch(*context, now);
  if (!batch) return tallowen::fail(std::move(batch.error()));
  if (batch->empty()) {
    isolation_ = false;
    return {};
  }

  UploadOutcome outcome{nlohmann::json(), false};
  std::set<std::string> devices;
  for (const store::PendingEvent& event : *batch) devices.insert(event.source_device_id);
  for (const std::string& device : devices) {
    if (auto same = cloud::ensure_same_session(db_, *context); !same) return same;
    auto registered =
        cloud::cloud_post_with_retry_after(*context, "/devices", device, cloud::device_registration_body(device));
    if (!registered) {
      outcome.reply = std::unexpected(registered.error());
      break;
    }
  }
  if (outcome.reply) {
    if (auto same = cloud::ensure_same_session(db_, *context); !same) return same;
    nlohmann::json body = {{"eventVersion", 2}, {"events", nlohmann::json::array()}};
    for (const store::PendingEvent& event : *batch) body["events"].push_back(event.upload);
    outcome.reply = cloud::cloud_post_with_retry_after(*context, "/sync/events/v2", batch->front().source_device_id,
                                                       body);
    outcome.events_post_made = true;
  }
  return apply_upload_outcome(*context, outcome, *batch, now);
}

Result<std::vector<store::PendingEvent>> EventUploader::read_pending_batch(const cloud::AuthContext& context, uint64_t now) {
  Result<store::PendingBatch> batch = tallowen::fail("no batch read");
  {
    std::lock_guard auth(cloud::AUTH_LOCK);
    if (auto same = cloud::check_scope_locked(db_, context.user_id, context.generation); !same) {
      return tallowen::fail(std::move(same.error()));
    }
    const store::DbLock lock = store::lock_db(db_);
    batch = store::pending_focus_events(lock.connection(), context.user_id, now, isolation_ ? 1 : store::kBatchLimit);
  }
  if (!batch) return tallowen::fail(std::move(batch.error()));
  for (const store::SkippedRow& row : batch->skipped) {
    if (reported_rows_.insert(row.id).second) {
      tallowen::platform::log_warn(kLogTarget, "focus event {} cannot be uploaded and is skipped: {}", row.id, row.error);
    }
  }
  return std::move(batch->events);
}

Status EventUploader::apply_upload_outcome(const cloud::AuthContext& context, const UploadOutcome& outcome,
                                           const std::vector<store::PendingEvent>& sent, uint64_t now) {
  std::lock_guard auth(cloud::AUTH_LOCK);
  if (auto same = cloud::check_scope_locked(db_, context.user_id, context.generation); !same) return same;
  Status recorded;
  {
    const store::DbLock lock = store::lock_db(db_);
    store::Connection& connection = lock.connection();
    if (outcome.reply) {
      auto acked = store::parse_sync_ack(*outcome.reply, sent);
      if (acked) {
        if (auto marked = store::mark_events_synced(connection, context.user_id, *acked); !marked) return marked;
      }
      // Whatever the reply did not acknowledge is tried again later.
      recorded = store::record_sync_failure(connection, context.user_id, sent, now, 0, std::nullopt, false);
    } else {
      const cloud::UploadFailure& failure = outcome.reply.error();
      const bool refused_batch = outcome.events_post_made && (failure.status == 400 || failure.status == 409);
      if (refused_batch && !isolation_) {
        isolation_ = true;
        store::FOCUS_EVENT_SYNC_WAKE.notify();
        return {};
      }
      const bool isolated = outcome.events_post_made && isolation_;
      recorded = store::record_sync_failure(connection, context.user_id, sent, now, failure.status, failure.retry_after,
                                     isolated);
    }
  }
  return recorded;
}

void focus_event_sync_loop(const store::Db& db, std::stop_token stop) {
  EventUploader uploader(db);
  // A stop ends the wait at once (the permit it leaves behind only shortens a later wait).
  const std::stop_callback wake_on_stop(stop, [] { store::FOCUS_EVENT_SYNC_WAKE.notify(); });
  while (!stop.stop_requested()) {
    store::FOCUS_EVENT_SYNC_WAKE.wait_for(kUploadPeriod);
    if (stop.stop_requested()) break;
    uploader.run_pass();
  }
}

}  // namespace tallowen::cloud
