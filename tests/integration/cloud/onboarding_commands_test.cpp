// The onboarding answers, the funnel record and the institution search against the local account service:
// what each command sends, how every kind of reply becomes its answer, and what a reply does to the sign-in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "cloud/auth.hpp"
#include "cloud/onboarding.hpp"
#include "cloud/request.hpp"
#include "support/account_client_env.hpp"

namespace {

using tallowen::test::body_of;
using tallowen::test::kPassword;
using tallowen::account_service::RouteOverride;

bool has_header(const tallowen::account_service::LoggedRequest& request, std::string_view name) {
  const std::string head = request.raw.substr(0, request.raw.find("\r\n\r\n"));
  std::string lower;
  for (char c : head) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return lower.find("\r\n" + std::string(name) + ":") != std::string::npos;
}

class OnboardingCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto signed_in = tallowen::cloud::auth_register(env.db, {{"email", "ada@example.test"}, {"password", kPassword}});
    ASSERT_TRUE(signed_in) << signed_in.error();
    env.service.clear_requests();
  }
  tallowen::Result<std::string> submit(const nlohmann::json& body) {
    return tallowen::cloud::onboarding_submit(env.db, env.events, {{"body", body}, {"expected", env.scope()}});
  }
  std::vector<tallowen::account_service::LoggedRequest> requests_to(std::string_view target) const {
    std::vector<tallowen::account_service::LoggedRequest> found;
    for (const auto& request : env.service.requests()) {
      if (request.target == target) found.push_back(request);
    }
    return found;
  }

  tallowen::test::AccountClientEnv env;
};

TEST_F(OnboardingCommands, AcceptedAnswersCarryTheDeviceAndComeBackAsTheRecord) {
  const nlohmann::json answers = {{"clientSubmissionId", "run-1"}, {"age", 20}, {"deviceId", "forged"},
                                  {"platform", "linux"}};
  const auto outcome = submit(answers);
  ASSERT_TRUE(outcome) << outcome.error();
  const auto parsed = nlohmann::json::parse(*outcome);
  EXPECT_EQ(parsed.at("kind"), "ok");
  EXPECT_EQ(parsed.at("record").at("clientSubmissionId"), "run-1");
  EXPECT_EQ(outcome->substr(0, 12), R"({"kind":"ok")");

  const auto sent = requests_to("/onboarding");
  ASSERT_EQ(sent.size(), 1u);
  const auto body = nlohmann::json::parse(body_of(sent[0]));
  EXPECT_EQ(body.at("platform"), "linux");
  EXPECT_NE(body.at("deviceId"), "forged");
  EXPECT_EQ(body.at("deviceId"), tallowen::cloud::device_identity(env.db));
  EXPECT_TRUE(has_header(sent[0], "authorization"));
  EXPECT_TRUE(has_header(sent[0], "x-tallowen-device-id"));
}

