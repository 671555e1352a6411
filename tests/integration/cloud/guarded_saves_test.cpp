// The store's saves of account-owned data: written only for the signed-in account of the caller's scope that
// also owns the local data; refused with "account_changed" or "account_not_reconciled" otherwise, with
// nothing written.
#include <gtest/gtest.h>

#include <functional>

#include "cloud/account_data.hpp"
#include "cloud/request.hpp"
#include "store/kv.hpp"
#include "support/cloud_test_env.hpp"

namespace {

using tallowen::store::Db;

struct Command {
  const char* name;
  std::function<tallowen::Result<std::string>(const Db&, const nlohmann::json&)> run;
  nlohmann::json args;  // without `expected`
  const char* key;      // the key it writes
};

const std::vector<Command>& commands() {
  static const std::vector<Command> all = {
      {"db_save_blocklists", tallowen::cloud::db_save_blocklists, {{"value", {{{"id", "b1"}}}}}, "blocklists"},
      {"db_save_sessions", tallowen::cloud::db_save_sessions, {{"value", {{{"name", "Deep"}}}}}, "sessions"},
      {"db_save_schedules",
       tallowen::cloud::db_save_schedules,
       {{"schedules", {{{"id", "s1"}}}}, {"active", false}},
       "schedules"},
      {"db_save_schedule_override",
       tallowen::cloud::db_save_schedule_override,
       {{"value", {{"date", "2025-01-01"}}}},
       "schedule_override"},
      {"db_clear_schedule_override", tallowen::cloud::db_clear_schedule_override, nlohmann::json::object(),
       "schedule_override"},
  };
  return all;
}

// Everything the guarded commands could touch, as stored.
nlohmann::json account_data(const Db& db) {
  auto lock = tallowen::store::lock_db(db);
  nlohmann::json out;
  for (const char* key : {"blocklists", "sessions", "schedules", "schedule_override", "data_owner"}) {
    out[key] = tallowen::store::kv_get_json(lock.connection(), key);
  }
  out["schedule_active"] = tallowen::store::load_schedule_active(lock.connection());
  return out;
}

class GuardedSaves : public ::testing::Test {
 protected:
  // Signed in as u1 (generation 1) owning the local data, with earlier values under every key.
  Db prepared_store() {
    auto opened = tallowen::store::open_db_at(":memory:");
    if (!opened) throw std::runtime_error(opened.error());
    Db db = std::move(*opened);
    tallowen::cloud::AUTH_GENERATION = 0;
    tallowen::cloud::SIGN_IN_SEQUENCE = 0;
    const tallowen::records::AuthResponse signed_in{"tok-1", {"u1", "u1@example.test", true}};
    if (!tallowen::cloud::store_sign_in(db, signed_in, 0)) throw std::runtime_error("sign-in failed");
    auto lock = tallowen::store::lock_db(db);
    auto& c = lock.connection();
    for (const char* key : {"blocklists", "sessions", "schedules"}) (void)tallowen::store::kv_set_json(c, key, "old");
    (void)tallowen::store::kv_set_json(c, "schedule_override", {{"date", "old"}});
    (void)tallowen::store::store_schedule_active(c, true);
    (void)tallowen::store::store_data_owner(c, "u1");
    return db;
  }

