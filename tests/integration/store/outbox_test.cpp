// The outbox's store side: which rows are due and how they are uploaded, the unreadable row that is skipped
// instead of holding back the queue, the acknowledgement check, and the bookkeeping of failures and backoff.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "records/json.hpp"
#include "store/database.hpp"
#include "store/focus_events.hpp"
#include "store/outbox.hpp"

namespace {

using tallowen::store::Connection;
using tallowen::store::Db;
using namespace tallowen::store;

constexpr uint64_t kOutboxNow = 1'700'000'000'000;

Db open_store() {
  auto db = tallowen::store::open_db_at(":memory:");
  if (!db) throw std::runtime_error(db.error());
  return std::move(*db);
}

tallowen::records::FocusEventInput event_named(std::string name, uint64_t killed = 3) {
  tallowen::records::FocusEventInput event;
  event.name = std::move(name);
  event.started_at_ms = kOutboxNow - 1'500'000;
  event.ended_at_ms = kOutboxNow - 300'000;
  event.planned_seconds = 1'500;
  event.actual_seconds = 1'200;
  event.completed = true;
  event.killed_total = killed;
  return event;
}

class Outbox : public ::testing::Test {
 protected:
  void enqueue(const std::string& id, const std::string& owner = "u1", const std::string& device = "dev-a",
               tallowen::records::FocusEventInput event = event_named("Deep work")) {
    const auto lock = tallowen::store::lock_db(db);
    ASSERT_TRUE(tallowen::store::enqueue_focus_event(lock.connection(), {owner, device, id}, event));
  }
  void sql(const std::string& text) {
    const auto lock = tallowen::store::lock_db(db);
    ASSERT_TRUE(tallowen::store::execute(lock.connection(), text));
  }
  PendingBatch due(uint64_t now = kOutboxNow, uint32_t limit = kBatchLimit, const std::string& owner = "u1") {
    const auto lock = tallowen::store::lock_db(db);
    auto batch = pending_focus_events(lock.connection(), owner, now, limit);
    if (!batch) throw std::runtime_error(batch.error());
    return std::move(*batch);
  }
  std::vector<std::string> due_ids(uint64_t now = kOutboxNow, uint32_t limit = kBatchLimit) {
    std::vector<std::string> ids;
    for (const PendingEvent& event : due(now, limit).events) ids.push_back(event.client_event_id);
    return ids;
  }
  // synced, sync_error, next_attempt_ms, sync_attempts, credited of one event, as text.
  std::string bookkeeping(const std::string& id) {
    const auto lock = tallowen::store::lock_db(db);
    auto row = tallowen::store::Statement::prepare(
        lock.connection(),
        "SELECT synced, COALESCE(sync_error, 'NULL'), COALESCE(next_attempt_ms - " + std::to_string(kOutboxNow) +
            ", -1), COALESCE(sync_attempts, -1), COALESCE(credited, -1) FROM focus_events WHERE client_event_id = ?1");
    EXPECT_TRUE(row->bind(1, std::string_view(id)));
    EXPECT_TRUE(*row->step());
    return fmt::format("{} {} {} {} {}", *row->column_i64(0), *row->column_text(1), *row->column_i64(2),
                       *row->column_i64(3), *row->column_i64(4));
  }

