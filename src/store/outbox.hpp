// The focus-event outbox's side of the store: the identified focus events of an account that are due for upload,
// the check of the service's acknowledgement, and the bookkeeping of each event (taken, why it failed, when to
// try again). A row that cannot be read is skipped and named, so that it never holds back the rows after it.
//
// Callers hold the Db lock for each call. Log target of the outbox: tallowen::store.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"
#include "store/database.hpp"

namespace tallowen::store {

using tallowen::Result;
using tallowen::Status;

inline constexpr std::string_view kTarget = "tallowen::store";

// Most events in one upload.
inline constexpr uint32_t kBatchLimit = 50;

// One due event as read for upload.
struct PendingEvent {
  std::string client_event_id;
  std::string source_device_id;
  nlohmann::json upload;  // the object sent to the service (keys in byte order)
  uint32_t sync_attempts = 0;
  bool operator==(const PendingEvent&) const = default;
};

// A due row that could not be read, by its row id.
struct SkippedRow {
  int64_t id = 0;
  std::string error;
  bool operator==(const SkippedRow&) const = default;
};

struct PendingBatch {
  std::vector<PendingEvent> events;  // in row order
  std::vector<SkippedRow> skipped;   // unreadable due rows met before the batch was full
};

// Up to min(limit, 50) due events of the owner (identified, unsynced, not refused for good, next attempt not
// after now), lowest row id first.
Result<PendingBatch> pending_focus_events(store::Connection& connection, std::string_view owner, uint64_t now,
                                          uint32_t limit);

// An acknowledged event and whether the service credited it.
struct AckedEvent {
  std::string client_event_id;
  bool credited = false;
  bool operator==(const AckedEvent&) const = default;
};

// The acknowledged events of the reply, in its order, or the reason code for refusing the whole reply
// ("invalid_ack_version", "invalid_ack", "invalid_ack_id", "unexpected_ack_id", "invalid_ack_status",
// "invalid_ack_credit").
std::expected<std::vector<AckedEvent>, std::string> parse_sync_ack(const nlohmann::json& reply,
                                                                   std::span<const PendingEvent> sent);

// Marks the events synced with their credit, in one transaction.
Status mark_events_synced(store::Connection& connection, std::string_view owner, std::span<const AckedEvent> acked);

// The reason stored for a failed upload: "v2_unavailable" for 404; when isolated also "invalid_payload" for 400
// and "id_conflict" for 409 (both final); "retry" otherwise.
std::string_view failure_reason(uint16_t status, bool isolated);

// Seconds before an event may be offered again after this failure: a base of 300 s (401, 404) or 15 s doubled
// per earlier failure up to an hour, at least the retry-after (capped at a day), plus 0 to 6 s of jitter from
// the event's id.
uint64_t retry_delay_seconds(uint16_t status, std::optional<uint64_t> retry_after, uint32_t attempts,
                             std::string_view client_event_id);

// Records the failure on each still unsynced sent event, in order; stops at the first failing statement.
Status record_sync_failure(store::Connection& connection, std::string_view owner, std::span<const PendingEvent> sent,
                           uint64_t now, uint16_t status, std::optional<uint64_t> retry_after, bool isolated);

}  // namespace tallowen::store
