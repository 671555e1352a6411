// One account on two installations, end to end against the local account service: registration, e-mail
// verification with the code from the service's log, the reconciliation of each store, a push from one
// installation and a pull on the other. Each installation has its own store, secret store, machine and
// sign-in counters (what two processes on two machines would have); the test switches between them.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cloud/account_data.hpp"
#include "cloud/request.hpp"
#include "cloud/auth.hpp"
#include "cloud/devices.hpp"
#include "cloud/profile.hpp"
#include "store/kv.hpp"
#include "support/account_client_env.hpp"

namespace {

using tallowen::runtime::EmittedEvent;
using tallowen::records::SessionPhase;
using tallowen::test::kPassword;
using tallowen::test::parsed;

struct Installation {
  explicit Installation(std::string guid) { machine->guid = std::move(guid); }

  std::shared_ptr<tallowen::platform::MemorySecretStore> secrets =
      std::make_shared<tallowen::platform::MemorySecretStore>();
  std::shared_ptr<tallowen::platform::FakeMachineFacts> machine =
      std::make_shared<tallowen::platform::FakeMachineFacts>();
  tallowen::store::Db db = tallowen::test::open_memory_store();
  tallowen::test::FakeSessionHooks sessions{{SessionPhase::completed}};
  tallowen::runtime::RecordingEventSink events;
  uint64_t generation = 0;
  uint64_t sequence = 0;

  nlohmann::json scope() const {
    const auto state = tallowen::cloud::read_auth_state(db);
    return {{"userId", state.user_id.value_or("")}, {"generation", state.generation}};
  }
  nlohmann::json stored(const char* key) const {
    auto lock = tallowen::store::lock_db(db);
    return tallowen::store::kv_get_json(lock.connection(), key);
  }
};

class TwoInstallations : public ::testing::Test {
 protected:
  // Makes the installation the one this process plays: its secret store, machine and counters.
  Installation& on(Installation& next) {
    if (current_ != nullptr) {
      current_->generation = tallowen::cloud::AUTH_GENERATION.load();
      current_->sequence = tallowen::cloud::SIGN_IN_SEQUENCE.load();
    }
    tallowen::cloud::use_secret_store(next.secrets);
    tallowen::cloud::use_machine_facts(next.machine);
    tallowen::cloud::AUTH_GENERATION = next.generation;
    tallowen::cloud::SIGN_IN_SEQUENCE = next.sequence;
    current_ = &next;
    return next;
  }

  tallowen::test::AccountClientEnv env;  // the service, and the process-wide doubles restored afterwards
  Installation desk{"11111111-2222-3333-4444-555555555555"};
  Installation laptop{"66666666-7777-8888-9999-000000000000"};

