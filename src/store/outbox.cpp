#include "store/outbox.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "platform/machine_facts.hpp"
#include "platform/utf8.hpp"

namespace tallowen::store {

namespace {

constexpr int64_t kMaxU32 = std::numeric_limits<uint32_t>::max();
constexpr int64_t kMaxUploadedKills = 2'147'483'647;

// The code point that starts at `at` and its length; a byte that does not start a well-formed sequence counts as
// itself (names are valid UTF-8, so that never trims anything).
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  const std::size_t length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
  if (length == 1 || at + length > text.size()) return {byte, 1};
  char32_t code = byte & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) code = (code << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  return {code, length};
}

// The start of the code point whose last byte is at `end - 1`.
std::size_t start_of_last(std::string_view text, std::size_t end) {
  std::size_t at = end - 1;
  while (at > 0 && end - at < 4 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

std::string trimmed_name(std::string_view name) {
  std::size_t begin = 0;
  std::size_t end = name.size();
  while (begin < end) {
    const auto [code, length] = decode_at(name, begin);
    if (!tallowen::platform::is_unicode_white_space(code)) break;
    begin += length;
  }
  while (end > begin) {
    const std::size_t at = start_of_last(name, end);
    if (at < begin || !tallowen::platform::is_unicode_white_space(decode_at(name, at).first)) break;
    end = at;
  }
  return begin == end ? std::string("Focus") : std::string(name.substr(begin, end - begin));
}

Result<int64_t> integer_in(const store::Statement& row, int column, int64_t low, int64_t high) {
  auto value = row.column_i64(column);
  if (!value) return value;
  if (*value < low || *value > high) {
    return tallowen::fail(fmt::format("Integer {} out of range at index: {}", *value, column));
  }
  return value;
}

constexpr std::string_view kSelectDue =
    "SELECT id, client_event_id, source_device_id, name, started_at_ms, ended_at_ms, planned_seconds, "
    "actual_seconds, completed, hard_lock, killed_total, sync_attempts FROM focus_events "
    "WHERE owner_user_id = ?1 AND payload_version = 2 AND synced = 0 "
    "AND COALESCE(sync_error, '') NOT IN ('invalid_payload', 'id_conflict') "
    "AND COALESCE(next_attempt_ms, 0) <= ?2 ORDER BY id ASC";

// One row of kSelectDue as an event to upload.
Result<PendingEvent> pending_event_from_row(const store::Statement& row) {
  auto client_event_id = row.column_text(1);
  if (!client_event_id) return tallowen::fail(std::move(client_event_id.error()));
  auto source_device_id = row.column_text(2);
  if (!source_device_id) return tallowen::fail(std::move(source_device_id.error()));
  auto name = row.column_text(3);
  if (!name) return tallowen::fail(std::move(name.error()));
  auto started = row.column_i64(4);
  if (!started) return tallowen::fail(std::move(started.error()));
  auto ended = row.column_i64(5);
  if (!ended) return tallowen::fail(std::move(ended.error()));
  auto planned = integer_in(row, 6, 0, kMaxU32);
  if (!planned) return tallowen::fail(std::move(planned.error()));
  auto actual = integer_in(row, 7, 0, kMaxU32);
  if (!actual) return tallowen::fail(std::move(actual.error()));
  auto completed = row.column_i64(8);
  if (!completed) return tallowen::fail(std::move(completed.error()));
  auto hard_lock = row.column_i64(9);
  if (!hard_lock) return tallowen::fail(std::move(hard_lock.error()));
  auto killed = integer_in(row, 10, 0, std::numeric_limits<int64_t>::max());
  if (!killed) return tallowen::fail(std::move(killed.error()));
  auto attempts = row.column_optional_i64(11);
  if (!attempts) return tallowen::fail(std::move(attempts.error()));
  if (*attempts && (**attempts < 0 || **attempts > kMaxU32)) {
    return tallowen::fail(fmt::format("Integer {} out of range at index: 11", **attempts));
  }

  PendingEvent event;
  event.upload = nlohmann::json{{"actualSeconds", *actual},
                                {"clientEventId", *client_event_id},
                                {"completed", *completed != 0},
                                {"deviceId", *source_device_id},
                                {"emergencyUsed", false},
                                {"endedAt", *ended},
                                {"hardLock", *hard_lock != 0},
                                {"killedTotal", std::min(*killed, kMaxUploadedKills)},
                                {"name", trimmed_name(*name)},
                                {"plannedSeconds", *planned},
                                {"platform", platform::kDevicePlatform},
                                {"startedAt", *started}};
  event.client_event_id = std::move(*client_event_id);
  event.source_device_id = std::move(*source_device_id);
  event.sync_attempts = static_cast<uint32_t>(attempts->value_or(0));
  return event;
}

}  // namespace

Result<PendingBatch> pending_focus_events(store::Connection& connection, std::string_view owner, uint64_t now,
                                          uint32_t limit) {
  const std::size_t wanted = std::min(limit, kBatchLimit);
  PendingBatch batch;
  if (wanted == 0) return batch;
  auto select = store::Statement::prepare(connection, kSelectDue);
  if (!select) return tallowen::fail(std::move(select.error()));
  if (auto status = select->bind(1, owner); !status) return tallowen::fail(std::move(status.error()));
  const int64_t now_bound = static_cast<int64_t>(std::min<uint64_t>(now, std::numeric_limits<int64_t>::max()));
  if (auto status = select->bind(2, now_bound); !status) return tallowen::fail(std::move(status.error()));
  while (batch.events.size() < wanted) {
    auto more = select->step();
    if (!more) return tallowen::fail(std::move(more.error()));
    if (!*more) break;
    auto event = pending_event_from_row(*select);
    if (event) {
      batch.events.push_back(std::move(*event));
    } else {
      batch.skipped.push_back(SkippedRow{select->column_i64(0).value_or(0), std::move(event.error())});
    }
  }
  return batch;
}

std::expected<std::vector<AckedEvent>, std::string> parse_sync_ack(const nlohmann::json& reply,
                                                                   std::span<const PendingEvent> sent) {
  const auto refuse = [](std::string_view reason) { return std::unexpected(std::string(reason)); };
  if (!reply.is_object()) return refuse("invalid_ack_version");
  const auto version = reply.find("eventVersion");
  if (version == reply.end() || !version->is_number_integer() || *version != 2) return refuse("invalid_ack_version");
  const auto results = reply.find("results");
  if (results == reply.end() || !results->is_array()) return refuse("invalid_ack");

  std::set<std::string_view> named;
  std::vector<AckedEvent> acked;
  for (const nlohmann::json& element : *results) {
    const auto id = element.is_object() ? element.find("clientEventId") : element.end();
    if (!element.is_object() || id == element.end() || !id->is_string()) return refuse("invalid_ack_id");
    const std::string& text = id->get_ref<const std::string&>();
    const bool was_sent = std::any_of(sent.begin(), sent.end(),
                                      [&](const PendingEvent& event) { return event.client_event_id == text; });
    if (!was_sent || !named.insert(text).second) return refuse("unexpected_ack_id");
    const auto status = element.find("status");
    if (status == element.end() || !status->is_string() || (*status != "stored" && *status != "deduped")) {
      return refuse("invalid_ack_status");
    }
    const auto credited = element.find("credited");
    if (credited == element.end() || !credited->is_boolean()) return refuse("invalid_ack_credit");
    acked.push_back(AckedEvent{text, credited->get<bool>()});
  }
  return acked;
}

Status mark_events_synced(store::Connection& connection, std::string_view owner, std::span<const AckedEvent> acked) {
  auto transaction = store::Transaction::begin(connection);
  if (!transaction) return tallowen::fail(std::move(transaction.error()));
  auto update = store::Statement::prepare(
      connection,
      "UPDATE focus_events SET synced = 1, sync_error = NULL, credited = ?1 "
      "WHERE owner_user_id = ?2 AND client_event_id = ?3 AND payload_version = 2");
  if (!update) return tallowen::fail(std::move(update.error()));
  for (const AckedEvent& event : acked) {
    if (auto status = update->reset(); !status) return status;
    if (auto status = update->bind(1, int64_t{event.credited ? 1 : 0}); !status) return status;
    if (auto status = update->bind(2, owner); !status) return status;
    if (auto status = update->bind(3, std::string_view(event.client_event_id)); !status) return status;
    if (auto status = update->run(); !status) return status;
  }
  return transaction->commit();
}

std::string_view failure_reason(uint16_t status, bool isolated) {
  if (status == 404) return "v2_unavailable";
  if (isolated && status == 409) return "id_conflict";
  if (isolated && status == 400) return "invalid_payload";
  return "retry";
}

uint64_t retry_delay_seconds(uint16_t status, std::optional<uint64_t> retry_after, uint32_t attempts,
                             std::string_view client_event_id) {
  const uint64_t base = (status == 401 || status == 404) ? 300 : 15;
  uint64_t delay = attempts == 0 ? base : std::min<uint64_t>(base << std::min<uint32_t>(attempts, 6), 3'600);
  if (retry_after) delay = std::max(delay, std::min<uint64_t>(*retry_after, 86'400));
  uint64_t byte_sum = 0;
  for (const char c : client_event_id) byte_sum += static_cast<unsigned char>(c);
  return delay + byte_sum % 7;
}

Status record_sync_failure(store::Connection& connection, std::string_view owner, std::span<const PendingEvent> sent,
                           uint64_t now, uint16_t status, std::optional<uint64_t> retry_after, bool isolated) {
  auto update = store::Statement::prepare(
      connection,
      "UPDATE focus_events SET sync_attempts = COALESCE(sync_attempts, 0) + 1, next_attempt_ms = ?1, "
      "sync_error = ?2 WHERE owner_user_id = ?3 AND client_event_id = ?4 AND synced = 0");
  if (!update) return tallowen::fail(std::move(update.error()));
  const std::string_view reason = failure_reason(status, isolated);
  for (const PendingEvent& event : sent) {
    const uint64_t delay_ms =
        retry_delay_seconds(status, retry_after, event.sync_attempts, event.client_event_id) * 1000;
    // The sum stops at the largest value the column can hold.
    const uint64_t limit = std::numeric_limits<int64_t>::max();
    const uint64_t next = now > limit - std::min(delay_ms, limit) ? limit : now + delay_ms;
    if (auto result = update->reset(); !result) return result;
    if (auto result = update->bind(1, static_cast<int64_t>(next)); !result) return result;
    if (auto result = update->bind(2, reason); !result) return result;
    if (auto result = update->bind(3, owner); !result) return result;
    if (auto result = update->bind(4, std::string_view(event.client_event_id)); !result) return result;
    if (auto result = update->run(); !result) return result;
  }
  return {};
}

}  // namespace tallowen::store
