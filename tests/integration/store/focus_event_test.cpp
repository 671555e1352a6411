// Recording finished focus sessions: identities, the identity insert, the legacy insert, db_record_focus.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/kv.hpp"
#include "store/focus_events.hpp"
#include "integration/store/db_test_support.hpp"

namespace tallowen::store {
namespace {

using nlohmann::json;
using records::EventIdentity;
using records::FocusEventInput;
using test::exec_sql;
using test::query_int;
using test::query_texts;
using test::ScopedTimeZone;

constexpr uint64_t kPastSigned = 9223372036854775808ULL;  // one above the signed 64-bit range

Db memory_db() { return open_db_at(":memory:").value(); }

FocusEventInput sample_event() {
  FocusEventInput event;
  event.name = "Deep work";
  event.started_at_ms = 1'714'000'000'000;
  event.ended_at_ms = 1'714'001'500'000;
  event.planned_seconds = 1500;
  event.completed = true;
  event.hard_lock = false;
  event.killed_total = 3;
  event.actual_seconds = 1400;
  event.site_hits = 2;
  return event;
}

// Every written column of every row, in id order, as one text per row.
std::vector<std::string> rows(Connection& c) {
  return query_texts(c,
                     "SELECT quote(name) || ',' || started_at_ms || ',' || ended_at_ms || ',' || planned_seconds || ',' "
                     "|| completed || ',' || hard_lock || ',' || killed_total || ',' || quote(actual_seconds) || ',' "
                     "|| quote(site_hits) || ',' || quote(owner_user_id) || ',' || quote(client_event_id) || ',' || "
                     "quote(source_device_id) || ',' || quote(payload_version) || ',' || synced || ',' || "
                     "quote(sync_error) || quote(next_attempt_ms) || quote(sync_attempts) || quote(credited) "
                     "FROM focus_events ORDER BY id");
}

TEST(EventIdentity, IsWinAnd32LowerCaseHexDigitsFromSqlite) {
  const Db db = memory_db();
  const DbLock lock = lock_db(db);
  const auto first = new_event_identity(lock.connection(), "user-1", "device-1");
  const auto second = new_event_identity(lock.connection(), "user-1", "device-1");
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->owner, "user-1");
  EXPECT_EQ(first->device, "device-1");
  EXPECT_TRUE(std::regex_match(first->id, std::regex("win-[0-9a-f]{32}"))) << first->id;
  EXPECT_NE(first->id, second->id);
}

TEST(EnqueueFocusEvent, WritesTheIdentityColumnsAndRepeatsChangeNothing) {
  const Db db = memory_db();
  const DbLock lock = lock_db(db);
  Connection& c = lock.connection();
  const EventIdentity identity{"user-1", "device-1", "win-0123456789abcdef0123456789abcdef"};
  ASSERT_TRUE(enqueue_focus_event(c, identity, sample_event()).has_value());
  const auto written = rows(c);
  EXPECT_EQ(written, std::vector<std::string>{"'Deep work',1714000000000,1714001500000,1500,1,0,3,1400,2,'user-1',"
                                              "'win-0123456789abcdef0123456789abcdef','device-1',2,0,NULLNULLNULLNULL"});

  // The same owner and id with other content: success, and the first row stays as it was.
  FocusEventInput other = sample_event();
  other.name = "Changed";
  other.killed_total = 99;
  ASSERT_TRUE(enqueue_focus_event(c, identity, other).has_value());
  EXPECT_EQ(rows(c), written);

  // The same id under another owner is a second row.
  ASSERT_TRUE(enqueue_focus_event(c, EventIdentity{"user-2", "device-1", identity.id}, other).has_value());
  EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM focus_events"), 2);
  EXPECT_EQ(query_texts(c, "SELECT owner_user_id FROM focus_events ORDER BY id"),
            (std::vector<std::string>{"user-1", "user-2"}));
}

TEST(EnqueueFocusEvent, RefusesCountersPastTheSignedRange) {
  const Db db = memory_db();
  const DbLock lock = lock_db(db);
  Connection& c = lock.connection();
  struct Case {
    uint64_t killed_total;
    std::optional<uint64_t> site_hits;
    std::string error;  // empty: stored
  };
  const std::vector<Case> cases = {
      {kPastSigned, 1, "conversion of killed_total failed: 9223372036854775808 is out of range for a signed 64-bit integer"},
      {1, kPastSigned, "conversion of site_hits failed: 9223372036854775808 is out of range for a signed 64-bit integer"},
      {UINT64_MAX, std::nullopt,
       "conversion of killed_total failed: 18446744073709551615 is out of range for a signed 64-bit integer"},
      {kPastSigned - 1, kPastSigned - 1, ""},
  };
  int stored = 0;
  for (const Case& test_case : cases) {
    FocusEventInput event = sample_event();
    event.killed_total = test_case.killed_total;
    event.site_hits = test_case.site_hits;
    const auto identity = new_event_identity(c, "u", "d").value();
    const auto status = enqueue_focus_event(c, identity, event);
    if (test_case.error.empty()) {
      EXPECT_TRUE(status.has_value()) << (status ? "" : status.error());
      ++stored;
    } else {
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error(), test_case.error);
    }
    EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM focus_events"), stored);
  }
  EXPECT_EQ(query_texts(c, "SELECT killed_total || ',' || site_hits FROM focus_events"),
            std::vector<std::string>{"9223372036854775807,9223372036854775807"});
}

