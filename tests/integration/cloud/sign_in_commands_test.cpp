// Sign-in, registration, sign-out and account deletion against the local account service, on a real store:
// what each command stores, sends and changes, and that a refused or failed step changes nothing.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>

#include <fmt/format.h>

#include "cloud/request.hpp"
#include "cloud/auth.hpp"
#include "store/kv.hpp"
#include "store/focus_events.hpp"
#include "support/account_client_env.hpp"

namespace {

using tallowen::runtime::EmittedEvent;
using tallowen::cloud::AUTH_GENERATION;
using tallowen::cloud::SIGN_IN_SEQUENCE;
using tallowen::store::LOCAL_DATA_EPOCH;
using tallowen::records::SessionPhase;
using tallowen::test::kDeviceId;
using tallowen::test::kPassword;
using tallowen::test::parsed;
using tallowen::test::StoreContents;
using tallowen::account_service::RouteOverride;

nlohmann::json credentials(const std::string& email, const std::string& password = kPassword) {
  return {{"email", email}, {"password", password}};
}

// Fills the store with a value under every key a sign-out may touch, and one focus event.
void fill_store(const tallowen::store::Db& db, const std::string& owner) {
  auto lock = tallowen::store::lock_db(db);
  auto& c = lock.connection();
  for (const char* key : {"account_profile", "friend_focus.v1.room-a", "friend_focus.v1.room-b", "blocklists",
                          "sessions", "schedules", "schedule_override", "weekly_report_week", "notification_inbox",
                          "settings", "focus_sound", "friend_focus_note"}) {
    ASSERT_TRUE(tallowen::store::kv_set_json(c, key, {{"was", key}}));
  }
  ASSERT_TRUE(tallowen::store::store_schedule_active(c, false));
  ASSERT_TRUE(tallowen::store::store_data_owner(c, owner));
  ASSERT_TRUE(tallowen::store::insert_focus_event(c, {"Deep work", 1'000, 2'000, 60, true, false, 0, 60, 0}));
}

class SignInCommands : public ::testing::Test {
 protected:
  // Registers the account on the service only (nothing local).
  std::string create_account(const std::string& email) {
    const auto reply = env.service.accounts().register_account(credentials(email));
    return reply.body->at("user").at("id").get<std::string>();
  }
  // Signs in through the command, as the sign-in screen does.
  nlohmann::json sign_in(const std::string& email) {
    return parsed(tallowen::cloud::auth_login(env.db, credentials(email)));
  }

  struct Counters {
    uint64_t generation, sequence, epoch;
    bool operator==(const Counters&) const = default;
  };
  static Counters counters() { return {AUTH_GENERATION.load(), SIGN_IN_SEQUENCE.load(), LOCAL_DATA_EPOCH.load()}; }

  tallowen::test::AccountClientEnv env;
};

TEST_F(SignInCommands, SignInStoresTokenAndAccountRowAndRegistersTheDevice) {
  struct Case {
    const char* command;
    bool account_exists;
  };
  for (const Case c : {Case{"auth_login", true}, Case{"auth_register", false}}) {
    SCOPED_TRACE(c.command);
    tallowen::test::AccountClientEnv fresh;
    const std::string email = "ada@example.test";
    if (c.account_exists) fresh.service.accounts().register_account(credentials(email));
    fresh.service.clear_requests();

    const auto run =
        std::string_view(c.command) == "auth_login" ? tallowen::cloud::auth_login : tallowen::cloud::auth_register;
    const nlohmann::json user = parsed(run(fresh.db, credentials(email)));
    EXPECT_EQ(user.at("email"), email);
    EXPECT_EQ(user.at("emailVerified"), false);
    const std::string id = user.at("id");
    EXPECT_EQ(fresh.user_id(), id);
    EXPECT_EQ(tallowen::test::store_contents(fresh.db).account, (tallowen::store::AccountRow{id, email}));
    EXPECT_EQ(AUTH_GENERATION.load(), 1u);
    EXPECT_EQ(SIGN_IN_SEQUENCE.load(), 1u);
    EXPECT_TRUE(fresh.events.events().empty());

    // The stored token is the service's: it names the account.
    const auto token = fresh.cloud.stored_token();
    ASSERT_TRUE(token);
    const auto me = tallowen::cloud::cloud_get("/me", *token);
    ASSERT_TRUE(me);
    EXPECT_EQ(me->at("user").at("id"), id);

    // The sign-in request carries the device id and the fingerprint but no token; then this machine is paired.
    const auto requests = fresh.service.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, c.account_exists ? "/auth/login" : "/auth/register");
    EXPECT_NE(requests[0].raw.find(fmt::format("X-Tallowen-Device-Id: {}\r\n", kDeviceId)), std::string::npos);
    EXPECT_NE(requests[0].raw.find("X-Tallowen-Fingerprint: "), std::string::npos);
    EXPECT_EQ(requests[0].raw.find("Authorization"), std::string::npos);
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].target, "/devices");
    const auto devices = tallowen::cloud::cloud_get("/devices", *token);
    ASSERT_TRUE(devices);
    ASSERT_EQ(devices->at("devices").size(), 1u);
    const nlohmann::json& device = devices->at("devices")[0];
    EXPECT_EQ(device.at("id"), kDeviceId);
    EXPECT_EQ(device.at("name"), "DESK-1");
    EXPECT_EQ(device.at("model"), "DESK-1");
    EXPECT_EQ(device.at("kind"), "desktop");
    EXPECT_EQ(device.at("platform"), "linux");
    EXPECT_EQ(device.at("osVersion"), "Windows 11 Pro 24H2");
    EXPECT_EQ(device.at("appVersion"), tallowen::config::kVersion);
  }
}

