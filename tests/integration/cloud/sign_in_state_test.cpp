// The sign-in state on a real store: committing sign-ins, the account context and its checks, and the
// judgement of failed requests (handle_auth_error, map_api_error) with their effects on token and events.
#include <gtest/gtest.h>

#include <mutex>

#include <fmt/format.h>

#include "runtime/events.hpp"
#include "cloud/request.hpp"
#include "store/kv.hpp"
#include "support/cloud_test_env.hpp"
#include "support/log_capture.hpp"

namespace {

using tallowen::runtime::EmittedEvent;
using tallowen::cloud::ApiError;
using tallowen::cloud::AUTH_GENERATION;
using tallowen::cloud::AUTH_LOCK;
using tallowen::cloud::SIGN_IN_SEQUENCE;
using tallowen::platform::LogLevel;
using tallowen::platform::SecretStoreError;

// Checks how a sign-in is committed, looked up, compared and ended when a request fails. A sign-in
// takes a number from SIGN_IN_SEQUENCE, then store_sign_in writes the token to the secret store
// and the account row to the database, and raises AUTH_GENERATION. Failed requests carry the token
// and generation they were sent with, so map_api_error can tell a late failure from a current one
// before the account is touched. The tests share those global counters, which is why the table
// tests build a new environment for each row and compare exact counter values.
constexpr std::string_view kTarget = "tallowen::cloud";

// A new in-memory database for each call. GoogleTest's ASSERT macros need a void function, so a
// failure to open is thrown instead and ends the test that asked for it.
tallowen::store::Db open_memory_db() {
  auto db = tallowen::store::open_db_at(":memory:");
  if (!db) throw std::runtime_error(db.error());
  return std::move(*db);
}

tallowen::records::AuthResponse response(const std::string& user, const std::string& token) {
  return tallowen::records::AuthResponse{token, tallowen::records::PublicUser{user, user + "@example.test", false}};
}

class SignInState : public ::testing::Test {
 protected:
  // A sign-in attempt as the sign-in commands make it: a new sequence number, then the commit.
  tallowen::Result<tallowen::records::PublicUser> sign_in(const std::string& user, const std::string& token) {
    // begin_attempt has released AUTH_LOCK by the time the commit starts, so a second attempt can
    // come between the two steps. The tests on overlapping sign-ins call the steps separately to
    // force that order.
    return tallowen::cloud::store_sign_in(db, response(user, token), begin_attempt());
  }
  uint64_t begin_attempt() {
    std::lock_guard lock(AUTH_LOCK);
    // Returns the raised value, so the attempt's number equals the counter until a later attempt
    // or a sign-out raises it again. store_sign_in refuses an attempt whose number has fallen
    // behind.
    return ++SIGN_IN_SEQUENCE;
  }
  std::optional<tallowen::store::AccountRow> account_row() {
    auto lock = tallowen::store::lock_db(db);
    return tallowen::store::load_account_row(lock.connection());
  }
  // Filters by level and target, so log lines from other parts of the program do not disturb the
  // exact comparisons.
  std::vector<std::string> warnings() const { return logs.messages(LogLevel::warn, kTarget); }

