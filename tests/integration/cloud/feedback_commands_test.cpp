// The feature-request board relayed to the local account service: the token test, the sort rule, the id kept
// to one path segment, the replies passed through, and the service's refusals as the commands' failures.
#include <gtest/gtest.h>

#include "cloud/auth.hpp"
#include "cloud/feedback.hpp"
#include "cloud/request.hpp"
#include "support/account_client_env.hpp"
#include "support/scoped_env.hpp"

namespace {

using tallowen::runtime::EmittedEvent;
using tallowen::test::kPassword;
using tallowen::test::parsed;
using tallowen::account_service::RouteOverride;
namespace cloud = tallowen::cloud;

class FeedbackCommands : public ::testing::Test {
 protected:
  void sign_in(const char* email = "ada@example.test") {
    parsed(cloud::auth_register(env.db, {{"email", email}, {"password", kPassword}}));
    env.service.clear_requests();
  }
  nlohmann::json list(const char* sort) { return parsed(cloud::feedback_list(env.db, env.events, {{"sort", sort}})); }
  tallowen::Result<std::string> submit(const char* title, const char* body) {
    return cloud::feedback_submit(env.db, env.events, {{"title", title}, {"body", body}});
  }
  nlohmann::json last_body() {
    const std::string raw = env.service.requests().back().raw;
    return nlohmann::json::parse(raw.substr(raw.find("\r\n\r\n") + 4));
  }

  tallowen::test::AccountClientEnv env;
};

TEST_F(FeedbackCommands, WithoutATokenNothingIsSent) {
  EXPECT_EQ(cloud::feedback_list(env.db, env.events, {{"sort", "top"}}).error(), "not_authenticated");
  EXPECT_EQ(submit("Dark mode", "").error(), "not_authenticated");
  EXPECT_EQ(cloud::feedback_vote(env.db, env.events, {{"id", "fr-1"}}).error(), "not_authenticated");
  EXPECT_EQ(cloud::feedback_unvote(env.db, env.events, {{"id", "fr-1"}}).error(), "not_authenticated");
  EXPECT_TRUE(env.service.requests().empty());
}

TEST_F(FeedbackCommands, ArgumentsMustBeStrings) {
  sign_in();
  EXPECT_NE(cloud::feedback_list(env.db, env.events, {{"sort", 1}}).error().find("invalid args `sort`"),
            std::string::npos);
  EXPECT_NE(cloud::feedback_submit(env.db, env.events, {{"title", "Dark mode"}}).error().find("`body`"),
            std::string::npos);
  EXPECT_NE(cloud::feedback_vote(env.db, env.events, nlohmann::json::object()).error().find("`id`"),
            std::string::npos);
  EXPECT_TRUE(env.service.requests().empty());
}

TEST_F(FeedbackCommands, OnlyNewAsksForTheNewOrder) {
  sign_in();
  for (const char* sort : {"top", "NEW", "", "new "}) {
    list(sort);
    EXPECT_EQ(env.service.requests().back().target, "/feedback?sort=top") << sort;
  }
  list("new");
  EXPECT_EQ(env.service.requests().back().target, "/feedback?sort=new");
}

TEST_F(FeedbackCommands, SubmitVoteAndUnvoteThroughTheBoard) {
  sign_in();
  EXPECT_EQ(*submit("Dark mode", "Easier on the eyes"), "null");
  EXPECT_EQ(*submit("Calendar sync", ""), "null");
  const nlohmann::json newest = list("new").at("requests");
  ASSERT_EQ(newest.size(), 2u);
  EXPECT_EQ(newest[0].at("title"), "Calendar sync");
  EXPECT_EQ(newest[1].at("body"), "Easier on the eyes");
  const std::string dark = newest[1].at("id");

  const nlohmann::json voted = parsed(cloud::feedback_vote(env.db, env.events, {{"id", dark}}));
  EXPECT_EQ(voted, (nlohmann::json{{"voteCount", 1}, {"hasVoted", true}})) << "the reply is passed through";
  const nlohmann::json top = list("top").at("requests");
  EXPECT_EQ(top[0].at("id"), dark);
  EXPECT_EQ(top[0].at("hasVoted"), true);

  EXPECT_EQ(*cloud::feedback_unvote(env.db, env.events, {{"id", dark}}), "null");
  EXPECT_EQ(list("top").at("requests")[1].at("voteCount"), 0);
  EXPECT_EQ(cloud::feedback_vote(env.db, env.events, {{"id", "fr-404"}}).error(), "Feature request not found.");
}

TEST_F(FeedbackCommands, TextsAreSentUnchangedWithAFreshClientRequestId) {
  sign_in();
  env.service.set_override("POST", "/feedback", RouteOverride{201, R"({"anything":[1,2]})", {}, {}, false});
  std::vector<std::string> ids;
  {
    tallowen::test::ScopedClock frozen(4'000'000'000'000);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(*submit("  a", ""), "null") << "whatever JSON the service answers";
      const nlohmann::json body = last_body();
      EXPECT_EQ(body.at("title"), "  a");
      EXPECT_EQ(body.at("body"), "");
      ids.push_back(body.at("clientRequestId"));
    }
  }
  EXPECT_EQ(ids[0], "desk-4000000000000000000");
  EXPECT_NE(ids[0], ids[1]) << "two posts in one clock tick";
  EXPECT_TRUE(ids[1].starts_with("desk-"));