TEST_F(SignInCommands, AFailedSignInSignsNobodyOut) {
  create_account("ada@example.test");
  create_account("bo@example.test");
  const std::string ada = sign_in("ada@example.test").at("id");
  const auto token = env.cloud.stored_token();
  const StoreContents before = tallowen::test::store_contents(env.db);

  struct Case {
    const char* what;
    nlohmann::json args;
    std::optional<RouteOverride> login_override;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"wrong password", credentials("bo@example.test", "not the password"), {}, "Invalid email or password."},
      {"unknown account", credentials("cy@example.test"), {}, "Invalid email or password."},
      {"401 without body", credentials("bo@example.test"), RouteOverride{401, "", {}, {}, false}, "HTTP 401"},
      {"403 not verified", credentials("bo@example.test"),
       RouteOverride{403, R"({"error":"Verify first","code":"EMAIL_NOT_VERIFIED"})", {}, {}, false}, "Verify first"},
      {"404 account gone", credentials("bo@example.test"),
       RouteOverride{404, R"({"error":"Account not found.","code":"ACCOUNT_NOT_FOUND"})", {}, {}, false},
       "Account not found."},
      {"reply without a token", credentials("bo@example.test"),
       RouteOverride{200, R"({"user":{"id":"u","email":"e"}})", {}, {}, false},
       "network error: error decoding response body: missing field `token` at line 1 column 31"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    env.service.clear_overrides();
    if (c.login_override) env.service.set_override("POST", "/auth/login", *c.login_override);
    const uint64_t sequence = SIGN_IN_SEQUENCE.load();
    const auto outcome = tallowen::cloud::auth_login(env.db, c.args);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.error);
    EXPECT_EQ(env.cloud.stored_token(), token);
    EXPECT_EQ(tallowen::test::store_contents(env.db), before);
    EXPECT_EQ(env.user_id(), ada);
    EXPECT_EQ(AUTH_GENERATION.load(), 1u);
    EXPECT_EQ(SIGN_IN_SEQUENCE.load(), sequence + 1) << "the attempt's number stays taken";
    EXPECT_TRUE(env.events.events().empty());
  }
}

TEST_F(SignInCommands, AnOvertakenSignInStoresNothing) {
  create_account("ada@example.test");
  create_account("bo@example.test");

  // The first attempt's reply arrives after a second attempt completed.
  env.service.set_override("POST", "/auth/login", RouteOverride{std::nullopt, "", {}, {}, true});
  auto first = std::async(std::launch::async,
                          [&] { return tallowen::cloud::auth_login(env.db, credentials("ada@example.test")); });
  ASSERT_TRUE(env.service.wait_until_held(1));
  env.service.clear_overrides();
  const std::string bo = sign_in("bo@example.test").at("id");
  const auto bo_token = env.cloud.stored_token();
  env.service.release_held();
  const auto overtaken = first.get();
  ASSERT_FALSE(overtaken);
  EXPECT_EQ(overtaken.error(), "account_changed");
  EXPECT_EQ(env.cloud.stored_token(), bo_token);
  EXPECT_EQ(env.user_id(), bo);

  // A sign-out that commits while an attempt is in flight keeps the user signed out.
  env.service.set_override("POST", "/auth/login", RouteOverride{std::nullopt, "", {}, {}, true});
  auto during_sign_out = std::async(
      std::launch::async, [&] { return tallowen::cloud::auth_login(env.db, credentials("ada@example.test")); });
  ASSERT_TRUE(env.service.wait_until_held(1));
  ASSERT_TRUE(tallowen::cloud::auth_logout(env.db, env.sessions, {{"expected", env.scope()}, {"wipe", false}}));
  env.service.release_held();
  const auto late = during_sign_out.get();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "account_changed");
  EXPECT_FALSE(env.cloud.stored_token());
  EXPECT_FALSE(tallowen::test::store_contents(env.db).account);
}