  Db db = open_store();
};

TEST_F(Outbox, UploadObjectCarriesTheRowInItsUploadForm) {
  enqueue("e1", "u1", "dev-a", event_named("\u3000 \t", 5'000'000'000));
  enqueue("e2", "u1", "dev-a", event_named("  Reading\u00a0"));
  const PendingBatch batch = due();
  ASSERT_EQ(batch.events.size(), 2u);
  EXPECT_TRUE(batch.skipped.empty());
  EXPECT_EQ(tallowen::records::dump(batch.events[0].upload),
            fmt::format(R"({{"actualSeconds":1200,"clientEventId":"e1","completed":true,"deviceId":"dev-a",)"
                        R"("emergencyUsed":false,"endedAt":{},"hardLock":false,"killedTotal":2147483647,)"
                        R"("name":"Focus","plannedSeconds":1500,"platform":"linux","startedAt":{}}})",
                        kOutboxNow - 300'000, kOutboxNow - 1'500'000));
  EXPECT_EQ(batch.events[1].upload.at("name"), "Reading");
  EXPECT_EQ(batch.events[1].source_device_id, "dev-a");
  EXPECT_EQ(batch.events[1].sync_attempts, 0u);
}

TEST_F(Outbox, OnlyDueRowsOfTheOwnerAreOfferedInRowOrder) {
  for (int i = 1; i <= 7; ++i) enqueue(fmt::format("e{}", i));
  enqueue("other", "u2");
  {
    const auto lock = tallowen::store::lock_db(db);
    ASSERT_TRUE(tallowen::store::insert_focus_event(lock.connection(), event_named("legacy")));
  }
  sql("UPDATE focus_events SET synced = 1 WHERE client_event_id = 'e1'");
  sql("UPDATE focus_events SET sync_error = 'id_conflict' WHERE client_event_id = 'e2'");
  sql("UPDATE focus_events SET sync_error = 'invalid_payload' WHERE client_event_id = 'e3'");
  sql("UPDATE focus_events SET sync_error = 'v2_unavailable', next_attempt_ms = " + std::to_string(kOutboxNow) +
      " WHERE client_event_id = 'e4'");
  sql("UPDATE focus_events SET sync_error = 'retry', next_attempt_ms = " + std::to_string(kOutboxNow + 1) +
      " WHERE client_event_id = 'e5'");
  EXPECT_EQ(due_ids(), (std::vector<std::string>{"e4", "e6", "e7"}));
  EXPECT_EQ(due_ids(kOutboxNow + 1), (std::vector<std::string>{"e4", "e5", "e6", "e7"}));
  EXPECT_EQ(due_ids(kOutboxNow, 1), (std::vector<std::string>{"e4"}));

  for (int i = 8; i <= 60; ++i) enqueue(fmt::format("e{}", i));
  EXPECT_EQ(due_ids(kOutboxNow, 500).size(), 50u);
}

TEST_F(Outbox, UnreadableRowIsSkippedAndNamedWhileTheRestGo) {
  for (int i = 1; i <= 4; ++i) enqueue(fmt::format("e{}", i));
  sql("UPDATE focus_events SET actual_seconds = NULL WHERE client_event_id = 'e1'");
  sql("UPDATE focus_events SET planned_seconds = -1 WHERE client_event_id = 'e3'");
  const PendingBatch batch = due(kOutboxNow, 2);
  ASSERT_EQ(batch.skipped.size(), 2u);
  EXPECT_EQ(batch.skipped[0].id, 1);
  EXPECT_NE(batch.skipped[0].error.find("actual_seconds"), std::string::npos) << batch.skipped[0].error;
  EXPECT_EQ(batch.skipped[1].id, 3);
  ASSERT_EQ(batch.events.size(), 2u);
  EXPECT_EQ(batch.events[0].client_event_id, "e2");
  EXPECT_EQ(batch.events[1].client_event_id, "e4");
}

TEST_F(Outbox, AcknowledgementIsCheckedWhole) {
  enqueue("a");
  enqueue("b");
  const std::vector<PendingEvent> sent = due().events;
  const auto ack = [](nlohmann::json results) { return nlohmann::json{{"eventVersion", 2}, {"results", results}}; };
  const nlohmann::json good = {{"clientEventId", "a"}, {"status", "stored"}, {"credited", true}};

  const nlohmann::json second = {{"clientEventId", "b"}, {"status", "deduped"}, {"credited", false}};
  const auto accepted = parse_sync_ack(ack({good, second}), sent);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(*accepted, (std::vector<AckedEvent>{{"a", true}, {"b", false}}));
  EXPECT_EQ(parse_sync_ack(ack(nlohmann::json::array()), sent), std::vector<AckedEvent>{});

  const struct {
    nlohmann::json reply;
    std::string reason;
  } refused[] = {
      {nlohmann::json::array(), "invalid_ack_version"},
      {nlohmann::json::parse(R"({"eventVersion":2.0,"results":[]})"), "invalid_ack_version"},
      {{{"eventVersion", "2"}, {"results", nlohmann::json::array()}}, "invalid_ack_version"},
      {{{"eventVersion", 2}}, "invalid_ack"},
      {{{"eventVersion", 2}, {"results", nlohmann::json::object()}}, "invalid_ack"},
      {ack({"a"}), "invalid_ack_id"},
      {ack({{{"clientEventId", 1}, {"status", "stored"}, {"credited", true}}}), "invalid_ack_id"},
      {ack({{{"clientEventId", "zz"}, {"status", "stored"}, {"credited", true}}}), "unexpected_ack_id"},
      {ack({good, good}), "unexpected_ack_id"},
      {ack({{{"clientEventId", "a"}, {"status", "rejected"}, {"credited", true}}}), "invalid_ack_status"},
      {ack({{{"clientEventId", "a"}, {"status", "stored"}, {"credited", 1}}}), "invalid_ack_credit"},
  };
  for (const auto& row : refused) {
    const auto outcome = parse_sync_ack(row.reply, sent);
    ASSERT_FALSE(outcome) << row.reply.dump();
    EXPECT_EQ(outcome.error(), row.reason) << row.reply.dump();
  }
}

TEST_F(Outbox, RetryDelayDoublesFromItsBaseUpToTheCaps) {
  // An empty id adds no jitter.
  const struct {
    uint16_t status;
    std::optional<uint64_t> retry_after;
    uint32_t attempts;
    uint64_t seconds;
  } rows[] = {{500, {}, 0, 15},    {0, {}, 1, 30},         {500, {}, 5, 480},     {500, {}, 6, 960},
              {500, {}, 40, 960},  {404, {}, 0, 300},      {401, {}, 3, 2'400},   {404, {}, 6, 3'600},
              {429, 120, 0, 120},  {429, 999'999, 0, 86'400}, {429, 5, 3, 120}};
  for (const auto& row : rows) {
    EXPECT_EQ(retry_delay_seconds(row.status, row.retry_after, row.attempts, ""), row.seconds)
        << row.status << " after " << row.attempts;
  }
  // The jitter is the sum of the id's bytes modulo 7: 'a' is 97.
  EXPECT_EQ(retry_delay_seconds(500, std::nullopt, 0, "a"), 15u + 6u);
  EXPECT_EQ(retry_delay_seconds(500, std::nullopt, 0, "aa"), 15u + 5u);
}

TEST_F(Outbox, PartlyAcknowledgedBatchMarksTwoAndDefersTheThird) {
  enqueue("a");
  enqueue("b");
  enqueue("c");
  const std::vector<PendingEvent> sent = due().events;
  {
    const auto lock = tallowen::store::lock_db(db);
    const std::vector<AckedEvent> acked{{"a", true}, {"c", false}};
    ASSERT_TRUE(mark_events_synced(lock.connection(), "u1", acked));
    ASSERT_TRUE(record_sync_failure(lock.connection(), "u1", sent, kOutboxNow, 0, std::nullopt, false));
  }
  EXPECT_EQ(bookkeeping("a"), "1 NULL -1 -1 1");
  EXPECT_EQ(bookkeeping("c"), "1 NULL -1 -1 0");
  // 'b' is 98: 15 s plus 0 s of jitter.
  EXPECT_EQ(bookkeeping("b"), "0 retry 15000 1 -1");
  EXPECT_EQ(due_ids(kOutboxNow + 14'999), std::vector<std::string>{});
  EXPECT_EQ(due_ids(kOutboxNow + 15'000), std::vector<std::string>{"b"});
}

TEST_F(Outbox, IsolatedRefusalsAreFinalAndOtherFailuresRetry) {
  enqueue("a");
  enqueue("b");
  enqueue("c");
  const std::vector<PendingEvent> sent = due().events;
  {
    const auto lock = tallowen::store::lock_db(db);
    ASSERT_TRUE(record_sync_failure(lock.connection(), "u1", {&sent[0], 1}, kOutboxNow, 409, std::nullopt, true));
    ASSERT_TRUE(record_sync_failure(lock.connection(), "u1", {&sent[1], 1}, kOutboxNow, 400, std::nullopt, true));
    ASSERT_TRUE(record_sync_failure(lock.connection(), "u1", {&sent[2], 1}, kOutboxNow, 409, std::nullopt, false));
  }
  EXPECT_EQ(bookkeeping("a"), "0 id_conflict 21000 1 -1");
  EXPECT_EQ(bookkeeping("b"), "0 invalid_payload 15000 1 -1");
  EXPECT_EQ(bookkeeping("c"), "0 retry 16000 1 -1");
  EXPECT_EQ(due_ids(kOutboxNow + 3'600'000), std::vector<std::string>{"c"});
}

TEST_F(Outbox, FailureOfAMuchDelayedEventNeverWrapsItsNextAttempt) {
  enqueue("a");
  const std::vector<PendingEvent> sent = due().events;
  {
    const auto lock = tallowen::store::lock_db(db);
    ASSERT_TRUE(record_sync_failure(lock.connection(), "u1", sent, UINT64_MAX - 5, 500, std::nullopt, false));
  }
  // A wrapped sum would have made it due at once.
  EXPECT_EQ(due_ids(kOutboxNow), std::vector<std::string>{});
  EXPECT_EQ(due_ids(INT64_MAX - 1), std::vector<std::string>{});
}

}  // namespace
