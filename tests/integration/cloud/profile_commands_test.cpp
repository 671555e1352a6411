// E-mail verification, the password reset request and the account profile against the local account service:
// what each command sends, what it answers, and what the profile cache holds afterwards.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cctype>
#include <future>

#include <fmt/format.h>

#include "cloud/request.hpp"
#include "cloud/auth.hpp"
#include "cloud/profile.hpp"
#include "store/kv.hpp"
#include "support/account_client_env.hpp"
#include "support/test_env.hpp"

namespace {

using tallowen::runtime::EmittedEvent;
using tallowen::test::body_of;
using tallowen::test::kPassword;
using tallowen::test::parsed;
using tallowen::account_service::RouteOverride;

// The local service's refusal of every password reset, as the window's reset panel recognises it.
nlohmann::json reset_refusal() {
  return nlohmann::json::parse(
      tallowen::test::read_file(tallowen::test::source_path("web/src/auth/passwordResetRefusal.json")));
}

class ProfileCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    const nlohmann::json signed_in =
        parsed(tallowen::cloud::auth_register(env.db, {{"email", "ada@example.test"}, {"password", kPassword}}));
    user_id = signed_in.at("id");
    env.service.clear_requests();
  }
  nlohmann::json cached_profile() const {
    auto lock = tallowen::store::lock_db(env.db);
    return tallowen::store::kv_get_json(lock.connection(), "account_profile");
  }
  tallowen::Result<std::string> profile(bool refresh) {
    return tallowen::cloud::auth_profile(env.db, env.events, {{"refresh", refresh}});
  }

  tallowen::test::AccountClientEnv env;
  std::string user_id;
};

TEST_F(ProfileCommands, VerificationCodeIsSentTrimmed) {
  EXPECT_EQ(parsed(tallowen::cloud::auth_verify_email_request(env.db, env.events)),
            (nlohmann::json{{"alreadyVerified", false}, {"email", "ada@example.test"}, {"expiresInMinutes", 15}}));
  const auto code = env.logged_code("ada@example.test");
  ASSERT_TRUE(code);

  const std::string typed = fmt::format(" \t{}\xC2\xA0\n", *code);  // blanks, a no-break space, a line feed
  EXPECT_EQ(*tallowen::cloud::auth_verify_email(env.db, env.events, {{"code", typed}}),
            R"({"alreadyVerified":false,"email":"ada@example.test","expiresInMinutes":null})");
  const auto requests = env.service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/auth/verify-email");
  EXPECT_EQ(body_of(requests[1]), fmt::format(R"({{"code":"{}"}})", *code));
  const auto me = tallowen::cloud::cloud_get("/me", *env.cloud.stored_token());
  EXPECT_EQ(me->at("user").at("emailVerified"), true);

  EXPECT_EQ(*tallowen::cloud::auth_verify_email_request(env.db, env.events),
            R"({"alreadyVerified":true,"email":"ada@example.test","expiresInMinutes":null})");
}

TEST_F(ProfileCommands, VerificationRepliesAndRefusals) {
  struct Case {
    const char* reply;
    const char* result;
  };
  const std::vector<Case> cases = {
      {R"({"alreadyVerified":true})", R"({"alreadyVerified":true,"email":null,"expiresInMinutes":null})"},
      {R"({"expiresInMinutes":10.5})", R"({"alreadyVerified":false,"email":null,"expiresInMinutes":null})"},
      {R"({"expiresInMinutes":-1,"email":7})", R"({"alreadyVerified":false,"email":null,"expiresInMinutes":null})"},
      {R"({"expiresInMinutes":4294967296})", R"({"alreadyVerified":false,"email":null,"expiresInMinutes":null})"},
      {R"({"alreadyVerified":"yes","expiresInMinutes":4294967295})",
       R"({"alreadyVerified":false,"email":null,"expiresInMinutes":4294967295})"},
  };
  for (const Case& c : cases) {
    env.service.set_override("POST", "/auth/verify-email/request", RouteOverride{200, c.reply, {}, {}, false});
    EXPECT_EQ(*tallowen::cloud::auth_verify_email_request(env.db, env.events), c.result) << c.reply;
  }
  EXPECT_EQ(tallowen::cloud::auth_verify_email(env.db, env.events, {{"code", "000000"}}).error(),
            "Incorrect or expired code.");

  tallowen::cloud::delete_cloud_token();
  env.service.clear_requests();
  EXPECT_EQ(tallowen::cloud::auth_verify_email_request(env.db, env.events).error(), "not signed in");
  EXPECT_EQ(tallowen::cloud::auth_verify_email(env.db, env.events, {{"code", "1"}}).error(), "not signed in");
  EXPECT_TRUE(env.service.requests().empty());
}

