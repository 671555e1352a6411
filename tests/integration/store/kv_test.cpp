// The key-value table, its typed helpers, the account row, the wipe of user data and the store commands.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/kv.hpp"
#include "integration/store/db_test_support.hpp"
#include "support/log_capture.hpp"

namespace tallowen::store {
namespace {

using nlohmann::json;
using test::exec_sql;
using test::query_int;
using test::query_texts;
using test::ScopedClock;

using Command = Result<std::string> (*)(const Db&, const json&);

Db memory_kv_db() { return open_db_at(":memory:").value(); }

std::string ok(const Result<std::string>& result) {
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
  return result.value_or("<error>");
}

std::string stored_text(const Db& db, const std::string& key) {
  const DbLock lock = lock_db(db);
  const auto values = query_texts(lock.connection(), "SELECT value FROM kv WHERE key = '" + key + "'");
  return values.empty() ? "<missing>" : values.front();
}

TEST(StoreCommands, EmptyDatabaseGivesTheDefaults) {
  const Db db = memory_kv_db();
  const std::vector<std::pair<Command, std::string>> cases = {
      {db_get_settings, "{}"},
      {db_get_focus_sound, "[]"},
      {db_load, R"({"blocklists":[],"sessions":[]})"},
      {db_load_schedules, R"({"schedules":[],"active":true,"todayOverride":[]})"},
      {db_blocklist_summaries, "[]"},
      {db_get_data_owner, "null"},
  };
  for (const auto& [command, expected] : cases) EXPECT_EQ(ok(command(db, json::object())), expected);

  const DbLock lock = lock_db(db);
  Connection& c = lock.connection();
  EXPECT_EQ(load_settings(c), json::object());
  EXPECT_EQ(settings_string(c, "theme", "dark"), "dark");
  EXPECT_EQ(kv_get_json(c, "update_state"), json::array());
  EXPECT_EQ(kv_get_string(c, "weekly_report_week"), std::nullopt);
  EXPECT_EQ(load_device_id(c), std::nullopt);
  EXPECT_EQ(load_data_owner(c), std::nullopt);
  EXPECT_TRUE(load_schedule_active(c));
  EXPECT_EQ(load_account_row(c), std::nullopt);
}

TEST(StoreCommands, WritesAreStoredCompactWithSortedKeysAndReadBack) {
  const Db db = memory_kv_db();
  // Members arrive in descending key order, nested, with a line feed and a non-ASCII letter.
  const json settings = json::parse(R"({"zoom": 2, "nStart": false, "launch": {"y": "é\n", "b": [3, 1]}})");
  EXPECT_EQ(ok(db_set_settings(db, {{"value", settings}})), "null");
  const std::string expected_settings = R"({"launch":{"b":[3,1],"y":"é\n"},"nStart":false,"zoom":2})";
  EXPECT_EQ(stored_text(db, "settings"), expected_settings);
  EXPECT_EQ(ok(db_get_settings(db, json::object())), expected_settings);

  EXPECT_EQ(ok(db_set_focus_sound(db, {{"value", "rain"}})), "null");
  EXPECT_EQ(ok(db_get_focus_sound(db, json::object())), R"("rain")");

  {
    const DbLock lock = lock_db(db);
    Connection& c = lock.connection();
    ASSERT_TRUE(kv_set_json(c, "blocklists", json::parse(R"([{"name":"Social","id":"b1"}])")).has_value());
    ASSERT_TRUE(kv_set_json(c, "sessions", json::parse(R"({"presets":[]})")).has_value());
    ASSERT_TRUE(kv_set_json(c, "schedules", json::parse(R"([{"day":1,"id":"s"}])")).has_value());
    ASSERT_TRUE(store_schedule_active(c, false).has_value());
    ASSERT_TRUE(kv_set_json(c, "schedule_override", json::parse(R"({"date":"2024-05-01","id":"o"})")).has_value());
    ASSERT_TRUE(store_data_owner(c, "user-1").has_value());
    ASSERT_TRUE(store_device_id(c, "dev-1").has_value());
    EXPECT_EQ(load_device_id(c), "dev-1");
    EXPECT_EQ(settings_string(c, "zoom", "none"), "none");  // not a string
  }
  EXPECT_EQ(ok(db_load(db, json::object())),
            R"({"blocklists":[{"id":"b1","name":"Social"}],"sessions":{"presets":[]}})");
  EXPECT_EQ(ok(db_load_schedules(db, json::object())),
            R"({"schedules":[{"day":1,"id":"s"}],"active":false,"todayOverride":{"date":"2024-05-01","id":"o"}})");
  EXPECT_EQ(ok(db_get_data_owner(db, json::object())), R"("user-1")");

  // A null value is stored as such and read back whatever its type.
  EXPECT_EQ(ok(db_set_settings(db, {{"value", nullptr}})), "null");
  EXPECT_EQ(ok(db_get_settings(db, json::object())), "null");
}

TEST(StoreCommands, BlocklistSummariesGiveWhatAListShowsAndNeverTheSites) {
  const Db db = memory_kv_db();
  // Stored text -> summaries: fields of the wrong type are left out, counts only where the record has the list.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([{"id":"b1","name":"Social","bg":"#fde","fg":"#a33","color":"pink","label":"S","count":"2 sites blocked",)"
       R"("apps":[{"label":"R"}],"appIds":["steam.exe"],"sites":["reddit.com","x.com"]}])",
       R"([{"appCount":1,"bg":"#fde","color":"pink","count":"2 sites blocked","fg":"#a33","id":"b1","label":"S",)"
       R"("name":"Social","siteCount":2}])"},
      {R"([{"name":"No id","sites":[]},{"id":7,"name":["x"],"appIds":"steam.exe","sites":{"a":1}}])",
       R"([{"name":"No id","siteCount":0},{}])"},
      {R"([{"id":"b1"},"text",3,null,[{"id":"inner"}]])", R"([{"id":"b1"}])"},
      {R"({"id":"b1","sites":["a.com"]})", "[]"},
      {"not json", "[]"},
  };
  for (const auto& [stored, expected] : cases) {
    {
      const DbLock lock = lock_db(db);
      exec_sql(lock.connection(), "DELETE FROM kv WHERE key = 'blocklists'");
      auto statement = Statement::prepare(lock.connection(), "INSERT INTO kv VALUES ('blocklists', ?1, 0)");
      ASSERT_TRUE(statement.has_value());
      ASSERT_TRUE(statement->bind(1, stored).has_value());
      ASSERT_TRUE(statement->step().has_value());
    }
    EXPECT_EQ(ok(db_blocklist_summaries(db, json::object())), expected) << stored;
    // The full lists are untouched by the summary read.
    EXPECT_EQ(stored_text(db, "blocklists"), stored);
  }
}