  // Members are built from top to bottom and destroyed in reverse, so the environment is in place
  // before the database opens and outlives it.
  tallowen::test::CloudTestEnv env;
  tallowen::test::LogCapture logs;
  tallowen::store::Db db = open_memory_db();
  tallowen::runtime::RecordingEventSink events;
};

TEST_F(SignInState, HandleAuthErrorTable) {
  struct Case {
    const char* what;
    bool account_row;
    // Filled by position: message, code, token sent, generation sent, HTTP status. A status of 0
    // stands for a request that got no reply.
    ApiError error;
    std::string text;
    bool token_kept;
    std::vector<EmittedEvent> emitted;
    std::vector<std::string> logged;
  };
  // With the reason "Token expired" the expected line reads "cloud session ended (Token expired) —
  // token cleared, local enforcement kept". The string is not a compile-time constant, so fmt
  // needs it wrapped in fmt::runtime.
  const std::string ended = "cloud session ended ({}) — token cleared, local enforcement kept";
  auto ended_with = [&](std::string_view reason) { return fmt::format(fmt::runtime(ended), reason); };
  // Status and code decide together, and the code is compared with its case: "email_not_verified"
  // in lower case falls through to the plain message. A 404 ends the session just for
  // ACCOUNT_NOT_FOUND, while a 401 does so with or without a code. The event's generation is null
  // when the request carried no token, even though the error holds 9, and its userId comes from
  // the account row, hence null without one.
  const std::vector<Case> cases = {
      {"403 not verified", true, {"Verify your e-mail", "EMAIL_NOT_VERIFIED", "tok-A", 1, 403}, "email_not_verified",
       true, {{"email-not-verified", {{"generation", 1}, {"userId", "u1"}}}}, {}},
      {"403 not verified without token", true, {"Verify", "EMAIL_NOT_VERIFIED", std::nullopt, 9, 403},
       "email_not_verified", true, {{"email-not-verified", {{"generation", nullptr}, {"userId", "u1"}}}}, {}},
      {"403 not verified without row", false, {"Verify", "EMAIL_NOT_VERIFIED", "tok-A", 1, 403},
       "email_not_verified", true, {{"email-not-verified", {{"generation", 1}, {"userId", nullptr}}}}, {}},
      {"403 code in other case", true, {"Forbidden", "email_not_verified", "tok-A", 1, 403}, "Forbidden", true, {}, {}},
      {"403 other code", true, {"Not allowed", "FORBIDDEN", "tok-A", 1, 403}, "Not allowed", true, {}, {}},
      {"403 without code", true, {"HTTP 403", std::nullopt, "tok-A", 1, 403}, "HTTP 403", true, {}, {}},
      {"404 account gone", true, {"No account", "ACCOUNT_NOT_FOUND", "tok-A", 1, 404}, "unauthorized", false,
       {{"cloud-signed-out", "account deleted"}}, {ended_with("account deleted")}},
      {"404 other code", true, {"No device", "DEVICE_NOT_FOUND", "tok-A", 1, 404}, "No device", true, {}, {}},
      {"401", true, {"Token expired", "UNAUTHORIZED", "tok-A", 1, 401}, "unauthorized", false,
       {{"cloud-signed-out", "Token expired"}}, {ended_with("Token expired")}},
      {"401 without code", true, {"HTTP 401", std::nullopt, "tok-A", 1, 401}, "unauthorized", false,
       {{"cloud-signed-out", "HTTP 401"}}, {ended_with("HTTP 401")}},
      {"no reply", true, {"network error: timed out", std::nullopt, "tok-A", 1, 0}, "network error: timed out", true,
       {}, {}},
      {"500", true, {"HTTP 500", std::nullopt, "tok-A", 1, 500}, "HTTP 500", true, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row needs counters that start again at zero: the sign-in below commits attempt 0, and
    // the generation is expected to be exactly 1 afterwards.
    tallowen::test::CloudTestEnv fresh;
    tallowen::test::LogCapture capture;
    tallowen::store::Db store = open_memory_db();
    tallowen::runtime::RecordingEventSink sink;
    ASSERT_TRUE(tallowen::cloud::store_sign_in(store, response("u1", "tok-A"), 0));
    if (!c.account_row) {
      auto lock = tallowen::store::lock_db(store);
      // Leaves a token without its account row. The store lock ends with this block, before
      // handle_auth_error is given the same store.
      ASSERT_TRUE(tallowen::store::delete_account_row(lock.connection()));
    }
    std::string text;
    {
      // handle_auth_error is called with AUTH_LOCK already held, unlike map_api_error, which the
      // next test calls without it. It does not compare token or generation with the current ones;
      // that comparison belongs to map_api_error.
      std::lock_guard lock(AUTH_LOCK);
      text = tallowen::cloud::handle_auth_error(store, sink, c.error);
    }
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(tallowen::cloud::load_cloud_token().has_value(), c.token_kept);
    // Compares the whole list, so an extra or repeated event fails the row as surely as a missing
    // one.
    EXPECT_EQ(sink.events(), c.emitted);
    EXPECT_EQ(capture.messages(LogLevel::warn, kTarget), c.logged);
    EXPECT_EQ(AUTH_GENERATION.load(), 1u) << "a local sign-out leaves the counter alone";
    // An account the service no longer knows leaves this device with its data; any other failure keeps the row.
    const bool gone = c.error.status == 404 && c.error.code == "ACCOUNT_NOT_FOUND";
    if (c.account_row) {
      // The temporary lock lives until the end of the full expression, so the connection stays
      // locked while the row is read.
      EXPECT_EQ(tallowen::store::load_account_row(tallowen::store::lock_db(store).connection()).has_value(), !gone);
    }
  }
}

TEST_F(SignInState, StaleFailuresGiveAccountChangedAndKeepTheToken) {
  ASSERT_TRUE(sign_in("u1", "tok-A"));
  ASSERT_TRUE(sign_in("u2", "tok-B"));
  // Two sign-ins have raised the generation to 2, so "current - 1" below is 1, the period of u1.
  const uint64_t current = AUTH_GENERATION.load();

  struct Case {
    const char* what;
    ApiError error;
  };
  // Each case is out of date in just one respect, the token or the generation, so either mismatch
  // alone must be enough. Even a plain 500 loses its own message, since its result belongs to a
  // session that has been replaced.
  for (const Case& c : std::vector<Case>{
           {"401 with the previous token", {"expired", std::nullopt, "tok-A", current, 401}},
           {"401 from the previous period", {"expired", std::nullopt, "tok-B", current - 1, 401}},
           {"account gone, previous token", {"gone", "ACCOUNT_NOT_FOUND", "tok-A", current, 404}},
           {"not verified, previous period", {"verify", "EMAIL_NOT_VERIFIED", "tok-B", current - 1, 403}},
           {"plain failure, previous token", {"HTTP 500", std::nullopt, "tok-A", current, 500}}}) {
    EXPECT_EQ(tallowen::cloud::map_api_error(db, events, c.error), "account_changed") << c.what;
  }
  // The five cases share one store and one event sink, so a single check after the loop shows that
  // none of them touched the token, sent an event or logged a warning.
  EXPECT_EQ(env.stored_token(), "tok-B");
  EXPECT_TRUE(events.events().empty());
  EXPECT_TRUE(warnings().empty());

  // The current token and period: the failure acts on the account.
  EXPECT_EQ(tallowen::cloud::map_api_error(db, events, {"expired", std::nullopt, "tok-B", current, 401}),
            "unauthorized");
  EXPECT_FALSE(env.stored_token());
  EXPECT_EQ(events.events(), (std::vector<EmittedEvent>{{"cloud-signed-out", "expired"}}));
  // The token is gone but the row stays, so the status still names u2 while it reports
  // authenticated as false. The generation is still 2, because ending the session locally does not
  // raise it. Doubled braces in the format string print as single ones.
  EXPECT_EQ(tallowen::cloud::auth_status(db),
            fmt::format(R"({{"generation":{},"authenticated":false,"user_id":"u2","email":"u2@example.test"}})",
                        current));

  // A request that carried no token is judged at once.
  events.clear();
  // Generation 0 differs from the current 2, yet the answer is not "account_changed": without a
  // token there is nothing to be out of date.
  EXPECT_EQ(tallowen::cloud::map_api_error(db, events, {"verify", "EMAIL_NOT_VERIFIED", std::nullopt, 0, 403}),
            "email_not_verified");
  EXPECT_EQ(events.events(),
            (std::vector<EmittedEvent>{{"email-not-verified", {{"generation", nullptr}, {"userId", "u2"}}}}));
  // The generation is written as an explicit null rather than left out. nlohmann::json sorts
  // object keys by default, which makes the text stable enough to compare.
  EXPECT_EQ(events.events()[0].payload.dump(), R"({"generation":null,"userId":"u2"})");
}

TEST_F(SignInState, OverlappingSignInsTheLaterWins) {
  const uint64_t first = begin_attempt();
  // The counter now stands at 2 while the first attempt still holds 1, so the first is out of date
  // before either of them commits.
  const uint64_t second = begin_attempt();
  ASSERT_TRUE(tallowen::cloud::store_sign_in(db, response("u2", "tok-2"), second));
  const auto late = tallowen::cloud::store_sign_in(db, response("u1", "tok-1"), first);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "account_changed");
  EXPECT_EQ(env.stored_token(), "tok-2");
  EXPECT_EQ(account_row(), (tallowen::store::AccountRow{"u2", "u2@example.test"}));
  // One commit raised the generation from 0 to 1; the refused one did not raise it.
  EXPECT_EQ(AUTH_GENERATION.load(), 1u);
}

TEST_F(SignInState, SignInOvertakenBySignOutStoresNothing) {
  const uint64_t attempt = begin_attempt();
  {
    // What a committed sign-out does to the counters.
    std::lock_guard lock(AUTH_LOCK);
    // Raising the sequence is what makes the open attempt stale: it holds 1 and the counter moves
    // to 2.
    ++AUTH_GENERATION;
    ++SIGN_IN_SEQUENCE;
  }
  // Read before the commit, to show that a refused sign-in does not mark the local data as changed
  // either.
  const uint64_t epoch = tallowen::store::LOCAL_DATA_EPOCH.load();
  EXPECT_EQ(tallowen::cloud::store_sign_in(db, response("u1", "tok-1"), attempt).error(), "account_changed");
  EXPECT_FALSE(env.stored_token());
  EXPECT_FALSE(account_row());
  // This 1 comes from the sign-out imitated above; a commit that went through would have made it
  // 2.
  EXPECT_EQ(AUTH_GENERATION.load(), 1u);
  EXPECT_EQ(tallowen::store::LOCAL_DATA_EPOCH.load(), epoch);
}

TEST_F(SignInState, CountersStayRaisedAfterAFailedStore) {
  ASSERT_TRUE(sign_in("u1", "tok-1"));
  // Kept from before the failures, with generation 1, to be checked again at the end.
  const tallowen::records::AuthScope before{"u1", AUTH_GENERATION.load()};

  struct Case {
    SecretStoreError::Kind kind;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{{SecretStoreError::Kind::unavailable,
                                          "credential store unavailable: no secret store answered"},
                                         {SecretStoreError::Kind::write_failed,
                                          "credential store write failed: the secret store refused the write"}}) {
    // Read anew on each pass, since the failed store of the pass before has already raised both
    // counters.
    const uint64_t generation = AUTH_GENERATION.load();
    const uint64_t epoch = tallowen::store::LOCAL_DATA_EPOCH.load();
    env.secrets->fail_writes(c.kind);
    // The counters go up although the write fails, so work begun under the old generation is
    // turned away even when the old token survives.
    EXPECT_EQ(sign_in("u2", "tok-2").error(), c.text);
    env.secrets->fail_writes(std::nullopt);
    EXPECT_EQ(AUTH_GENERATION.load(), generation + 1);
    EXPECT_EQ(tallowen::store::LOCAL_DATA_EPOCH.load(), epoch + 1);
    EXPECT_EQ(env.stored_token(), "tok-1") << "the previous token stays";
    EXPECT_EQ(account_row(), (tallowen::store::AccountRow{"u1", "u1@example.test"}));
  }
  std::lock_guard lock(AUTH_LOCK);
  // The user is still u1 and the old token is still stored, but the generation has gone from 1 to
  // 3, so the old scope no longer holds. The caller holds AUTH_LOCK for this check.
  EXPECT_EQ(tallowen::cloud::check_scope_locked(db, before.userId, before.generation).error(), "account_changed");
}

TEST_F(SignInState, AccountRowFailureDeletesTheNewTokenAndKeepsCountersRaised) {
  {
    auto lock = tallowen::store::lock_db(db);
    // Without the table the account row cannot be written, so the commit fails at the database
    // instead of the secret store.
    ASSERT_TRUE(tallowen::store::execute(lock.connection(), "DROP TABLE account"));
  }
  const auto outcome = sign_in("u1", "tok-1");
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().find("account"), std::string::npos) << outcome.error();
  // A token must not remain without the row that says whose it is.
  EXPECT_FALSE(env.stored_token());
  EXPECT_EQ(AUTH_GENERATION.load(), 1u);
}