TEST_F(ProfileCommands, TheLocalServiceRefusesEveryResetAlikeAsTheWindowReadsIt) {
  const nlohmann::json refusal = reset_refusal();
  struct Case {
    nlohmann::json body;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      // An address with an account and one without get the same answer: it tells nothing about accounts.
      {{{"email", "ada@example.test"}}, refusal.at("status"), refusal.at("code")},
      {{{"email", "nobody@example.test"}}, refusal.at("status"), refusal.at("code")},
      {nlohmann::json::object(), 400, "INVALID_INPUT"},
      {{{"email", "a@b.test\nverification code for x@y.test: 123456"}}, 400, "INVALID_EMAIL"},
  };
  httplib::Client client("127.0.0.1", env.service.port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    const auto reply = client.Post("/auth/password/reset-request", c.body.dump(), "application/json");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(nlohmann::json::parse(reply->body).value("code", ""), c.code);
  }
  const auto reply = client.Post("/auth/password/reset-request", R"({"email":"ada@example.test"})", "application/json");
  ASSERT_TRUE(reply);
  EXPECT_EQ(nlohmann::json::parse(reply->body),
            (nlohmann::json{{"error", refusal.at("error")}, {"code", refusal.at("code")}}));
  // The command fails with the text the window recognises, and the service's log says nothing was sent.
  EXPECT_EQ(tallowen::cloud::auth_password_reset_request({{"email", "Ada@Example.test"}}).error(),
            refusal.at("error").get<std::string>());
  EXPECT_EQ(env.service.log_lines().back(),
            "password reset refused for ada@example.test: this service cannot reset passwords");
}

TEST_F(ProfileCommands, ResetAddressIsSentTrimmedAndLowerCased) {
  struct Case {
    std::string typed;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {" Ada@Example.TEST \n", "ada@example.test"},
      {"\xE3\x80\x80\xC3\x89LODIE@EXAMPLE.TEST", "\xC3\xA9lodie@example.test"},  // ideographic space, É
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    env.service.clear_requests();
    EXPECT_EQ(tallowen::cloud::auth_password_reset_request({{"email", c.typed}}).error(),
              reset_refusal().at("error").get<std::string>());
    const auto requests = env.service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/auth/password/reset-request");
    EXPECT_EQ(body_of(requests[0]), nlohmann::json({{"email", c.sent}}).dump());
    EXPECT_EQ(requests[0].raw.find("Authorization"), std::string::npos) << "even while signed in";
    EXPECT_EQ(requests[0].raw.find("X-Tallowen-Device-Id"), std::string::npos);
  }

  env.service.set_override(
      "POST", "/auth/password/reset-request",
      RouteOverride{429, R"({"error":"Too many requests.","code":"RATE_LIMITED"})", {}, {}, false});
  EXPECT_EQ(tallowen::cloud::auth_password_reset_request({{"email", "a@b"}}).error(), "Too many requests.");
  env.service.set_override("POST", "/auth/password/reset-request", RouteOverride{429, "", {}, {}, false});
  EXPECT_EQ(tallowen::cloud::auth_password_reset_request({{"email", "a@b"}}).error(), "HTTP 429");
  env.service.set_override("POST", "/auth/password/reset-request", RouteOverride{204, "", {}, {}, false});
  EXPECT_EQ(*tallowen::cloud::auth_password_reset_request({{"email", "a@b"}}), "null");
}