TEST(StoreCommands, ClearingTheOverrideRemovesItAndMissingIsFine) {
  const Db db = memory_kv_db();
  const DbLock lock = lock_db(db);
  EXPECT_TRUE(clear_schedule_override(lock.connection()).has_value());
  ASSERT_TRUE(kv_set_json(lock.connection(), "schedule_override", json::object()).has_value());
  EXPECT_TRUE(clear_schedule_override(lock.connection()).has_value());
  EXPECT_EQ(query_int(lock.connection(), "SELECT COUNT(*) FROM kv"), 0);
}

TEST(StoreCommands, MissingValueArgumentFailsBeforeWriting) {
  const Db db = memory_kv_db();
  const std::vector<std::pair<Command, std::string>> cases = {
      {db_set_settings,
       "invalid args `value` for command `db_set_settings`: command db_set_settings missing required key value"},
      {db_set_focus_sound,
       "invalid args `value` for command `db_set_focus_sound`: command db_set_focus_sound missing required key value"},
  };
  for (const auto& [command, expected] : cases) {
    const auto result = command(db, {{"values", 1}});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), expected);
  }
  const DbLock lock = lock_db(db);
  EXPECT_EQ(query_int(lock.connection(), "SELECT COUNT(*) FROM kv"), 0);
}

TEST(KvStore, UpsertKeepsOneRowWithTheLaterTime) {
  ScopedClock clock(1'700'000'000'000);
  const Db db = memory_kv_db();
  const DbLock lock = lock_db(db);
  ASSERT_TRUE(kv_set_json(lock.connection(), "focus_sound", "first").has_value());
  clock.clock().advance_ms(5000);
  ASSERT_TRUE(kv_set_json(lock.connection(), "focus_sound", "second").has_value());
  EXPECT_EQ(query_texts(lock.connection(), "SELECT key || '|' || value || '|' || updated_at FROM kv"),
            std::vector<std::string>{R"(focus_sound|"second"|1700000005000)"});
}