TEST_F(SignInCommands, SignOutRemovesExactlyWhatItShould) {
  for (const bool wipe : {false, true}) {
    SCOPED_TRACE(wipe ? "with wipe" : "without wipe");
    tallowen::test::AccountClientEnv fresh;
    fresh.service.accounts().register_account(credentials("ada@example.test"));
    const std::string ada = parsed(tallowen::cloud::auth_login(fresh.db, credentials("ada@example.test"))).at("id");
    fresh.sessions.set_phases({SessionPhase::completed, SessionPhase::completed});
    fill_store(fresh.db, ada);
    const StoreContents before = tallowen::test::store_contents(fresh.db);
    ASSERT_TRUE(before.kv.contains("device_id"));
    const Counters was = counters();
    const std::size_t requests = fresh.service.requests().size();

    const auto outcome =
        tallowen::cloud::auth_logout(fresh.db, fresh.sessions, {{"expected", fresh.scope()}, {"wipe", wipe}});
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, "null");

    StoreContents expected = before;
    expected.account.reset();
    for (const char* key : {"account_profile", "friend_focus.v1.room-a", "friend_focus.v1.room-b"})
      expected.kv.erase(key);
    if (wipe) {
      for (const char* key : {"blocklists", "sessions", "schedules", "schedule_active", "schedule_override",
                              "weekly_report_week", "notification_inbox"}) {
        expected.kv.erase(key);
      }
      expected.kv["data_owner"] = R"("")";
      expected.focus_events = 0;
    }
    EXPECT_EQ(tallowen::test::store_contents(fresh.db), expected);
    EXPECT_FALSE(fresh.cloud.stored_token());
    EXPECT_EQ(counters(), (Counters{was.generation + 1, was.sequence + 1, was.epoch + (wipe ? 2 : 1)}));
    EXPECT_EQ(fresh.sessions.list(), (tallowen::test::FakeSessionHooks::List{{}, 1, 0}));
    EXPECT_TRUE(fresh.events.events().empty());
    EXPECT_EQ(fresh.service.requests().size(), requests) << "a sign-out sends nothing";
    EXPECT_EQ(
        tallowen::cloud::auth_status(fresh.db),
        fmt::format(R"({{"generation":{},"authenticated":false,"user_id":null,"email":null}})", was.generation + 1));

    // Signing in again: without the wipe the account's data is still there and still its own.
    parsed(tallowen::cloud::auth_login(fresh.db, credentials("ada@example.test")));
    const StoreContents after = tallowen::test::store_contents(fresh.db);
    EXPECT_EQ(after.kv.contains("blocklists") ? after.kv.at("blocklists") : "", wipe ? "" : before.kv.at("blocklists"));
    EXPECT_EQ(after.kv.at("data_owner"), wipe ? R"("")" : fmt::format(R"("{}")", ada));
  }
}