TEST_F(SignInState, ContextAndStatusFollowTokenAndRow) {
  struct Case {
    const char* what;
    bool token;
    bool row;
    bool context;
    std::string status;
  };
  // Being signed in takes both halves, token and row. The status still names the user when the
  // token alone is missing, but has null for both fields when the row is missing, and the
  // generation stays 1 because neither deletion raises it.
  const std::vector<Case> cases = {
      {"signed in", true, true, true,
       R"({"generation":1,"authenticated":true,"user_id":"u1","email":"u1@example.test"})"},
      {"signed out locally", false, true, false,
       R"({"generation":1,"authenticated":false,"user_id":"u1","email":"u1@example.test"})"},
      {"token without row", true, false, false,
       R"({"generation":1,"authenticated":false,"user_id":null,"email":null})"},
      {"neither", false, false, false, R"({"generation":1,"authenticated":false,"user_id":null,"email":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tallowen::test::CloudTestEnv fresh;
    tallowen::store::Db store = open_memory_db();
    ASSERT_TRUE(tallowen::cloud::store_sign_in(store, response("u1", "tok-1"), 0));
    if (!c.token) tallowen::cloud::delete_cloud_token();
    if (!c.row) {
      ASSERT_TRUE(tallowen::store::delete_account_row(tallowen::store::lock_db(store).connection()));
    }
    const auto context = tallowen::cloud::auth_context(store);
    if (c.context) {
      EXPECT_EQ(*context, (tallowen::cloud::AuthContext{"u1", 1, "tok-1"}));
    } else {
      EXPECT_EQ(context.error(), "not_authenticated");
    }
    EXPECT_EQ(tallowen::cloud::auth_status(store), c.status);
  }
}

TEST_F(SignInState, EnsureSameSession) {
  ASSERT_TRUE(sign_in("u1", "tok-1"));
  const auto context = tallowen::cloud::auth_context(db);
  ASSERT_TRUE(context);
  EXPECT_TRUE(tallowen::cloud::ensure_same_session(db, *context));
  EXPECT_TRUE(tallowen::cloud::ensure_same_session(db, {"u1", context->generation, "another value"}))
      << "the token's value is not compared";
  // User ids are compared with their case, so "U1" is not "u1".
  EXPECT_EQ(tallowen::cloud::ensure_same_session(db, {"U1", context->generation, "tok-1"}).error(), "account_changed");
  // The generations must be equal: one ahead of the current one is refused just like one behind.
  EXPECT_EQ(tallowen::cloud::ensure_same_session(db, {"u1", context->generation + 1, "tok-1"}).error(),
            "account_changed");
  ASSERT_TRUE(sign_in("u1", "tok-2"));  // the same account signs in again: a new period
  EXPECT_EQ(tallowen::cloud::ensure_same_session(db, *context).error(), "account_changed");
  tallowen::cloud::delete_cloud_token();
  // User and generation both match here, so the refusal comes from the missing token: its value
  // does not count, but its presence does.
  EXPECT_EQ(tallowen::cloud::ensure_same_session(db, {"u1", AUTH_GENERATION.load(), "tok-2"}).error(),
            "account_changed");
}

TEST_F(SignInState, UnreadableSecretStoreReadsAsSignedOut) {
  ASSERT_TRUE(sign_in("u1", "tok-1"));
  // The token is still in the store, but a failed read counts as no token, so callers see a
  // signed-out state and not a storage error.
  env.secrets->fail_reads(true);
  EXPECT_FALSE(tallowen::cloud::load_cloud_token());
  EXPECT_EQ(tallowen::cloud::auth_context(db).error(), "not_authenticated");
  EXPECT_FALSE(tallowen::cloud::read_auth_state(db).authenticated);
  env.secrets->fail_deletes(true);
  tallowen::cloud::delete_cloud_token();  // the failure is ignored
}

TEST_F(SignInState, SignOutLocallyKeepsRowAndCounters) {
  ASSERT_TRUE(sign_in("u1", "tok-1"));
  {
    std::lock_guard lock(AUTH_LOCK);
    // Gets no database, just the event sink and the reason, which appears in both the event and
    // the warning. AUTH_LOCK is held around the call.
    tallowen::cloud::sign_out_locally(events, "account deleted by user");
  }
  EXPECT_FALSE(env.stored_token());
  EXPECT_EQ(account_row(), (tallowen::store::AccountRow{"u1", "u1@example.test"}));
  EXPECT_EQ(events.events(), (std::vector<EmittedEvent>{{"cloud-signed-out", "account deleted by user"}}));
  EXPECT_EQ(warnings(), (std::vector<std::string>{
                            "cloud session ended (account deleted by user) — token cleared, local enforcement kept"}));
  // Unchanged since the sign-in: a local sign-out ends the session by removing the token, not by
  // starting a new period.
  EXPECT_EQ(AUTH_GENERATION.load(), 1u);
  EXPECT_EQ(tallowen::cloud::auth_context(db).error(), "not_authenticated");
}

}  // namespace
