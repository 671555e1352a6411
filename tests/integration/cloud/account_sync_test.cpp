// The account's data and its copy on the service: the reconciliation decision with the session list, the pull
// and its snapshot reading, and the push with its scope checks, against the local account service.
#include <gtest/gtest.h>

#include <future>

#include <fmt/format.h>

#include "cloud/account_data.hpp"
#include "cloud/request.hpp"
#include "cloud/auth.hpp"
#include "cloud/profile.hpp"
#include "store/kv.hpp"
#include "store/focus_events.hpp"
#include "store/statistics.hpp"
#include "support/account_client_env.hpp"

namespace {

using tallowen::runtime::EmittedEvent;
using tallowen::store::LOCAL_DATA_EPOCH;
using tallowen::records::SessionPhase;
using tallowen::test::FakeSessionHooks;
using tallowen::test::kPassword;
using tallowen::test::parsed;
using tallowen::account_service::RouteOverride;

// Each test starts signed in to a new, unverified account whose data has not been reconciled: the
// local store has no data owner yet. Tests that push therefore first call verify_email and then
// apply a snapshot, which records this user as the owner.
class AccountSync : public ::testing::Test {
 protected:
  // Registering through the client, and not directly on the service, also leaves the local store
  // signed in, which is what env.scope() and the sync commands depend on.
  void SetUp() override {
    user_id = parsed(tallowen::cloud::auth_register(env.db, {{"email", "ada@example.test"}, {"password", kPassword}}))
                  .at("id");
  }
  void verify_email() {
    ASSERT_TRUE(tallowen::cloud::auth_verify_email_request(env.db, env.events));
    ASSERT_TRUE(
        tallowen::cloud::auth_verify_email(env.db, env.events, {{"code", *env.logged_code("ada@example.test")}}));
  }
  // Reconciles the local lists with a snapshot. The result is the text "true" when the local lists
  // were changed, "false" when they were kept, or an error. env.scope() names the account signed
  // in at the time of the call, so these helpers pass the scope check unless the account changes
  // while they run.
  tallowen::Result<std::string> apply(const nlohmann::json& snapshot) {
    return tallowen::cloud::apply_account_snapshot(env.db, env.sessions,
                                                         {{"expected", env.scope()}, {"snapshot", snapshot}});
  }
  tallowen::Result<std::string> pull() {
    return tallowen::cloud::sync_pull(env.db, env.events, {{"expected", env.scope()}});
  }
  // Pushes without a revision, so the service replaces whatever it holds. The schedule s1 is
  // fixed, which lets tests recognise it in the stored copy.
  tallowen::Result<std::string> push(const nlohmann::json& blocklists) {
    return tallowen::cloud::sync_push(env.db, env.events,
                                            {{"blocklists", blocklists},
                                             {"sessions", nlohmann::json::array()},
                                             {"schedules", {{{"id", "s1"}}}},
                                             {"expected", env.scope()}});
  }

  // Pushes on condition that the service still holds the given revision.
  tallowen::Result<std::string> push_based_on(const nlohmann::json& blocklists, int64_t revision) {
    return tallowen::cloud::sync_push(env.db, env.events,
                                      {{"blocklists", blocklists},
                                       {"sessions", nlohmann::json::array()},
                                       {"schedules", nlohmann::json::array()},
                                       {"expected", env.scope()},
                                       {"revision", revision}});
  }
  // The last synced copy as JSON text. It dereferences the result, so it may only be called once
  // the account is reconciled; before that sync_base gives an error.
  std::string base() { return *tallowen::cloud::sync_base(env.db, {{"expected", env.scope()}}); }
  // Hands over a finished merge: the blocklists the merge read locally, the blocklists it
  // produced, and the pulled snapshot it used. The first two are wrapped into full sets with empty
  // sessions and schedules, so only blocklists vary between calls.
  tallowen::Result<std::string> adopt(const nlohmann::json& seen, const nlohmann::json& merged,
                                      const nlohmann::json& pulled) {
    const auto lists = [](const nlohmann::json& blocklists) {
      return nlohmann::json{{"blocklists", blocklists},
                            {"sessions", nlohmann::json::array()},
                            {"schedules", nlohmann::json::array()}};
    };
    return tallowen::cloud::sync_adopt(
        env.db, {{"expected", env.scope()}, {"seen", lists(seen)}, {"merged", lists(merged)}, {"snapshot", pulled}});
  }