 private:
  Installation* current_ = nullptr;
};

TEST_F(TwoInstallations, RegisterVerifySignInElsewherePushAndPull) {
  const std::string email = "ada@example.test";
  const nlohmann::json credentials = {{"email", email}, {"password", kPassword}};

  // The desk registers; its data may be pulled only once the e-mail is verified.
  Installation& a = on(desk);
  const std::string user_id = parsed(tallowen::cloud::auth_register(a.db, credentials)).at("id");
  EXPECT_EQ(tallowen::cloud::sync_pull(a.db, a.events, {{"expected", a.scope()}}).error(), "email_not_verified");
  EXPECT_EQ(a.events.events(),
            (std::vector<EmittedEvent>{{"email-not-verified", {{"generation", 1}, {"userId", user_id}}}}));

  EXPECT_EQ(parsed(tallowen::cloud::auth_verify_email_request(a.db, a.events)).at("alreadyVerified"), false);
  const auto code = env.logged_code(email);
  ASSERT_TRUE(code) << "the service logs the code it would send";
  EXPECT_EQ(parsed(tallowen::cloud::auth_verify_email(a.db, a.events, {{"code", fmt::format(" {}\n", *code)}})),
            (nlohmann::json{{"alreadyVerified", false}, {"email", email}, {"expiresInMinutes", nullptr}}));

  // A new account holds nothing: the desk's own lists become the account's, then go up.
  {
    auto lock = tallowen::store::lock_db(a.db);
    ASSERT_TRUE(tallowen::store::kv_set_json(lock.connection(), "blocklists", {{{"id", "pre-account"}}}));
  }
  const nlohmann::json fresh = parsed(tallowen::cloud::sync_pull(a.db, a.events, {{"expected", a.scope()}}));
  EXPECT_EQ(fresh.at("revision"), 0);
  EXPECT_EQ(
      *tallowen::cloud::apply_account_snapshot(a.db, a.sessions, {{"expected", a.scope()}, {"snapshot", fresh}}),
      "false");
  EXPECT_EQ(a.stored("blocklists"), (nlohmann::json{{{"id", "pre-account"}}}));
  const nlohmann::json blocklists = {{{"id", "b1"}, {"name", "Social"}, {"sites", {"example.com"}}}};
  const nlohmann::json presets = {{{"name", "Deep work"}, {"total_seconds", 3000}}};
  const nlohmann::json schedules = {{{"id", "s1"}, {"day", 1}, {"start", 540}, {"end", 600}}};
  ASSERT_TRUE(tallowen::cloud::db_save_blocklists(a.db, {{"value", blocklists}, {"expected", a.scope()}}));
  ASSERT_TRUE(tallowen::cloud::db_save_sessions(a.db, {{"value", presets}, {"expected", a.scope()}}));
  ASSERT_TRUE(tallowen::cloud::db_save_schedules(
      a.db, {{"schedules", schedules}, {"active", false}, {"expected", a.scope()}}));
  EXPECT_EQ(*tallowen::cloud::sync_push(a.db, a.events,
                                              {{"blocklists", a.stored("blocklists")},
                                               {"sessions", a.stored("sessions")},
                                               {"schedules", a.stored("schedules")},
                                               {"expected", a.scope()}}),
            R"({"revision":1})");

  // The laptop, with lists of its own from before any account, signs in as the same user and pulls.
  Installation& b = on(laptop);
  {
    auto lock = tallowen::store::lock_db(b.db);
    ASSERT_TRUE(tallowen::store::kv_set_json(lock.connection(), "blocklists", {{{"id", "laptop-only"}}}));
    ASSERT_TRUE(tallowen::store::store_schedule_active(lock.connection(), true));
  }
  EXPECT_EQ(parsed(tallowen::cloud::auth_login(b.db, credentials)).at("emailVerified"), true);
  EXPECT_EQ(b.scope().at("userId"), user_id);
  EXPECT_EQ(tallowen::cloud::db_save_blocklists(b.db, {{"value", 1}, {"expected", b.scope()}}).error(),
            "account_not_reconciled");
  const nlohmann::json pulled = parsed(tallowen::cloud::sync_pull(b.db, b.events, {{"expected", b.scope()}}));
  EXPECT_EQ(pulled, (nlohmann::json{
                        {"blocklists", blocklists}, {"sessions", presets}, {"schedules", schedules}, {"revision", 1}}));
  EXPECT_EQ(
      *tallowen::cloud::apply_account_snapshot(b.db, b.sessions, {{"expected", b.scope()}, {"snapshot", pulled}}),
      "true");
  EXPECT_EQ(b.stored("blocklists"), blocklists);
  EXPECT_EQ(b.stored("sessions"), presets);
  EXPECT_EQ(b.stored("schedules"), schedules);
  EXPECT_EQ(b.stored("schedule_active"), true) << "kept from the laptop";
  EXPECT_EQ(b.stored("data_owner"), user_id);
  EXPECT_EQ(b.sessions.list(), (tallowen::test::FakeSessionHooks::List{{}, 0, 1}));

  // Both machines are the account's devices; each knows which one it is.
  const nlohmann::json devices = parsed(tallowen::cloud::device_list(b.db, b.events));
  EXPECT_EQ(devices.at("this_device_id"), "win-66666666-7777-8888-9999-000000000000");
  std::vector<std::string> ids;
  for (const auto& device : devices.at("devices")) ids.push_back(device.at("id"));
  EXPECT_EQ(ids, (std::vector<std::string>{"win-11111111-2222-3333-4444-555555555555",
                                           "win-66666666-7777-8888-9999-000000000000"}));

  // The way back: the laptop changes a list and pushes; the desk's pull sees it, and being the owner already,
  // its reconciliation keeps its local copy until the web interface saves the pulled lists.
  const nlohmann::json changed = {{{"id", "b1"}, {"name", "Social"}, {"sites", {"example.com", "example.org"}}}};
  ASSERT_TRUE(tallowen::cloud::db_save_blocklists(b.db, {{"value", changed}, {"expected", b.scope()}}));
  EXPECT_EQ(*tallowen::cloud::sync_push(
                b.db, b.events,
                {{"blocklists", changed}, {"sessions", presets}, {"schedules", schedules}, {"expected", b.scope()}}),
            R"({"revision":2})");
  Installation& back = on(desk);
  const nlohmann::json again =
      parsed(tallowen::cloud::sync_pull(back.db, back.events, {{"expected", back.scope()}}));
  EXPECT_EQ(again.at("revision"), 2);
  EXPECT_EQ(again.at("blocklists"), changed);
  EXPECT_EQ(*tallowen::cloud::apply_account_snapshot(back.db, back.sessions,
                                                           {{"expected", back.scope()}, {"snapshot", again}}),
            "false");
  EXPECT_EQ(back.stored("blocklists"), blocklists);
  EXPECT_EQ(back.sessions.list(), (tallowen::test::FakeSessionHooks::List{{SessionPhase::completed}, 0, 0}));
}

}  // namespace