TEST(KvStore, UnreadableValuesFallBackToTheKeyDefault) {
  const Db db = memory_kv_db();
  const DbLock lock = lock_db(db);
  Connection& c = lock.connection();
  struct Case {
    std::string stored_sql;  // the value column as an SQL literal
    json json_value;         // kv_get_json
    std::optional<std::string> string_value;
    json settings;           // load_settings when stored under settings
    bool schedule_active;    // load_schedule_active when stored under schedule_active
  };
  const std::vector<Case> cases = {
      {"'not json'", json::array(), std::nullopt, json::object(), true},
      {"'\"yes\"'", "yes", "yes", "yes", true},
      {"'false'", false, std::nullopt, false, false},
      {"'true'", true, std::nullopt, true, true},
      {"'[1,2]'", json::array({1, 2}), std::nullopt, json::array({1, 2}), true},
      {"'{\"a\":1,\"a\":2}'", json{{"a", 2}}, std::nullopt, json{{"a", 2}}, true},  // last repeat wins
      {"'{\"a\":1,}'", json::array(), std::nullopt, json::object(), true},          // trailing comma
      {"x'66616c7365'", json::array(), std::nullopt, json::object(), true},         // a blob holding "false"
  };
  for (const Case& c_ : cases) {
    exec_sql(c, "DELETE FROM kv");
    for (const char* key : {"any", "settings", "schedule_active"})
      exec_sql(c, std::string("INSERT INTO kv VALUES ('") + key + "', " + c_.stored_sql + ", 0)");
    EXPECT_EQ(kv_get_json(c, "any"), c_.json_value) << c_.stored_sql;
    EXPECT_EQ(kv_get_string(c, "any"), c_.string_value) << c_.stored_sql;
    EXPECT_EQ(load_settings(c), c_.settings) << c_.stored_sql;
    EXPECT_EQ(load_schedule_active(c), c_.schedule_active) << c_.stored_sql;
  }
}

// The data owner is answered as stored when it is a JSON string (the empty one after a wiping sign-out), else
// as null.
TEST(StoreCommands, DataOwnerIsTheStoredStringOrNull) {
  const Db db = memory_kv_db();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"'\"user-1\"'", R"("user-1")"}, {"'\"\"'", R"("")"},        {"'\"a\\\"b\"'", R"("a\"b")"},
      {"'5'", "null"},                 {"'not json'", "null"}, {"x'227522'", "null"},  // a blob holding "u"
  };
  for (const auto& [stored_sql, answer] : cases) {
    {
      const DbLock lock = lock_db(db);
      exec_sql(lock.connection(), "DELETE FROM kv");
      exec_sql(lock.connection(), "INSERT INTO kv VALUES ('data_owner', " + stored_sql + ", 0)");
    }
    EXPECT_EQ(ok(db_get_data_owner(db, json::object())), answer) << stored_sql;
  }
}

// A stored setting of the wrong type reads as its default and says so once in a run, not at every read.
TEST(KvStore, AWronglyTypedSettingIsLoggedOnce) {
  tallowen::test::LogCapture log;
  {
    const Db db = memory_kv_db();
    const DbLock lock = lock_db(db);
    Connection& c = lock.connection();
    exec_sql(c, "INSERT INTO kv VALUES ('schedule_active', '\"off\"', 0), ('settings', '[1]', 0)");
    for (int read = 0; read < 3; ++read) {
      EXPECT_TRUE(load_schedule_active(c));
      EXPECT_EQ(load_settings(c), json::array({1}));
    }
    exec_sql(c, "UPDATE kv SET value = 'false' WHERE key = 'schedule_active'");
    EXPECT_FALSE(load_schedule_active(c));
    EXPECT_EQ(log.messages(tallowen::platform::LogLevel::warn, "tallowen::store"),
              (std::vector<std::string>{"stored schedule_active is string, not a boolean: its default is used",
                                        "stored settings is array, not an object: its default is used"}));
  }

  // Another database (the next run) says it again, once.
  const Db next_run = memory_kv_db();
  const DbLock lock = lock_db(next_run);
  exec_sql(lock.connection(), "INSERT INTO kv VALUES ('settings', '[2]', 0)");
  for (int read = 0; read < 2; ++read) EXPECT_EQ(load_settings(lock.connection()), json::array({2}));
  EXPECT_EQ(log.messages(tallowen::platform::LogLevel::warn, "tallowen::store").size(), 3u);
}

TEST(KvStore, DatabaseErrorsFailTheLoadCommandsInsteadOfLookingEmpty) {
  const Db db = memory_kv_db();
  exec_sql(db, "DROP TABLE kv");
  for (Command command : {db_load, db_load_schedules, db_blocklist_summaries, db_get_settings, db_get_focus_sound, db_get_data_owner}) {
    const auto result = command(db, json::object());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "no such table: kv");
  }
  const auto write = db_set_settings(db, {{"value", json::object()}});
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error(), "no such table: kv");
  // The plain readers keep their defaults.
  const DbLock lock = lock_db(db);
  EXPECT_EQ(load_data_owner(lock.connection()), std::nullopt);
  EXPECT_EQ(kv_get_json(lock.connection(), "blocklists"), json::array());
  EXPECT_TRUE(load_schedule_active(lock.connection()));
  EXPECT_EQ(load_settings(lock.connection()), json::object());
}