  tallowen::test::AccountClientEnv env;
  std::string user_id;
};

// Each list differs from the local test data, so a check can tell which side a stored list came
// from.
nlohmann::json snapshot(int64_t revision) {
  return {{"blocklists", {{{"id", "remote"}}}},
          {"sessions", {{{"name", "Remote preset"}}}},
          {"schedules", {{{"id", "remote-block"}}}},
          {"revision", revision}};
}

// Rows are numbered by rule. 1: data already owned by this user is kept. 2: otherwise a snapshot
// is required. 3: unowned data is kept if the account has nothing yet (revision 0). 4: unowned
// data is replaced by a snapshot above 0. 5: someone else's data is wiped if the account has
// nothing. 6: it is wiped and replaced if the account has a snapshot. Rules 4 to 6 change the
// lists, so a running session stops them.
TEST_F(AccountSync, ReconciliationDecisionTable) {
  // "none" means no owner is stored; "emptied" means the owner is stored as an empty string. The
  // two behave differently: at revision 0 unowned data is kept, while emptied data is wiped like
  // another user's.
  enum class Owner { this_user, none, other, emptied };
  struct Case {
    const char* row;
    Owner owner;
    nlohmann::json snapshot;  // null: none
    bool running;
    std::string result;  // "true", "false" or the failure
    // After a success: whether the lists are the snapshot's (else the local ones, unless wiped).
    bool wiped;
    bool written;
  };
  // The running rows also fix the order of the checks. Rule 1 ignores a running session, and a
  // missing snapshot is reported ahead of one: "2 other owner, no snapshot" is running, yet gives
  // account_snapshot_unavailable. The revision of -3 is handled like 0.
  const std::vector<Case> cases = {
      {"1 this user, revision 9", Owner::this_user, snapshot(9), false, "false", false, false},
      {"1 this user, revision 9, running", Owner::this_user, snapshot(9), true, "false", false, false},
      {"1 this user, no snapshot", Owner::this_user, nullptr, true, "false", false, false},
      {"2 no owner, no snapshot", Owner::none, nullptr, false, "account_snapshot_unavailable", false, false},
      {"2 other owner, no snapshot", Owner::other, nullptr, true, "account_snapshot_unavailable", false, false},
      {"2 emptied owner, no snapshot", Owner::emptied, nullptr, false, "account_snapshot_unavailable", false, false},
      {"3 no owner, revision 0", Owner::none, snapshot(0), false, "false", false, false},
      {"3 no owner, revision 0, running", Owner::none, snapshot(0), true, "false", false, false},
      {"4 no owner, revision 5", Owner::none, snapshot(5), false, "true", false, true},
      {"4 no owner, revision 5, running", Owner::none, snapshot(5), true, "session_active", false, false},
      {"5 other owner, revision 0", Owner::other, snapshot(0), false, "true", true, false},
      {"5 emptied owner, revision -3", Owner::emptied, snapshot(-3), false, "true", true, false},
      {"5 other owner, revision 0, running", Owner::other, snapshot(0), true, "session_active", false, false},
      {"6 other owner, revision 3", Owner::other, snapshot(3), false, "true", true, true},
      {"6 other owner, revision 3, running", Owner::other, snapshot(3), true, "session_active", false, false},
  };
  // An object, where the snapshot's lists are arrays, so kept data can be mistaken neither for
  // written data nor for the empty array that an absent key reads as.
  const nlohmann::json local = {{"id", "local"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    {
      // The inner block gives the lock back before the store is compared and the snapshot applied
      // through env.db.
      auto lock = tallowen::store::lock_db(env.db);
      auto& conn = lock.connection();
      // Every row starts from the same store. The owner is itself a kv row, so this also clears
      // what the previous row left, and Owner::none needs no further setup.
      ASSERT_TRUE(tallowen::store::execute(conn, "DELETE FROM kv WHERE key <> 'device_id'; DELETE FROM focus_events"));
      for (const char* key : {"blocklists", "sessions", "schedules", "schedule_override", "notification_inbox"}) {
        ASSERT_TRUE(tallowen::store::kv_set_json(conn, key, local));
      }
      // False is used because a store without this entry reads as true, which lets the checks at
      // the end tell a kept value from a wiped one.
      ASSERT_TRUE(tallowen::store::store_schedule_active(conn, false));
      ASSERT_TRUE(tallowen::store::insert_focus_event(conn, {"Deep work", 1'000, 2'000, 60, true, false, 0, 60, 0}));
      switch (c.owner) {
        case Owner::this_user:
          ASSERT_TRUE(tallowen::store::store_data_owner(conn, user_id));
          break;
        case Owner::other:
          ASSERT_TRUE(tallowen::store::store_data_owner(conn, "usr_other"));
          break;
        case Owner::emptied:
          ASSERT_TRUE(tallowen::store::store_data_owner(conn, ""));
          break;
        case Owner::none:
          break;
      }
    }
    // A session on a break counts as running; a completed one does not, so both variants contain
    // sessions and only the phase decides.
    const std::vector<SessionPhase> phases = c.running ? std::vector{SessionPhase::completed, SessionPhase::on_break}
                                                       : std::vector{SessionPhase::completed, SessionPhase::completed};
    // This also has to bring the list's counters back to 0, since rows that follow a successful
    // change expect 0 again.
    env.sessions.set_phases(phases);
    // The store and the epoch are captured after the setup, so the comparisons below cover only
    // what apply does.
    const auto before = tallowen::test::store_contents(env.db);
    const uint64_t epoch = LOCAL_DATA_EPOCH.load();

    const auto outcome = apply(c.snapshot);
    // Anything but "true" or "false" is an error name. A refusal must leave no trace: the same
    // stored contents, the same sessions, the same epoch.
    if (c.result != "true" && c.result != "false") {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), c.result);
      EXPECT_EQ(tallowen::test::store_contents(env.db), before);
      EXPECT_EQ(env.sessions.list(), (FakeSessionHooks::List{phases, 0, 0}));
      EXPECT_EQ(LOCAL_DATA_EPOCH.load(), epoch);
      continue;
    }
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, c.result);
    const bool changed = c.result == "true";
    // A change empties the session list and counts once in its last number. A "false" leaves the
    // sessions alone, even a running one.
    const FakeSessionHooks::List sessions_after =
        changed ? FakeSessionHooks::List{{}, 0, 1} : FakeSessionHooks::List{phases, 0, 0};
    EXPECT_EQ(env.sessions.list(), sessions_after);
    // The epoch rises only when data is wiped. Rule 4 replaces the lists but keeps the epoch,
    // because it removes nobody else's data.
    EXPECT_EQ(LOCAL_DATA_EPOCH.load(), epoch + (c.wiped ? 1 : 0));