TEST_F(OnboardingCommands, EveryReplyBecomesOneOutcome) {
  struct Case {
    uint16_t status;
    std::string body;
    std::string retry_after;  // empty: no header
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {422, R"({"code":"AGE_BELOW_MINIMUM","minimumAge":18})", "", R"({"kind":"ageBelowMinimum","minAge":18})"},
      {422, R"({"code":"AGE_BELOW_MINIMUM"})", "", R"({"kind":"ageBelowMinimum","minAge":16})"},
      {422, R"({"code":"AGE_BELOW_MINIMUM","minimumAge":-1})", "", R"({"kind":"ageBelowMinimum","minAge":16})"},
      {422, R"({"code":"AGE_BELOW_MINIMUM","minimumAge":17.5})", "", R"({"kind":"ageBelowMinimum","minAge":16})"},
      {422, R"({"code":"AGE_BELOW_MINIMUM","minimumAge":"18"})", "", R"({"kind":"ageBelowMinimum","minAge":16})"},
      {500, "<html>oops</html>", "", R"({"kind":"error","message":"HTTP 500","permanent":false})"},
      {500, "", "120", R"({"kind":"error","message":"HTTP 500","permanent":false,"retryAfterSeconds":120})"},
      {429, R"({"error":"slow down"})", "+120",
       R"({"kind":"error","message":"slow down","permanent":false,"retryAfterSeconds":120})"},
      {503, "", "Wed, 21 Oct 2015 07:28:00 GMT", R"({"kind":"error","message":"HTTP 503","permanent":false})"},
      {503, "", "-5", R"({"kind":"error","message":"HTTP 503","permanent":false})"},
      {503, "", "12s", R"({"kind":"error","message":"HTTP 503","permanent":false})"},
      {400, R"({"error":"bad answers"})", "", R"({"kind":"error","message":"bad answers","permanent":true})"},
      {404, "{}", "30", R"({"kind":"error","message":"HTTP 404","permanent":true,"retryAfterSeconds":30})"},
      {403, R"({"error":"nope","code":"OTHER"})", "", R"({"kind":"error","message":"nope","permanent":false})"},
  };
  for (const Case& c : cases) {
    RouteOverride reply{c.status, c.body, {}, {}, false};
    if (!c.retry_after.empty()) reply.headers.push_back({"Retry-After", c.retry_after});
    env.service.set_override("POST", "/onboarding", reply);
    const auto outcome = submit(nlohmann::json::object());
    ASSERT_TRUE(outcome) << c.status << " " << c.body << ": " << outcome.error();
    EXPECT_EQ(*outcome, c.outcome) << c.status << " " << c.body << " retry-after " << c.retry_after;
  }
  // None of these replies ends the sign-in or tells the interface anything.
  EXPECT_TRUE(env.cloud.stored_token());
  EXPECT_TRUE(env.events.events().empty());
}

TEST_F(OnboardingCommands, RepliesThatEndOrQuestionTheSignIn) {
  env.service.set_override("POST", "/onboarding",
                           RouteOverride{403, R"({"error":"verify","code":"EMAIL_NOT_VERIFIED"})", {}, {}, false});
  EXPECT_EQ(*submit({}), R"({"kind":"error","message":"email_not_verified","permanent":false})");
  ASSERT_EQ(env.events.events().size(), 1u);
  EXPECT_EQ(env.events.events()[0].name, "email-not-verified");
  EXPECT_TRUE(env.cloud.stored_token());

  env.events.clear();
  env.service.set_override("POST", "/onboarding", RouteOverride{401, R"({"code":"AGE_BELOW_MINIMUM"})", {}, {}, false});
  EXPECT_EQ(*submit({}), R"({"kind":"ageBelowMinimum","minAge":16})");
  EXPECT_TRUE(env.cloud.stored_token());
  EXPECT_TRUE(env.events.events().empty());

  env.service.set_override("POST", "/onboarding", RouteOverride{401, "{}", {}, {}, false});
  EXPECT_EQ(*submit({}), R"({"kind":"error","message":"unauthorized","permanent":false})");
  EXPECT_FALSE(env.cloud.stored_token());
  ASSERT_EQ(env.events.events().size(), 1u);
  EXPECT_EQ(env.events.events()[0].name, "cloud-signed-out");
  EXPECT_EQ(env.events.events()[0].payload, "onboarding submit");
}

TEST_F(OnboardingCommands, DeletedAccountIsSignedOutLocally) {
  env.service.set_override("POST", "/onboarding",
                           RouteOverride{404, R"({"error":"gone","code":"ACCOUNT_NOT_FOUND"})", {}, {}, false});
  EXPECT_EQ(*submit({}), R"({"kind":"error","message":"unauthorized","permanent":true})");
  EXPECT_FALSE(env.cloud.stored_token());
  ASSERT_EQ(env.events.events().size(), 1u);
  EXPECT_EQ(env.events.events()[0].payload, "account deleted");
}