TEST_F(SignInCommands, AFailingStatementRollsTheSignOutBack) {
  create_account("ada@example.test");
  const std::string ada = sign_in("ada@example.test").at("id");
  fill_store(env.db, ada);
  env.sessions.set_phases({SessionPhase::completed});
  const StoreContents before = tallowen::test::store_contents(env.db);
  const auto token = env.cloud.stored_token();

  struct Case {
    const char* what;
    bool wipe;
    const char* trigger;
  };
  const std::vector<Case> cases = {
      {"deleting the focus history", true, "BEFORE DELETE ON focus_events"},
      {"emptying the data owner", true, "BEFORE INSERT ON kv WHEN new.key = 'data_owner'"},
      {"deleting the account row", true, "BEFORE DELETE ON account"},
      {"deleting the account row", false, "BEFORE DELETE ON account"},
      {"deleting the cached profile", false, "BEFORE DELETE ON kv WHEN old.key = 'account_profile'"},
      {"deleting the study-room states", false, "BEFORE DELETE ON kv WHEN old.key GLOB 'friend_focus.v1.*'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} (wipe {})", c.what, c.wipe));
    tallowen::test::run_sql(env.db, fmt::format("CREATE TRIGGER injected {} BEGIN SELECT RAISE(ABORT, "
                                                "'injected failure'); END",
                                                c.trigger));
    const Counters was = counters();
    const auto outcome =
        tallowen::cloud::auth_logout(env.db, env.sessions, {{"expected", env.scope()}, {"wipe", c.wipe}});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "injected failure");
    EXPECT_EQ(tallowen::test::store_contents(env.db), before);
    EXPECT_EQ(env.cloud.stored_token(), token);
    EXPECT_EQ(counters(), (Counters{was.generation, was.sequence, was.epoch + (c.wipe ? 1 : 0)}))
        << "only the wipe's own raise stays";
    EXPECT_EQ(env.sessions.list(), (tallowen::test::FakeSessionHooks::List{{SessionPhase::completed}, 0, 0}));
    tallowen::test::run_sql(env.db, "DROP TRIGGER injected");
  }
  EXPECT_TRUE(tallowen::cloud::auth_logout(env.db, env.sessions, {{"expected", env.scope()}, {"wipe", true}}));
}

TEST_F(SignInCommands, SignOutRefusalsChangeNothing) {
  create_account("ada@example.test");
  const std::string ada = sign_in("ada@example.test").at("id");
  fill_store(env.db, ada);
  const StoreContents before = tallowen::test::store_contents(env.db);
  const auto token = env.cloud.stored_token();
  const nlohmann::json scope = env.scope();

  struct Case {
    const char* what;
    std::vector<SessionPhase> phases;
    nlohmann::json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a session running",
       {SessionPhase::completed, SessionPhase::running},
       {{"expected", scope}, {"wipe", true}},
       std::string(tallowen::cloud::kSessionStillActive)},
      {"a session on a break",
       {SessionPhase::on_break},
       {{"expected", scope}, {"wipe", false}},
       std::string(tallowen::cloud::kSessionStillActive)},
      {"an older generation",
       {},
       {{"expected", {{"userId", ada}, {"generation", 0}}}, {"wipe", false}},
       "account_changed"},
      {"another user",
       {},
       {{"expected", {{"userId", "usr_other"}, {"generation", 1}}}, {"wipe", false}},
       "account_changed"},
      {"wipe as a string",
       {},
       {{"expected", scope}, {"wipe", "true"}},
       "invalid args `wipe` for command `auth_logout`: invalid type: string \"true\", expected a boolean"},
      {"no wipe",
       {},
       {{"expected", scope}},
       "invalid args `wipe` for command `auth_logout`: command auth_logout missing required key wipe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    env.sessions.set_phases(c.phases);
    const Counters was = counters();
    const auto outcome = tallowen::cloud::auth_logout(env.db, env.sessions, c.args);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.error);
    EXPECT_EQ(tallowen::test::store_contents(env.db), before);
    EXPECT_EQ(env.cloud.stored_token(), token);
    EXPECT_EQ(counters(), was);
    EXPECT_EQ(env.sessions.list(), (tallowen::test::FakeSessionHooks::List{c.phases, 0, 0}));
  }

  // After the service ended the session (token deleted), the sign-out needs no token.
  env.sessions.set_phases({});
  tallowen::cloud::delete_cloud_token();
  EXPECT_TRUE(tallowen::cloud::auth_logout(env.db, env.sessions, {{"expected", scope}, {"wipe", false}}));
  EXPECT_FALSE(tallowen::test::store_contents(env.db).account);
}

