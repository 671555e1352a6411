// The focus-event upload loop: every 15 s, or at once when store::FOCUS_EVENT_SYNC_WAKE is notified, the due focus
// events of the signed-in account go to the account service in batches of up to 50, after their source devices
// were registered. The reply is checked event by event; failures back off per event. A batch the service
// refuses as a whole (400, 409) is sent again one event per pass ("isolation") so that only the offending event
// is marked. The account is checked again before each request and before anything is recorded; no lock is held
// while a request is in flight. Log target: tallowen::store.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <set>
#include <stop_token>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/request.hpp"
#include "store/database.hpp"
#include "store/outbox.hpp"

namespace tallowen::cloud {

inline constexpr std::chrono::milliseconds kUploadPeriod{15'000};

// The reply of the events upload, or the failure of the upload or of a device registration before it.
struct UploadOutcome {
  std::expected<nlohmann::json, cloud::UploadFailure> reply;
  bool events_post_made = false;
};

// The upload's state across passes.
class EventUploader {
 public:
  // A rejected token is a failure like any other: the upload never ends a sign-in.
  explicit EventUploader(const store::Db& db);

  // One pass at the clock's time; the text that ended it early (also logged at debug level).
  Status run_pass();
  bool isolation() const { return isolation_; }

 private:
  Status pass();
  Result<std::vector<store::PendingEvent>> read_pending_batch(const cloud::AuthContext& context, uint64_t now);
  Status apply_upload_outcome(const cloud::AuthContext& context, const UploadOutcome& outcome,
                              const std::vector<store::PendingEvent>& sent, uint64_t now);

  const store::Db& db_;
  bool isolation_ = false;
  std::set<int64_t> reported_rows_;  // unreadable rows already logged
};

// Waits 15 s or for a wake, then runs a pass; until the token stops.
void focus_event_sync_loop(const store::Db& db, std::stop_token stop);

}  // namespace tallowen::cloud