    auto lock = tallowen::store::lock_db(env.db);
    auto& conn = lock.connection();
    // Both results make this user the owner, including "false" under rule 3, where only the
    // ownership changes.
    EXPECT_EQ(tallowen::store::load_data_owner(conn), user_id);
    for (const char* key : {"blocklists", "sessions", "schedules"}) {
      // Written lists come from the snapshot, whether or not there was a wipe. A wipe alone (rule
      // 5) leaves the keys absent, and otherwise the local value stays.
      const nlohmann::json expected = c.written ? c.snapshot.at(key) : c.wiped ? nlohmann::json::array() : local;
      EXPECT_EQ(tallowen::store::kv_get_json(conn, key), expected) << key;
    }
    // The snapshot has no override, so writing the lists does not touch it: rule 4 keeps the local
    // one, and only a wipe removes it.
    EXPECT_EQ(tallowen::store::kv_get_json(conn, "schedule_override"), c.wiped ? nlohmann::json::array() : local);
    // schedule_active: kept (false) unless wiped; after a wipe it is true, stored only when lists were written.
    EXPECT_EQ(tallowen::store::load_schedule_active(conn), c.wiped);
    EXPECT_EQ(tallowen::store::kv_get_json(conn, "schedule_active"),
              c.wiped ? (c.written ? nlohmann::json(true) : nlohmann::json::array()) : nlohmann::json(false));
  }
}