TEST_F(SignInCommands, AccountDeletion) {
  struct Case {
    const char* what;
    std::optional<RouteOverride> delete_override;
    bool gone_before;  // the account was deleted elsewhere first
    std::optional<std::string> error;
    std::function<std::vector<EmittedEvent>(const std::string& user_id)> emitted;
    bool token_kept;
  };
  auto events = [](std::vector<EmittedEvent> emitted) { return [emitted](const std::string&) { return emitted; }; };
  const std::vector<Case> cases = {
      {"deleted", {}, false, {}, events({{"cloud-signed-out", "account deleted by user"}}), false},
      {"already gone", {}, true, {}, events({{"cloud-signed-out", "account delete: already gone"}}), false},
      {"service failure", RouteOverride{500, R"({"error":"Try again later."})", {}, {}, false}, false,
       "Try again later.", events({}), true},
      {"not verified", RouteOverride{403, R"({"error":"Verify","code":"EMAIL_NOT_VERIFIED"})", {}, {}, false}, false,
       "email_not_verified",
       [](const std::string& id) {
         return std::vector<EmittedEvent>{{"email-not-verified", {{"generation", 1}, {"userId", id}}}};
       },
       true},
      {"token refused", RouteOverride{401, R"({"error":"Session expired."})", {}, {}, false}, false, "unauthorized",
       events({{"cloud-signed-out", "Session expired."}}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tallowen::test::AccountClientEnv fresh;
    fresh.service.accounts().register_account(credentials("ada@example.test"));
    const std::string ada = parsed(tallowen::cloud::auth_login(fresh.db, credentials("ada@example.test"))).at("id");
    if (c.gone_before) {
      const auto elsewhere = tallowen::cloud::cloud_auth_post("/auth/login", "ada@example.test", kPassword, "win-x");
      ASSERT_TRUE(elsewhere);
      ASSERT_TRUE(tallowen::cloud::cloud_delete("/me", elsewhere->token));
    }
    if (c.delete_override) fresh.service.set_override("DELETE", "/me", *c.delete_override);
    const StoreContents before = tallowen::test::store_contents(fresh.db);

    const auto outcome = tallowen::cloud::account_delete(fresh.db, fresh.events);
    if (c.error) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), *c.error);
    } else {
      ASSERT_TRUE(outcome) << outcome.error();
      EXPECT_EQ(*outcome, "null");
      EXPECT_EQ(fresh.service.accounts().snapshot("ada@example.test"), std::nullopt) << "gone on the service";
    }
    EXPECT_EQ(fresh.events.events(), c.emitted(ada));
    EXPECT_EQ(fresh.cloud.stored_token().has_value(), c.token_kept);
    EXPECT_EQ(tallowen::test::store_contents(fresh.db), before) << "the account row and the local data stay";
    EXPECT_EQ(AUTH_GENERATION.load(), 1u);
  }
}

TEST_F(SignInCommands, ADeletionOvertakenByASignOutDoesNothingLocally) {
  create_account("ada@example.test");
  sign_in("ada@example.test");
  env.service.set_override("DELETE", "/me", RouteOverride{std::nullopt, "", {}, {}, true});
  auto deleting = std::async(std::launch::async, [&] { return tallowen::cloud::account_delete(env.db, env.events); });
  ASSERT_TRUE(env.service.wait_until_held(1));
  ASSERT_TRUE(tallowen::cloud::auth_logout(env.db, env.sessions, {{"expected", env.scope()}, {"wipe", false}}));
  create_account("bo@example.test");
  const std::string bo = sign_in("bo@example.test").at("id");
  const StoreContents before = tallowen::test::store_contents(env.db);
  const auto token = env.cloud.stored_token();
  env.service.release_held();

  const auto outcome = deleting.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "account_changed");
  EXPECT_EQ(env.service.accounts().snapshot("ada@example.test"), std::nullopt) << "the service did delete it";
  EXPECT_EQ(env.cloud.stored_token(), token) << "the account signed in since stays signed in";
  EXPECT_EQ(tallowen::test::store_contents(env.db), before);
  EXPECT_EQ(env.user_id(), bo);
  EXPECT_TRUE(env.events.events().empty());
}

TEST_F(SignInCommands, DeletionNeedsASignInAndItsPreviewPassesThrough) {
  EXPECT_EQ(tallowen::cloud::account_delete(env.db, env.events).error(), "not_authenticated");
  EXPECT_EQ(tallowen::cloud::account_deletion_preview(env.db, env.events).error(), "not_authenticated");
  EXPECT_TRUE(env.service.requests().empty());

  create_account("ada@example.test");
  sign_in("ada@example.test");
  EXPECT_EQ(parsed(tallowen::cloud::account_deletion_preview(env.db, env.events)),
            (nlohmann::json{
                {"blocklists", 0}, {"devices", 1}, {"email", "ada@example.test"}, {"schedules", 0}, {"sessions", 0}}));
  env.service.set_override("GET", "/me/deletion-preview",
                           RouteOverride{404, R"({"error":"Gone","code":"ACCOUNT_NOT_FOUND"})", {}, {}, false});
  EXPECT_EQ(tallowen::cloud::account_deletion_preview(env.db, env.events).error(), "unauthorized");
  EXPECT_FALSE(env.cloud.stored_token());
}

}  // namespace