TEST_F(OnboardingCommands, RefusalsBeforeAndAfterTheRequest) {
  nlohmann::json older = env.scope();
  older["generation"] = older["generation"].get<uint64_t>() - 1;
  EXPECT_EQ(tallowen::cloud::onboarding_submit(env.db, env.events, {{"body", {}}, {"expected", older}}).error(),
            "account_changed");
  EXPECT_TRUE(requests_to("/onboarding").empty());
  EXPECT_FALSE(tallowen::cloud::onboarding_submit(env.db, env.events, {{"body", {}}}));
  EXPECT_FALSE(tallowen::cloud::onboarding_submit(env.db, env.events, {{"expected", env.scope()}}));
  EXPECT_TRUE(requests_to("/onboarding").empty());

  for (const char* reply : {R"({"onboarding":null})", R"({"onboarding":[]})", "{}", "not json"}) {
    env.service.set_override("POST", "/onboarding", RouteOverride{200, reply, {}, {}, false});
    EXPECT_EQ(submit({}).error(), "invalid_onboarding_response") << reply;
  }
}

TEST_F(OnboardingCommands, ArrayBodyIsPostedUnchangedByBothCommands) {
  const nlohmann::json body = nlohmann::json::array({1, "two"});
  env.service.set_override("POST", "/onboarding", RouteOverride{200, R"({"onboarding":{}})", {}, {}, false});
  env.service.set_override("POST", "/funnel/track", RouteOverride{204, "", {}, {}, false});
  EXPECT_EQ(*submit(body), R"({"kind":"ok","record":{}})");
  EXPECT_EQ(*tallowen::cloud::funnel_track(env.db, {{"body", body}}), "true");
  EXPECT_EQ(body_of(requests_to("/onboarding").at(0)), R"([1,"two"])");
  EXPECT_EQ(body_of(requests_to("/funnel/track").at(0)), R"([1,"two"])");
}

TEST_F(OnboardingCommands, NoReplyIsOfflineWhileTheSameAccountStaysSignedIn) {
  const nlohmann::json scope = env.scope();
  env.service.stop();
  EXPECT_EQ(*tallowen::cloud::onboarding_submit(env.db, env.events, {{"body", {}}, {"expected", scope}}),
            R"({"kind":"offline"})");
  EXPECT_EQ(*tallowen::cloud::funnel_track(env.db, {{"body", {{"runId", "r"}}}}), "false");
  // The same scope after a local sign-out: the request still goes nowhere, and the scope no longer holds.
  const auto context = tallowen::cloud::auth_context(env.db);
  ASSERT_TRUE(context);
  tallowen::cloud::delete_cloud_token();
  EXPECT_EQ(tallowen::cloud::onboarding_scope_check(env.db, *context).error(), "account_changed");
}

TEST_F(OnboardingCommands, FunnelRecordCarriesTheDeviceAndReportsDelivery) {
  const nlohmann::json record = {{"runId", "run-7"}, {"seq", 3}, {"platform", "linux"}};
  EXPECT_EQ(*tallowen::cloud::funnel_track(env.db, {{"body", record}}), "true");
  const auto sent = requests_to("/funnel/track");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(has_header(sent[0], "authorization"));
  EXPECT_FALSE(has_header(sent[0], "x-tallowen-device-id"));
  const auto body = nlohmann::json::parse(body_of(sent[0]));
  EXPECT_EQ(body.at("platform"), "linux");
  EXPECT_EQ(body.at("deviceName"), "DESK-1");
  EXPECT_EQ(body.at("osVersion"), "Windows 11 Pro 24H2");
  EXPECT_EQ(body.at("appVersion"), "0.3.53");
  EXPECT_EQ(env.service.funnel_run("run-7")->at("seq"), 3);

  for (uint16_t status : {400, 503}) {
    env.service.set_override("POST", "/funnel/track", RouteOverride{status, "{}", {}, {}, false});
    EXPECT_EQ(*tallowen::cloud::funnel_track(env.db, {{"body", record}}), "false") << status;
  }
  env.service.set_override("POST", "/funnel/track", RouteOverride{204, "", {}, {}, false});
  EXPECT_EQ(*tallowen::cloud::funnel_track(env.db, {{"body", record}}), "true");
  EXPECT_FALSE(tallowen::cloud::funnel_track(env.db, nlohmann::json::object()));
}