  tallowen::test::CloudTestEnv env;
};

TEST_F(GuardedSaves, RefusalsWriteNothing) {
  struct State {
    const char* what;
    std::function<void(const Db&)> arrange;
    nlohmann::json expected;
    std::string error;
  };
  const nlohmann::json scope = {{"userId", "u1"}, {"generation", 1}};
  auto set_owner = [](std::optional<std::string> owner) {
    return [owner](const Db& db) {
      auto lock = tallowen::store::lock_db(db);
      if (owner) {
        ASSERT_TRUE(tallowen::store::store_data_owner(lock.connection(), *owner));
      } else {
        ASSERT_TRUE(tallowen::store::execute(lock.connection(), "DELETE FROM kv WHERE key = 'data_owner'"));
      }
    };
  };
  const std::vector<State> states = {
      {"no token", [](const Db&) { tallowen::cloud::delete_cloud_token(); }, scope, "account_changed"},
      {"generation behind", [](const Db&) { tallowen::cloud::AUTH_GENERATION = 2; }, scope, "account_changed"},
      {"generation ahead", [](const Db&) {}, {{"userId", "u1"}, {"generation", 2}}, "account_changed"},
      {"no account row",
       [](const Db& db) { ASSERT_TRUE(tallowen::store::delete_account_row(tallowen::store::lock_db(db).connection())); },
       scope, "account_changed"},
      {"other user's scope", [](const Db&) {}, {{"userId", "u2"}, {"generation", 1}}, "account_changed"},
      {"user id in other case", [](const Db&) {}, {{"userId", "U1"}, {"generation", 1}}, "account_changed"},
      {"no data owner", set_owner(std::nullopt), scope, "account_not_reconciled"},
      {"other data owner", set_owner("u2"), scope, "account_not_reconciled"},
      {"data wiped at sign-out", set_owner(""), scope, "account_not_reconciled"},
  };
  for (const Command& command : commands()) {
    for (const State& state : states) {
      SCOPED_TRACE(fmt::format("{}: {}", command.name, state.what));
      tallowen::test::CloudTestEnv fresh;
      const Db db = prepared_store();
      state.arrange(db);
      const nlohmann::json before = account_data(db);
      nlohmann::json args = command.args;
      args["expected"] = state.expected;
      const auto outcome = command.run(db, args);
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), state.error);
      EXPECT_EQ(account_data(db), before);
    }
  }
}

TEST_F(GuardedSaves, TheOwnersCurrentScopeWrites) {
  const Db db = prepared_store();
  const nlohmann::json scope = {{"userId", "u1"}, {"generation", 1}};
  nlohmann::json expected = account_data(db);
  for (const Command& command : commands()) {
    nlohmann::json args = command.args;
    args["expected"] = scope;
    const auto outcome = command.run(db, args);
    ASSERT_TRUE(outcome) << command.name << ": " << outcome.error();
    EXPECT_EQ(*outcome, "null");
    if (command.args.contains("value")) expected[command.key] = command.args["value"];
    if (command.args.contains("schedules")) {
      expected["schedules"] = command.args["schedules"];
      expected["schedule_active"] = false;
    }
    if (std::string_view(command.name) == "db_clear_schedule_override") expected["schedule_override"] = nlohmann::json::array();
    EXPECT_EQ(account_data(db), expected) << command.name;
  }
  // Clearing an override that is not there succeeds.
  EXPECT_TRUE(tallowen::cloud::db_clear_schedule_override(db, {{"expected", scope}}));
}

TEST_F(GuardedSaves, BadArgumentsFailBeforeAnyCheck) {
  const Db db = prepared_store();
  const nlohmann::json before = account_data(db);
  struct Case {
    const char* what;
    std::function<tallowen::Result<std::string>(const Db&, const nlohmann::json&)> run;
    nlohmann::json args;
    std::string error;
  };
  const nlohmann::json scope = {{"userId", "u1"}, {"generation", 1}};
  const std::vector<Case> cases = {
      {"no expected", tallowen::cloud::db_save_blocklists, {{"value", nlohmann::json::array()}},
       "invalid args `expected` for command `db_save_blocklists`: command db_save_blocklists missing required key "
       "expected"},
      {"no value", tallowen::cloud::db_save_sessions, {{"expected", scope}},
       "invalid args `value` for command `db_save_sessions`: command db_save_sessions missing required key value"},
      {"active as text", tallowen::cloud::db_save_schedules,
       {{"schedules", nlohmann::json::array()}, {"active", "true"}, {"expected", scope}},
       "invalid args `active` for command `db_save_schedules`: invalid type: string \"true\", expected a boolean"},
  };
  for (const Case& c : cases) {
    const auto outcome = c.run(db, c.args);
    ASSERT_FALSE(outcome) << c.what;
    EXPECT_EQ(outcome.error(), c.error) << c.what;
  }
  for (const nlohmann::json& bad : {nlohmann::json{{"userId", "u1"}, {"generation", -1}},
                                    nlohmann::json{{"userId", "u1"}, {"generation", 1.5}},
                                    nlohmann::json{{"userId", 1}, {"generation", 1}}}) {
    const auto outcome = tallowen::cloud::db_clear_schedule_override(db, {{"expected", bad}});
    ASSERT_FALSE(outcome) << bad.dump();
    EXPECT_TRUE(outcome.error().starts_with("invalid args `expected` for command `db_clear_schedule_override`: "))
        << outcome.error();
  }
  EXPECT_EQ(account_data(db), before);
}

}  // namespace