  tallowen::test::ScopedClock before_epoch(-5);
  EXPECT_EQ(cloud::feedback_client_request_id(), "desk-0");
}

TEST_F(FeedbackCommands, TheServicesRefusalIsTheFailure) {
  sign_in();
  EXPECT_EQ(submit("ab", "").error(), "The title is too short.");
  env.service.set_override("POST", "/feedback", RouteOverride{400, R"({"error":"Too many ideas today."})", {}, {}, false});
  EXPECT_EQ(submit("Dark mode", "").error(), "Too many ideas today.");
  env.service.set_override("GET", "/feedback", RouteOverride{500, "oops", {}, {}, false});
  EXPECT_EQ(cloud::feedback_list(env.db, env.events, {{"sort", "top"}}).error(), "HTTP 500");
  EXPECT_TRUE(env.cloud.stored_token());
}

TEST_F(FeedbackCommands, TheIdStaysOnePathSegment) {
  sign_in();
  struct Case {
    const char* id;
    const char* target;
  };
  const Case cases[] = {
      {"abc/../x", "/feedback/abc%2F..%2Fx/vote"},
      {"a b", "/feedback/a%20b/vote"},
      {"..", "/feedback/%2E%2E/vote"},
      {".", "/feedback/%2E/vote"},
      {"...", "/feedback/.../vote"},
      {"", "/feedback//vote"},
      {"x?y#z", "/feedback/x%3Fy%23z/vote"},
      {"é~_-.", "/feedback/%C3%A9~_-./vote"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cloud::feedback_vote(env.db, env.events, {{"id", c.id}}).error(), "Feature request not found.") << c.id;
    EXPECT_EQ(env.service.requests().back().target, c.target);
    EXPECT_EQ(env.service.requests().back().method, "POST");
    (void)cloud::feedback_unvote(env.db, env.events, {{"id", c.id}});
    EXPECT_EQ(env.service.requests().back().target, c.target);
    EXPECT_EQ(env.service.requests().back().method, "DELETE");
  }
}

TEST_F(FeedbackCommands, UnvoteAcceptsAnyTwoHundredReply) {
  sign_in();
  env.service.set_override("DELETE", "/feedback/fr-1/vote", RouteOverride{204, "", {}, {}, false});
  EXPECT_EQ(*cloud::feedback_unvote(env.db, env.events, {{"id", "fr-1"}}), "null");
  env.service.set_override("DELETE", "/feedback/fr-1/vote", RouteOverride{200, "not json", {}, {}, false});
  EXPECT_EQ(*cloud::feedback_unvote(env.db, env.events, {{"id", "fr-1"}}), "null");
}

TEST_F(FeedbackCommands, AnUnauthorizedReplyEndsTheLocalSignIn) {
  sign_in();
  env.service.set_override("POST", "/feedback/fr-1/vote", RouteOverride{401, R"({"error":"Session expired."})", {}, {}, false});
  EXPECT_EQ(cloud::feedback_vote(env.db, env.events, {{"id", "fr-1"}}).error(), "unauthorized");
  EXPECT_FALSE(env.cloud.stored_token());
  EXPECT_EQ(env.events.events(), (std::vector<EmittedEvent>{{"cloud-signed-out", "Session expired."}}));
}

}  // namespace