TEST_F(ProfileCommands, OnboardingIsAskedOnlyWhenMeHasNoName) {
  struct Case {
    const char* what;
    std::optional<std::string> me_name;
    nlohmann::json onboarding;
    nlohmann::json name;  // the profile's display name
    bool asks_onboarding;
  };
  const std::vector<Case> cases = {
      {"name on /me, trimmed", "  Ada Lovelace \t", {{"displayName", "Other"}}, "Ada Lovelace", false},
      {"no name on /me", std::nullopt, {{"displayName", " Ada "}}, "Ada", true},
      {"blank name on /me", " ", {{"displayName", "Ada"}, {"age", 30}}, "Ada", true},
      {"no name anywhere", std::nullopt, nlohmann::json::object(), nullptr, true},
      {"blank onboarding name", std::nullopt, {{"displayName", "\xE2\x80\x83"}}, nullptr, true},
      {"no onboarding record", std::nullopt, nullptr, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    env.service.accounts().set_display_name("ada@example.test", c.me_name);
    env.service.accounts().set_onboarding("ada@example.test", c.onboarding);
    env.service.clear_requests();
    const nlohmann::json expected = {{"userId", user_id}, {"displayName", c.name}};
    EXPECT_EQ(parsed(profile(true)), expected);
    EXPECT_EQ(env.requests_to("GET", "/me"), 1u);
    EXPECT_EQ(env.requests_to("GET", "/onboarding"), c.asks_onboarding ? 1u : 0u);
    EXPECT_EQ(cached_profile(), expected);
    env.service.clear_requests();
    EXPECT_EQ(parsed(profile(false)), expected) << "from the cache";
    EXPECT_TRUE(env.service.requests().empty());
  }
}

TEST_F(ProfileCommands, AFailedOrForeignRefreshLeavesTheCache) {
  env.service.accounts().set_display_name("ada@example.test", "Ada");
  ASSERT_EQ(parsed(profile(true)).at("displayName"), "Ada");
  const nlohmann::json cached = cached_profile();

  struct Case {
    const char* what;
    const char* path;
    RouteOverride reply;
    std::string error;
  };
  std::string upper_id = user_id;
  for (char& ch : upper_id) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::vector<Case> cases = {
      {"another user",
       "/me",
       {200, R"({"user":{"id":"usr_other","displayName":"Eve"}})", {}, {}, false},
       "invalid_account_profile"},
      {"the id in other letter case",
       "/me",
       {200, fmt::format(R"({{"user":{{"id":"{}","displayName":"Ada"}}}})", upper_id), {}, {}, false},
       "invalid_account_profile"},
      {"no user", "/me", {200, R"({"id":"x"})", {}, {}, false}, "invalid_account_profile"},
      {"an id that is not a string", "/me", {200, R"({"user":{"id":7}})", {}, {}, false}, "invalid_account_profile"},
      {"onboarding fails", "/onboarding", {500, "<html>oops</html>", {}, {}, false}, "HTTP 500"},
      {"service message", "/me", {503, R"({"error":"Maintenance."})", {}, {}, false}, "Maintenance."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    env.service.clear_overrides();
    if (std::string_view(c.path) == "/onboarding") env.service.accounts().set_display_name("ada@example.test", {});
    env.service.set_override("GET", c.path, c.reply);
    const auto outcome = profile(true);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.error);
    EXPECT_EQ(cached_profile(), cached);
    EXPECT_TRUE(env.cloud.stored_token());
  }

  // A cache of another user is never returned.
  {
    auto lock = tallowen::store::lock_db(env.db);
    ASSERT_TRUE(tallowen::store::kv_set_json(lock.connection(), "account_profile",
                                         {{"userId", "usr_other"}, {"displayName", "Eve"}}));
  }
  EXPECT_EQ(*profile(false), "null");

  // A refused token ends the local sign-in.
  env.service.set_override("GET", "/me", RouteOverride{401, R"({"error":"Session expired."})", {}, {}, false});
  EXPECT_EQ(profile(true).error(), "unauthorized");
  EXPECT_FALSE(env.cloud.stored_token());
  EXPECT_EQ(env.events.events(), (std::vector<EmittedEvent>{{"cloud-signed-out", "Session expired."}}));
  env.service.clear_requests();
  EXPECT_EQ(*profile(true), "null") << "signed out: nothing is asked";
  EXPECT_EQ(*profile(false), "null");
  EXPECT_TRUE(env.service.requests().empty());
}

TEST_F(ProfileCommands, ASignOutDuringARefreshWritesNothing) {
  for (const char* held_path : {"/me", "/onboarding"}) {
    SCOPED_TRACE(held_path);
    tallowen::test::AccountClientEnv fresh;
    parsed(tallowen::cloud::auth_register(fresh.db, {{"email", "bo@example.test"}, {"password", kPassword}}));
    fresh.service.accounts().set_onboarding("bo@example.test", {{"displayName", "Bo"}});
    fresh.service.set_override("GET", held_path, RouteOverride{std::nullopt, "", {}, {}, true});

    auto refresh = std::async(std::launch::async, [&] {
      return tallowen::cloud::auth_profile(fresh.db, fresh.events, {{"refresh", true}});
    });
    ASSERT_TRUE(fresh.service.wait_until_held(1));
    ASSERT_TRUE(tallowen::cloud::auth_logout(fresh.db, fresh.sessions, {{"expected", fresh.scope()}, {"wipe", false}}));
    const auto after_sign_out = tallowen::test::store_contents(fresh.db);
    fresh.service.release_held();
    const auto outcome = refresh.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "account_changed");
    EXPECT_EQ(tallowen::test::store_contents(fresh.db), after_sign_out);
    EXPECT_FALSE(after_sign_out.kv.contains("account_profile"));
    EXPECT_TRUE(fresh.events.events().empty());
  }
}

}  // namespace