TEST(InsertFocusEvent, LegacyRowsHaveNoIdentityAreNeverDeduplicatedAndStoreBitForBit) {
  const Db db = memory_db();
  const DbLock lock = lock_db(db);
  Connection& c = lock.connection();
  FocusEventInput event = sample_event();
  event.actual_seconds.reset();
  event.site_hits.reset();
  ASSERT_TRUE(insert_focus_event(c, event).has_value());
  ASSERT_TRUE(insert_focus_event(c, event).has_value());
  event.killed_total = kPastSigned;
  event.site_hits = UINT64_MAX;
  ASSERT_TRUE(insert_focus_event(c, event).has_value());
  EXPECT_EQ(rows(c),
            (std::vector<std::string>{
                "'Deep work',1714000000000,1714001500000,1500,1,0,3,NULL,NULL,NULL,NULL,NULL,NULL,0,NULLNULLNULLNULL",
                "'Deep work',1714000000000,1714001500000,1500,1,0,3,NULL,NULL,NULL,NULL,NULL,NULL,0,NULLNULLNULLNULL",
                "'Deep work',1714000000000,1714001500000,1500,1,0,-9223372036854775808,NULL,-1,NULL,NULL,NULL,NULL,0,"
                "NULLNULLNULLNULL"}));
}

// With the id of the session it records, a legacy row is written once: a session recorded again (a restart
// before the session file learnt of the first record) changes nothing and succeeds. Another session's row is
// written beside it.
TEST(InsertFocusEvent, ASessionsLegacyRowIsWrittenOnce) {
  const Db db = memory_db();
  const DbLock lock = lock_db(db);
  Connection& c = lock.connection();
  FocusEventInput event = sample_event();
  ASSERT_TRUE(insert_focus_event(c, event, event.started_at_ms).has_value());
  FocusEventInput again = event;
  again.ended_at_ms += 60'000;
  ASSERT_TRUE(insert_focus_event(c, again, event.started_at_ms).has_value());
  ASSERT_TRUE(insert_focus_event(c, event, event.started_at_ms + 1).has_value());
  EXPECT_EQ(query_texts(c, "SELECT ended_at_ms || ',' || session_id FROM focus_events ORDER BY id"),
            (std::vector<std::string>{"1714001500000,1714000000000", "1714001500000,1714000000001"}));
}

TEST(InsertFocusEvent, LocalDayComesFromTheEndInTheLocalZone) {
  // 2024-05-01 23:30 to 2024-05-02 00:30 Central European Summer Time (UTC+2).
  ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  const Db db = memory_db();
  const DbLock lock = lock_db(db);
  Connection& c = lock.connection();
  FocusEventInput event = sample_event();
  event.started_at_ms = 1714599000000;  // 21:30Z
  event.ended_at_ms = 1714602600000;    // 22:30Z
  ASSERT_TRUE(insert_focus_event(c, event).has_value());
  ASSERT_TRUE(enqueue_focus_event(c, EventIdentity{"u", "d", "win-x"}, event).has_value());
  // The day SQLite numbers for 2024-05-02, the local date of the end (the start is still on the 1st).
  const int64_t may_second =
      query_int(c, "SELECT CAST(julianday('2024-05-02') - julianday('0001-01-01') AS INTEGER) + 1");
  EXPECT_EQ(query_texts(c, "SELECT local_day FROM focus_events"),
            (std::vector<std::string>{std::to_string(may_second), std::to_string(may_second)}));
  EXPECT_EQ(local_day_number(event.started_at_ms), may_second - 1);
}

TEST(RecordFocus, CommandStoresALegacyRowAndRefusesBadArguments) {
  const Db db = memory_db();
  const json event = {{"name", "Reading"},      {"started_at_ms", 1000}, {"ended_at_ms", 61000},
                      {"planned_seconds", 60},  {"completed", false},    {"hard_lock", true},
                      {"killed_total", 0},      {"ignored_key", {1, 2}}};
  ASSERT_EQ(db_record_focus(db, {{"event", event}}).value_or("<error>"), "null");
  {
    const DbLock lock = lock_db(db);
    EXPECT_EQ(rows(lock.connection()),
              std::vector<std::string>{
                  "'Reading',1000,61000,60,0,1,0,NULL,NULL,NULL,NULL,NULL,NULL,0,NULLNULLNULLNULL"});
  }

  json wide = event;
  wide["planned_seconds"] = 4294967296ULL;
  json bad_flag = event;
  bad_flag["completed"] = 1;
  const std::vector<std::pair<json, std::string>> refusals = {
      {json::object(), "invalid args `event` for command `db_record_focus`: command db_record_focus missing required "
                       "key event"},
      {{{"event", wide}},
       "invalid args `event` for command `db_record_focus`: invalid value: integer `4294967296`, expected u32"},
      {{{"event", bad_flag}},
       "invalid args `event` for command `db_record_focus`: invalid type: integer `1`, expected a boolean"},
      {{{"event", json::array({"x", 1, 2})}},
       "invalid args `event` for command `db_record_focus`: invalid length 3, expected struct FocusEventInput with 9 "
       "elements"},
  };
  for (const auto& [args, expected] : refusals) {
    const auto result = db_record_focus(db, args);
    ASSERT_FALSE(result.has_value()) << args.dump();
    EXPECT_EQ(result.error(), expected);
  }
  const DbLock lock = lock_db(db);
  EXPECT_EQ(query_int(lock.connection(), "SELECT COUNT(*) FROM focus_events"), 1);
}

TEST(RecordFocus, DatabaseErrorsAreReturnedAsText) {
  const Db db = memory_db();
  exec_sql(db, "DROP TABLE focus_events");
  const auto status = record_focus_unscoped(db, sample_event());
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "no such table: focus_events");
  const DbLock lock = lock_db(db);
  const auto queued = enqueue_focus_event(lock.connection(), EventIdentity{"u", "d", "i"}, sample_event());
  ASSERT_FALSE(queued.has_value());
  EXPECT_EQ(queued.error(), "no such table: focus_events");
}

}  // namespace
}  // namespace tallowen::store