TEST_F(AccountSync, ReconciliationRollsBackAndChecksTheScope) {
  {
    auto lock = tallowen::store::lock_db(env.db);
    ASSERT_TRUE(tallowen::store::store_data_owner(lock.connection(), "usr_other"));
    ASSERT_TRUE(tallowen::store::kv_set_json(lock.connection(), "blocklists", {{{"id", "theirs"}}}));
  }
  const auto before = tallowen::test::store_contents(env.db);
  // The trigger makes storing the new owner fail. Another owner with revision 3 falls under rule
  // 6, which wipes, writes and changes the owner, so the equal contents afterwards show that all
  // of it is one transaction.
  tallowen::test::run_sql(env.db,
                          "CREATE TRIGGER injected BEFORE INSERT ON kv WHEN new.key = 'data_owner' "
                          "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
  EXPECT_EQ(apply(snapshot(3)).error(), "injected failure");
  EXPECT_EQ(tallowen::test::store_contents(env.db), before);
  tallowen::test::run_sql(env.db, "DROP TRIGGER injected");

  // The generation after registration is 1, so 0 names an earlier sign-in. The matching user id
  // alone is not enough.
  const nlohmann::json stale = {{"userId", user_id}, {"generation", 0}};
  EXPECT_EQ(tallowen::cloud::apply_account_snapshot(env.db, env.sessions,
                                                          {{"expected", stale}, {"snapshot", snapshot(3)}})
                .error(),
            "account_changed");
  // The scope is current here, so the check reaches the snapshot, and the error names the
  // argument, the command and the first missing list.
  EXPECT_EQ(tallowen::cloud::apply_account_snapshot(env.db, env.sessions,
                                                          {{"expected", env.scope()}, {"snapshot", {{"revision", 1}}}})
                .error(),
            "invalid args `snapshot` for command `apply_account_snapshot`: missing field `blocklists`");
  EXPECT_EQ(tallowen::test::store_contents(env.db), before);
}

TEST_F(AccountSync, PulledSnapshotsAreReadStrictly) {
  verify_email();
  // The pull writes its keys in a fixed order, blocklists, sessions, schedules, revision, so the
  // tests can compare text.
  EXPECT_EQ(*pull(), R"({"blocklists":[],"sessions":[],"schedules":[],"revision":0})");

  struct Case {
    const char* body;
    const char* result;  // null: "invalid_snapshot"
  };
  // The revision must be a JSON integer from 0 to 2^63 - 1: 1.0, -1, "1" and 9223372036854775808
  // (2^63) are refused, while 9223372036854775807 passes. All three lists must be present and be
  // arrays. The accepted case shows what is tolerated: an unknown key is dropped, keys may come in
  // any order, and list items are not checked, so a blocklist of 1 goes through.
  const std::vector<Case> cases = {
      {R"({"revision":1.0,"blocklists":[],"sessions":[],"schedules":[]})", nullptr},
      {R"({"revision":1,"blocklists":[],"sessions":{},"schedules":[]})", nullptr},
      {R"({"revision":1,"blocklists":[],"sessions":[]})", nullptr},
      {R"({"revision":-1,"blocklists":[],"sessions":[],"schedules":[]})", nullptr},
      {R"({"revision":9223372036854775808,"blocklists":[],"sessions":[],"schedules":[]})", nullptr},
      {R"({"revision":"1","blocklists":[],"sessions":[],"schedules":[]})", nullptr},
      {R"([[],[],[],1])", nullptr},
      {R"({"schedules":[{"b":1,"a":2}],"extra":true,"revision":9223372036854775807,"sessions":[],"blocklists":[1]})",
       R"({"blocklists":[1],"sessions":[],"schedules":[{"a":2,"b":1}],"revision":9223372036854775807})"},
  };
  for (const Case& c : cases) {
    env.service.set_override("GET", "/sync/pull", RouteOverride{200, c.body, {}, {}, false});
    const auto outcome = pull();
    if (c.result == nullptr) {
      ASSERT_FALSE(outcome) << c.body;
      EXPECT_EQ(outcome.error(), "invalid_snapshot") << c.body;
    } else {
      ASSERT_TRUE(outcome) << outcome.error();
      EXPECT_EQ(*outcome, c.result);
    }
  }
  auto lock = tallowen::store::lock_db(env.db);
  EXPECT_FALSE(tallowen::store::load_data_owner(lock.connection())) << "a pull stores nothing";
}

TEST_F(AccountSync, PushNeedsTheCurrentReconciledVerifiedAccount) {
  env.service.clear_requests();
  // Without a data owner the push is refused on the device, before anything is sent. This keeps
  // local lists that may belong to someone else out of the account.
  EXPECT_EQ(push({{{"id", "b1"}}}).error(), "account_not_reconciled");
  EXPECT_EQ(env.requests_to("POST", "/sync/push"), 0u);

  const nlohmann::json not_verified = {{"generation", 1}, {"userId", user_id}};
  // A pull does not need a reconciled account, so this one reaches the service and is refused
  // there.
  EXPECT_EQ(pull().error(), "email_not_verified");
  // With no owner and revision 0 this is rule 3 of the decision table: the lists stay and this
  // user becomes the owner. The next push therefore gets as far as the service.
  EXPECT_EQ(*apply(snapshot(0)), "false");
  EXPECT_EQ(push({{{"id", "b1"}}}).error(), "email_not_verified");
  // One event comes from the refused pull and one from the second push. The first push did not
  // reach the service and emitted nothing.
  EXPECT_EQ(env.events.events(),
            (std::vector<EmittedEvent>{{"email-not-verified", not_verified}, {"email-not-verified", not_verified}}));
  EXPECT_EQ(env.service.accounts().snapshot("ada@example.test")->at("revision"), 0);

  verify_email();
  EXPECT_EQ(*push({{{"id", "b1"}}}), R"({"revision":1})");
  EXPECT_EQ(env.service.accounts().snapshot("ada@example.test"),
            (nlohmann::json{{"blocklists", {{{"id", "b1"}}}},
                            {"revision", 1},
                            {"schedules", {{{"id", "s1"}}}},
                            {"sessions", nlohmann::json::array()}}));
  const auto requests = env.service.requests();
  // Only the three lists are sent. The expected scope is for the local check and stays out of the
  // body, and there is no revision because none was given.
  EXPECT_TRUE(requests.back().raw.ends_with(R"({"blocklists":[{"id":"b1"}],"schedules":[{"id":"s1"}],"sessions":[]})"));

  const nlohmann::json stale = {{"userId", user_id}, {"generation", 0}};
  // The lists are numbers, yet the error is about the account, so the scope is checked before the
  // lists are.
  EXPECT_EQ(tallowen::cloud::sync_push(
                env.db, env.events, {{"blocklists", 1}, {"sessions", 2}, {"schedules", 3}, {"expected", stale}})
                .error(),
            "account_changed");
  EXPECT_EQ(tallowen::cloud::sync_pull(env.db, env.events, {{"expected", stale}}).error(), "account_changed");
  env.service.set_override(
      "POST", "/sync/push",
      RouteOverride{400, R"({"error":"\"sessions\" must be an array.","code":"INVALID_SNAPSHOT"})", {}, {}, false});
  // The command passes the number on without checking it, and the service's own message reaches
  // the caller unchanged.
  EXPECT_EQ(push(1).error(), "\"sessions\" must be an array.");
}

TEST_F(AccountSync, APushFollowedByASignOutGivesAccountChanged) {
  verify_email();
  // Pulling and applying is the usual way to reconcile. The new account is at revision 0, so the
  // lists are kept, and the push below is allowed.
  ASSERT_EQ(*apply(parsed(pull())), "false");
  env.service.set_override("POST", "/sync/push", RouteOverride{std::nullopt, "", {}, {}, true});

  auto pushing = std::async(std::launch::async, [&] { return push({{{"id", "b1"}}}); });
  // The sign-out must come after the push has read its scope and sent its request. Otherwise the
  // push would be refused locally, and the check made after the answer would not be reached.
  ASSERT_TRUE(env.service.wait_until_held(1));
  ASSERT_TRUE(tallowen::cloud::auth_logout(env.db, env.sessions, {{"expected", env.scope()}, {"wipe", false}}));
  env.service.release_held();
  const auto outcome = pushing.get();
  ASSERT_FALSE(outcome);
  // The scope is compared again once the service has answered. The caller gets an error although
  // the push took effect, so account_changed does not mean that nothing was stored.
  EXPECT_EQ(outcome.error(), "account_changed");
  EXPECT_EQ(env.service.accounts().snapshot("ada@example.test")->at("revision"), 1) << "the service took it";
  EXPECT_TRUE(env.events.events().empty());

  // Signed out: every sync command answers without a request.
  env.service.clear_overrides();
  // The recorded requests are cleared so that an empty log proves the two commands below sent
  // nothing.
  env.service.clear_requests();
  EXPECT_EQ(push({{{"id", "b2"}}}).error(), "not_authenticated");
  EXPECT_EQ(pull().error(), "not_authenticated");
  EXPECT_TRUE(env.service.requests().empty());
}

TEST_F(AccountSync, PushesCarryTheRevisionAndKeepTheLastSyncedCopy) {
  verify_email();
  EXPECT_EQ(tallowen::cloud::sync_base(env.db, {{"expected", env.scope()}}).error(), "account_not_reconciled");
  ASSERT_EQ(*apply(parsed(pull())), "false");
  EXPECT_EQ(base(), R"({"blocklists":[],"sessions":[],"schedules":[],"revision":0})") << "a new owner starts from the pull";

  const nlohmann::json mine = {{{"id", "b1"}}};
  // The push is based on revision 0, which the service still holds, so it is taken and gives 1.
  EXPECT_EQ(*push_based_on(mine, 0), R"({"revision":1})");
  EXPECT_TRUE(env.service.requests().back().raw.ends_with(
      R"({"blocklists":[{"id":"b1"}],"revision":0,"schedules":[],"sessions":[]})"));
  // The synced copy combines the lists just pushed with the revision from the answer, 1, and not
  // the 0 that was sent.
  EXPECT_EQ(base(), R"({"blocklists":[{"id":"b1"}],"sessions":[],"schedules":[],"revision":1})");

  // Another device's push meanwhile: a push based on the older revision is refused and changes nothing.
  const nlohmann::json theirs = {{{"id", "b1"}}, {{"id", "b2"}}};
  // The same client plays the other device, so its synced copy moves to revision 2 as well, which
  // the check of base() below relies on.
  EXPECT_EQ(*push_based_on(theirs, 1), R"({"revision":2})");
  // Revision 1 is now one behind the service's 2. The refusal leaves both the service's lists and
  // the local synced copy as they were.
  EXPECT_EQ(push_based_on(mine, 1).error(), "revision_conflict");
  EXPECT_EQ(env.service.accounts().snapshot("ada@example.test")->at("blocklists"), theirs);
  EXPECT_EQ(base(), R"({"blocklists":[{"id":"b1"},{"id":"b2"}],"sessions":[],"schedules":[],"revision":2})");
  EXPECT_TRUE(env.events.events().empty()) << "a conflict signs nobody out";
  // A negative revision is rejected as an argument, with the command named in the error.
  EXPECT_EQ(push_based_on(mine, -1).error(),
            "invalid args `revision` for command `sync_push`: expected a whole number from 0 to 2^63 - 1");

  // A push without a revision replaces whatever the account holds, as before.
  EXPECT_EQ(*push(mine), R"({"revision":3})");
}

TEST_F(AccountSync, AdoptingAMergeNeedsTheListsItWasMadeFrom) {
  verify_email();
  ASSERT_EQ(*apply(parsed(pull())), "false");
  {
    // The list is written straight to the store, like an edit made on this device after the last
    // sync.
    auto lock = tallowen::store::lock_db(env.db);
    ASSERT_TRUE(tallowen::store::kv_set_json(lock.connection(), "blocklists", {{{"id", "local"}}}));
  }
  const nlohmann::json pulled = {{"blocklists", {{{"id", "remote"}}}},
                                 {"sessions", nlohmann::json::array()},
                                 {"schedules", nlohmann::json::array()},
                                 {"revision", 4}};
  const nlohmann::json merged = {{{"id", "local"}}, {{"id", "remote"}}};

  // The lists changed after the merge read them: nothing is written.
  const auto before = tallowen::test::store_contents(env.db);
  // The merge claims to have read an empty list while the store holds "local". Writing it would
  // lose that entry, so the call is refused.
  EXPECT_EQ(adopt(nlohmann::json::array(), merged, pulled).error(), "local_changed");
  EXPECT_EQ(tallowen::test::store_contents(env.db), before);

  // Now "seen" equals what is stored, so the merged lists are written. Success carries no value
  // and comes back as JSON null.
  EXPECT_EQ(*adopt({{{"id", "local"}}}, merged, pulled), "null");
  {
    auto lock = tallowen::store::lock_db(env.db);
    EXPECT_EQ(tallowen::store::kv_get_json(lock.connection(), "blocklists"), merged);
  }
  // The synced copy becomes the pulled snapshot, not the merged lists. The entry "local" therefore
  // still differs from it and can be recognised as something the account does not have yet.
  EXPECT_EQ(base(), R"({"blocklists":[{"id":"remote"}],"sessions":[],"schedules":[],"revision":4})");

  const nlohmann::json stale = {{"userId", user_id}, {"generation", 0}};
  // The scope is checked before "seen" is compared: these lists do not match the store either, yet
  // the error is account_changed.
  EXPECT_EQ(tallowen::cloud::sync_adopt(env.db, {{"expected", stale}, {"seen", pulled}, {"merged", pulled},
                                                 {"snapshot", pulled}})
                .error(),
            "account_changed");
  // The 7 lands in the blocklists of "merged", and the error names both the argument and the list.
  EXPECT_EQ(adopt(merged, 7, pulled).error(),
            "invalid args `merged` for command `sync_adopt`: `blocklists` must be an array");

  // A sign-out that wipes the data forgets the synced copy with it.
  ASSERT_TRUE(tallowen::cloud::auth_logout(env.db, env.sessions, {{"expected", env.scope()}, {"wipe", true}}));
  auto lock = tallowen::store::lock_db(env.db);
  EXPECT_FALSE(tallowen::cloud::load_sync_base(lock.connection()));
}

TEST_F(AccountSync, AnAccountDeletedElsewhereLeavesThisDevice) {
  verify_email();
  // Reconciling first makes this user the owner of the local data, so what is stored below belongs
  // to the account about to disappear.
  ASSERT_EQ(*apply(parsed(pull())), "false");
  {
    auto lock = tallowen::store::lock_db(env.db);
    auto& conn = lock.connection();
    // One sample of each kind: a list, a friend_focus entry, settings and a history event. All but
    // the settings are expected to go.
    ASSERT_TRUE(tallowen::store::kv_set_json(conn, "blocklists", {{{"id", "local"}}}));
    ASSERT_TRUE(tallowen::store::kv_set_json(conn, "friend_focus.v1.room", {{"code", "ABCD2345"}}));
    ASSERT_TRUE(tallowen::store::kv_set_json(conn, "settings", {{"language", "fr"}}));
    ASSERT_TRUE(tallowen::store::insert_focus_event(conn, {"Deep work", 1'000, 2'000, 60, true, false, 0, 60, 0}));
  }
  // The account still exists on the service; only the answer to the pull says it is gone, just as
  // the service answers for a deleted account.
  env.service.set_override("GET", "/sync/pull",
                           RouteOverride{404, R"({"error":"Account not found.","code":"ACCOUNT_NOT_FOUND"})", {}, {},
                                         false});
  // The caller gets the general "unauthorized", and the reason travels only in the
  // cloud-signed-out event.
  EXPECT_EQ(pull().error(), "unauthorized");
  EXPECT_EQ(env.events.events(), (std::vector<EmittedEvent>{{"cloud-signed-out", "account deleted"}}));
  EXPECT_FALSE(env.cloud.stored_token());
  const auto history = tallowen::store::recent_focus_events(env.db, 10);
  ASSERT_TRUE(history) << history.error();
  EXPECT_TRUE(history->empty());
  auto lock = tallowen::store::lock_db(env.db);
  auto& conn = lock.connection();
  EXPECT_FALSE(tallowen::store::load_account_row(conn));
  // The owner is left as an empty string and not removed. In the decision table that is the
  // emptied state, so the next account to sign in does not take over what remains as unowned data.
  EXPECT_EQ(tallowen::store::load_data_owner(conn), "");
  for (const char* key : {"blocklists", "friend_focus.v1.room", "sync_base"}) {
    // An absent key reads as an empty array, so this shows that the entries are gone, the synced
    // copy among them.
    EXPECT_EQ(tallowen::store::kv_get_json(conn, key), nlohmann::json::array()) << key;
  }
  EXPECT_EQ(tallowen::store::kv_get_json(conn, "settings"), (nlohmann::json{{"language", "fr"}}));
  EXPECT_TRUE(tallowen::store::load_device_id(conn)) << "the device keeps its id";
}

}  // namespace