TEST(AccountRow, SaveReplacesTheSingleRowAndDeleteRemovesIt) {
  ScopedClock clock(5000);
  const Db db = memory_kv_db();
  const DbLock lock = lock_db(db);
  Connection& c = lock.connection();
  ASSERT_TRUE(save_account_row(c, "u1", "a@example.org").has_value());
  clock.clock().advance_ms(10);
  ASSERT_TRUE(save_account_row(c, "u2", "b@example.org").has_value());
  EXPECT_EQ(load_account_row(c), (AccountRow{"u2", "b@example.org"}));
  EXPECT_EQ(query_texts(c, "SELECT id || '|' || updated_at FROM account"), std::vector<std::string>{"1|5010"});
  ASSERT_TRUE(delete_account_row(c).has_value());
  EXPECT_EQ(load_account_row(c), std::nullopt);
  EXPECT_TRUE(delete_account_row(c).has_value());
  exec_sql(c, "DROP TABLE account");
  EXPECT_EQ(load_account_row(c), std::nullopt);
  EXPECT_FALSE(save_account_row(c, "u", "e").has_value());
}

const std::vector<std::string> kAllKeys = {
    "settings",           "device_id",       "data_owner",         "blocklists",       "sessions",
    "schedules",          "schedule_active", "schedule_override",  "focus_sound",      "invite_targets",
    "update_state",       "notification_inbox", "account_profile", "weekly_report_week", "friend_focus.v1.u1",
    "friend_focus.v1.u2", "friend_focus.v10", "protection"};

void fill_everything(Connection& c) {
  for (const std::string& key : kAllKeys) ASSERT_TRUE(kv_set_json(c, key, key).has_value());
  ASSERT_TRUE(save_account_row(c, "u1", "a@example.org").has_value());
  exec_sql(c, "INSERT INTO focus_events (name, started_at_ms, ended_at_ms, planned_seconds, completed, hard_lock) "
              "VALUES ('a', 0, 1, 1, 1, 0), ('b', 0, 1, 1, 0, 0)");
}

TEST(WipeUserData, DeletesExactlyTheListedDataAndRaisesTheEpoch) {
  const Db db = memory_kv_db();
  const DbLock lock = lock_db(db);
  Connection& c = lock.connection();
  fill_everything(c);
  const uint64_t before = LOCAL_DATA_EPOCH.load();
  ASSERT_TRUE(wipe_user_data(c).has_value());
  EXPECT_EQ(LOCAL_DATA_EPOCH.load(), before + 1);
  EXPECT_EQ(query_texts(c, "SELECT key FROM kv ORDER BY key"),
            (std::vector<std::string>{"data_owner", "device_id", "focus_sound", "friend_focus.v10", "invite_targets",
                                      "protection", "settings", "update_state"}));
  EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM focus_events"), 0);
  EXPECT_EQ(load_account_row(c), (AccountRow{"u1", "a@example.org"}));
}

TEST(WipeUserData, EpochRisesEvenWhenADeleteFails) {
  struct Case {
    std::string trigger_table;
    int64_t kv_rows_left;  // the study-room deletion runs before the key list, the events come last
  };
  for (const Case& fault : {Case{"kv", 18}, Case{"focus_events", 8}}) {
    const Db db = memory_kv_db();
    const DbLock lock = lock_db(db);
    Connection& c = lock.connection();
    fill_everything(c);
    exec_sql(c, "CREATE TRIGGER injected BEFORE DELETE ON " + fault.trigger_table +
                    " BEGIN SELECT RAISE(ABORT, 'injected delete failure'); END");
    const uint64_t before = LOCAL_DATA_EPOCH.load();
    const auto status = wipe_user_data(c);
    ASSERT_FALSE(status.has_value()) << fault.trigger_table;
    EXPECT_EQ(status.error(), "injected delete failure");
    EXPECT_EQ(LOCAL_DATA_EPOCH.load(), before + 1) << fault.trigger_table;
    EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM kv"), fault.kv_rows_left) << fault.trigger_table;
    EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM focus_events"), 2) << fault.trigger_table;
  }
}

TEST(WipeUserData, InsideACallersTransactionAFailureUndoesEverything) {
  const Db db = memory_kv_db();
  const DbLock lock = lock_db(db);
  Connection& c = lock.connection();
  fill_everything(c);
  exec_sql(c, "CREATE TRIGGER injected BEFORE DELETE ON focus_events BEGIN SELECT RAISE(ABORT, 'no'); END");
  {
    auto transaction = Transaction::begin(c);
    ASSERT_TRUE(transaction.has_value());
    EXPECT_FALSE(wipe_user_data(c).has_value());
  }
  EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM kv"), 18);
}

}  // namespace
}  // namespace tallowen::store