TEST_F(OnboardingCommands, UniversityQueriesAreTrimmedBoundedAndEncoded) {
  const std::string bmp_free = "\xF0\x9F\x98\x80";  // one character, two UTF-16 units
  std::string forty, forty_one;
  for (int i = 0; i < 40; ++i) forty += bmp_free;
  forty_one = forty + bmp_free;
  struct Case {
    std::string query;
    std::string target;  // empty: refused before sending
  };
  const std::vector<Case> cases = {
      {" a ", ""},
      {"\xC2\xA0\xE3\x80\x80 \t", ""},
      {"ab", "/universities?q=ab"},
      {std::string(80, 'x'), "/universities?q=" + std::string(80, 'x')},
      {std::string(81, 'x'), ""},
      {forty, "/universities?q=" + tallowen::cloud::form_url_encode(forty)},
      {forty_one, ""},
      {"\xC3\xA9", ""},  // an accented letter is one unit
      {"\xC3\xA9\xC3\xA9", "/universities?q=%C3%A9%C3%A9"},
      {"\xC2\xA0Universit\xC3\xA9 Paris\xE3\x80\x80", "/universities?q=Universit%C3%A9+Paris"},
      {"a&b=c", "/universities?q=a%26b%3Dc"},
      {"*-._~", "/universities?q=*-._%7E"},
  };
  for (const Case& c : cases) {
    env.service.clear_requests();
    const auto found = tallowen::cloud::universities_search({{"query", c.query}});
    if (c.target.empty()) {
      EXPECT_EQ(found.error(), "invalid_university_query") << c.query;
      EXPECT_TRUE(env.service.requests().empty()) << c.query;
      continue;
    }
    EXPECT_TRUE(found) << c.query;
    ASSERT_EQ(env.service.requests().size(), 1u) << c.query;
    EXPECT_EQ(env.service.requests()[0].target, c.target);
    // Sent with nobody's account, although somebody is signed in.
    EXPECT_FALSE(has_header(env.service.requests()[0], "authorization"));
  }
  EXPECT_FALSE(tallowen::cloud::universities_search({{"query", 7}}));
}

TEST_F(OnboardingCommands, UniversityRepliesAreRelayedOrRefused) {
  const auto found = tallowen::cloud::universities_search({{"query", "imperial"}});
  ASSERT_TRUE(found) << found.error();
  const auto items = nlohmann::json::parse(*found).at("items");
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items[0].at("n"), "Imperial College London");
  EXPECT_EQ(items[0].at("id"), "https://ror.org/041kmwe10");

  struct Case {
    uint16_t status;
    std::string body;
    std::string answer;  // a result, or the failure text
  };
  const std::vector<Case> cases = {
      {200, R"({"items":[]})", R"({"items":[]})"},
      {200, R"({"items":[1,"x",{"n":"A"}],"total":3})", R"({"items":[1,"x",{"n":"A"}]})"},
      {200, R"({"total":3})", "invalid_university_results"},
      {200, R"({"items":null})", "invalid_university_results"},
      {200, "<html></html>", "invalid_university_results"},
      {404, R"({"items":[]})", "university_search_unavailable"},
      {503, "", "university_search_unavailable"},
  };
  for (const Case& c : cases) {
    env.service.set_override("GET", "/universities", RouteOverride{c.status, c.body, {}, {}, false});
    const auto answer = tallowen::cloud::universities_search({{"query", "imperial"}});
    EXPECT_EQ(answer ? *answer : answer.error(), c.answer) << c.status << " " << c.body;
  }
}

TEST_F(OnboardingCommands, SilentUniversityServiceEndsTheSearchAfterItsOwnTimeOut) {
  env.service.set_override("GET", "/universities", RouteOverride{std::nullopt, "", {}, {}, true});
  EXPECT_EQ(tallowen::cloud::universities_search({{"query", "imperial"}}).error(), "university_search_unavailable");
  env.service.release_held();
}

}  // namespace
