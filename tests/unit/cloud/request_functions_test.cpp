// The request functions against a scripted HTTP client: which replies succeed, how failures become ApiError,
// what goes out on the wire.
#include <gtest/gtest.h>

#include <thread>

#include "cloud/request.hpp"
#include "support/cloud_test_env.hpp"

namespace {

using tallowen::cloud::ApiError;
using tallowen::cloud::UploadFailure;
using tallowen::platform::HttpHeader;
using tallowen::platform::HttpRequest;
using tallowen::platform::HttpResponse;
using tallowen::test::CloudTestEnv;

constexpr const char* kToken = "tok-1";

struct ReplyCase {
  const char* name;
  uint16_t status;
  std::string body;
  // cloud_get and cloud_post_json
  bool value_ok;
  std::string message;  // when it fails
  std::optional<std::string> code;
  uint16_t error_status;
  // cloud_post and cloud_delete
  bool unit_ok;
};

class RequestFunctions : public ::testing::TestWithParam<ReplyCase> {
 protected:
  CloudTestEnv env;
};

TEST_P(RequestFunctions, JudgeTheReplyByItsStatus) {
  const ReplyCase& c = GetParam();
  env.http->reply(c.status, c.body);
  tallowen::cloud::AUTH_GENERATION = 7;

  const auto get = tallowen::cloud::cloud_get("/me", kToken);
  const auto post_json = tallowen::cloud::cloud_post_json("/feedback", kToken, nlohmann::json::object());
  for (const auto* outcome : {&get, &post_json}) {
    ASSERT_EQ(outcome->has_value(), c.value_ok) << c.name;
    if (!c.value_ok) {
      EXPECT_EQ(outcome->error().status, c.error_status) << c.name;
      EXPECT_EQ(outcome->error().code, c.code) << c.name;
      EXPECT_EQ(outcome->error().token, kToken) << c.name;
      EXPECT_EQ(outcome->error().generation, 7u) << c.name;
      if (c.error_status == 0) {
        EXPECT_TRUE(outcome->error().message.starts_with("network error: ")) << outcome->error().message;
      } else {
        EXPECT_EQ(outcome->error().message, c.message) << c.name;
      }
    }
  }
  const auto post = tallowen::cloud::cloud_post("/sync/push", kToken, nlohmann::json::object());
  const auto del = tallowen::cloud::cloud_delete("/me", kToken);
  EXPECT_EQ(post.has_value(), c.unit_ok) << c.name;
  EXPECT_EQ(del.has_value(), c.unit_ok) << c.name;
  if (!c.unit_ok) {
    EXPECT_EQ(post.error().message, c.message) << c.name;
    EXPECT_EQ(post.error().status, c.status) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, RequestFunctions,
    ::testing::Values(
        ReplyCase{"ok_object", 200, R"({"a":1})", true, "", std::nullopt, 0, true},
        ReplyCase{"ok_null", 200, "null", true, "", std::nullopt, 0, true},
        ReplyCase{"created_array", 201, "[1,2]", true, "", std::nullopt, 0, true},
        ReplyCase{"status_299", 299, "true", true, "", std::nullopt, 0, true},
        ReplyCase{"empty_200", 200, "", false, "", std::nullopt, 0, true},
        ReplyCase{"no_content", 204, "", false, "", std::nullopt, 0, true},
        ReplyCase{"ok_not_json", 200, "<html>", false, "", std::nullopt, 0, true},
        ReplyCase{"ok_trailing_text", 200, "{} x", false, "", std::nullopt, 0, true},
        ReplyCase{"redirect_300", 300, "", false, "HTTP 300", std::nullopt, 300, false},
        ReplyCase{"gone_account", 404, R"({"error":"No account","code":"ACCOUNT_NOT_FOUND"})", false, "No account",
                  "ACCOUNT_NOT_FOUND", 404, false},
        ReplyCase{"error_not_string", 400, R"({"error":5})", false, "HTTP 400", std::nullopt, 400, false},
        ReplyCase{"html_page", 500, "<html>oops</html>", false, "HTTP 500", std::nullopt, 500, false},
        ReplyCase{"code_without_error", 409, R"({"code":"DEVICE_LIMIT"})", false, "HTTP 409", "DEVICE_LIMIT", 409,
                  false},
        ReplyCase{"empty_error_text", 422, R"({"error":""})", false, "", std::nullopt, 422, false},
        ReplyCase{"error_array_body", 503, R"(["error"])", false, "HTTP 503", std::nullopt, 503, false}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(RequestFunctionsWire, HeadersAndBodyOfEachFunction) {
  CloudTestEnv env;
  env.http->reply(200, "{}");
  const nlohmann::json body = {{"zeta", 1}, {"alpha", "é"}};
  ASSERT_TRUE(tallowen::cloud::cloud_get("/me", kToken));
  ASSERT_TRUE(tallowen::cloud::cloud_get_with_device("/focus-invites/pending", kToken, "win-1"));
  ASSERT_TRUE(tallowen::cloud::cloud_post("/sync/push", kToken, body));
  ASSERT_TRUE(tallowen::cloud::cloud_post_with_device("/focus-invites", kToken, "win-1", body));
  ASSERT_TRUE(tallowen::cloud::cloud_delete("/devices/win-1", kToken));

  const std::vector<HttpRequest> sent = env.http->requests();
  ASSERT_EQ(sent.size(), 5u);
  const std::vector<HttpHeader> bearer = {{"Authorization", "Bearer tok-1"}};
  const std::vector<HttpHeader> bearer_device = {{"Authorization", "Bearer tok-1"}, {"X-Tallowen-Device-Id", "win-1"}};
  const std::vector<HttpHeader> post = {{"Authorization", "Bearer tok-1"}, {"Content-Type", "application/json"}};
  const std::vector<HttpHeader> post_device = {{"Authorization", "Bearer tok-1"},
                                               {"X-Tallowen-Device-Id", "win-1"},
                                               {"Content-Type", "application/json"}};
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].url, "https://service.test/api/me");
  EXPECT_EQ(sent[0].headers, bearer);
  EXPECT_FALSE(sent[0].body);
  EXPECT_EQ(sent[1].headers, bearer_device);
  EXPECT_EQ(sent[2].method, "POST");
  EXPECT_EQ(sent[2].headers, post);
  EXPECT_EQ(sent[2].body, R"({"alpha":"é","zeta":1})");
  EXPECT_FALSE(sent[2].read_success_body);
  EXPECT_EQ(sent[3].headers, post_device);
  EXPECT_TRUE(sent[3].read_success_body);
  EXPECT_EQ(sent[4].method, "DELETE");
  EXPECT_EQ(sent[4].url, "https://service.test/api/devices/win-1");
  EXPECT_EQ(sent[4].headers, bearer);
  for (const HttpRequest& request : sent) EXPECT_FALSE(request.timeout) << "the shared client's time-out applies";
}

TEST(RequestFunctionsWire, NoReplyIsANetworkErrorWithTheRequestsTokenAndGeneration) {
  CloudTestEnv env;  // the fake client refuses every connection
  tallowen::cloud::AUTH_GENERATION = 3;
  const auto outcome = tallowen::cloud::cloud_get("/me", kToken);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(),
            (ApiError{"network error: error sending request for url (https://service.test/api/me): Connection refused",
                      std::nullopt, std::string(kToken), 3, 0}));
}

TEST(RequestFunctionsWire, GenerationIsSampledWhenTheRequestStarts) {
  CloudTestEnv env;
  tallowen::cloud::AUTH_GENERATION = 4;
  env.http->set_handler([](const HttpRequest&) {
    tallowen::cloud::AUTH_GENERATION = 5;  // a sign-in commits while the request is in flight
    return tallowen::Result<HttpResponse>(HttpResponse{401, {}, std::string(R"({"error":"expired"})")});
  });
  const auto outcome = tallowen::cloud::cloud_get("/me", kToken);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().generation, 4u);
}

TEST(RequestFunctionsWire, BodyThatCannotBeReadFullyAfterA2xxIsANetworkError) {
  CloudTestEnv env;
  env.http->set_handler([](const HttpRequest&) {
    return tallowen::Result<HttpResponse>(HttpResponse{200, {}, tallowen::fail("error reading response body: timed out")});
  });
  const auto outcome = tallowen::cloud::cloud_get("/me", kToken);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "network error: error reading response body: timed out");
  EXPECT_EQ(outcome.error().status, 0);
  env.http->set_handler([](const HttpRequest&) {
    return tallowen::Result<HttpResponse>(HttpResponse{502, {}, tallowen::fail("error reading response body: reset")});
  });
  EXPECT_EQ(tallowen::cloud::cloud_get("/me", kToken).error().message, "HTTP 502");
}

TEST(RequestFunctionsWire, TokenWithALineBreakFailsBeforeAnythingIsSent) {
  CloudTestEnv env;
  env.http->reply(200, "{}");
  for (const std::string& token :
       std::vector<std::string>{"abc\r\nX-Injected: 1", "abc\ndef", std::string("abc\0def", 7)}) {
    const auto outcome = tallowen::cloud::cloud_get("/me", token);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().status, 0);
    EXPECT_TRUE(outcome.error().message.starts_with("network error: builder error")) << outcome.error().message;
    EXPECT_EQ(outcome.error().message.find("abc"), std::string::npos) << "the token never appears in the text";
    EXPECT_EQ(outcome.error().token, token);
  }
  EXPECT_TRUE(env.http->requests().empty());
}

TEST(AuthPost, SendsCredentialsUnchangedWithDeviceAndFingerprint) {
  CloudTestEnv env;
  env.machine->guid = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  env.http->reply(200, R"({"token":"t9","user":{"id":"u1","email":"A@B.c","emailVerified":false}} )" "\r\n\t");
  const auto outcome = tallowen::cloud::cloud_auth_post("/auth/login", " A@B.c ", "pw \u00e9", "win-1");
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->token, "t9");
  EXPECT_EQ(outcome->user.id, "u1");

  const auto sent = env.http->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].url, "https://service.test/api/auth/login");
  EXPECT_EQ(sent[0].body, R"({"email":" A@B.c ","password":"pw é"})");
  ASSERT_EQ(sent[0].headers.size(), 3u);
  EXPECT_EQ(sent[0].headers[0], (HttpHeader{"X-Tallowen-Device-Id", "win-1"}));
  EXPECT_EQ(sent[0].headers[1], (HttpHeader{"Content-Type", "application/json"}));
  EXPECT_EQ(sent[0].headers[2].name, "X-Tallowen-Fingerprint");
  EXPECT_EQ(sent[0].headers[2].value,
            tallowen::cloud::encode_fingerprint_header(tallowen::cloud::collect_machine_fingerprint()));
}

TEST(AuthPost, NoFingerprintHeaderWhenTheMachineGivesNothing) {
  CloudTestEnv env;
  env.http->reply(200, R"({"token":"t","user":{"id":"u","email":"e"}})");
  ASSERT_TRUE(tallowen::cloud::cloud_auth_post("/auth/register", "e", "p", "win-unidentified"));
  const std::vector<HttpRequest> sent = env.http->requests();
  ASSERT_EQ(sent.size(), 1u);
  for (const HttpHeader& header : sent[0].headers) {
    EXPECT_NE(header.name, "X-Tallowen-Fingerprint");
    EXPECT_NE(header.name, "Authorization");
  }
}

TEST(AuthPost, FailuresNeverCarryAToken) {
  CloudTestEnv env;
  struct Case {
    uint16_t status;
    std::string body;
    std::string message;
    uint16_t error_status;
  };
  for (const Case& c : std::vector<Case>{
           {401, R"({"error":"Invalid e-mail or password.","code":"INVALID_CREDENTIALS"})",
            "Invalid e-mail or password.", 401},
           {200, R"({"token":"t"})", "", 0},                                      // not an AuthResponse
           {200, R"({"token":"t","user":{"id":"u","email":"e"}} x)", "", 0},      // trailing text
           {200, R"({"token":"t","user":{"id":"u","email":"e"}}{})", "", 0}}) {  // a second value
    env.http->reply(c.status, c.body);
    const auto outcome = tallowen::cloud::cloud_auth_post("/auth/login", "e", "p", "d");
    ASSERT_FALSE(outcome) << c.body;
    EXPECT_FALSE(outcome.error().token) << c.body;
    EXPECT_EQ(outcome.error().status, c.error_status) << c.body;
    if (c.error_status != 0) {
      EXPECT_EQ(outcome.error().message, c.message);
    } else {
      EXPECT_TRUE(outcome.error().message.starts_with("network error: ")) << outcome.error().message;
    }
  }
}

TEST(UploadRequest, RefusesEveryOtherPathWithoutTraffic) {
  CloudTestEnv env;
  env.http->reply(200, "{}");
  const tallowen::cloud::AuthContext context{"u1", 1, "tok"};
  for (const char* path : {"/sync/events/v2/", "/sync/events", "/devices/", "/Devices", "", "/sync/events/v2?x=1"}) {
    const auto outcome = tallowen::cloud::cloud_post_with_retry_after(context, path, "win-1", nlohmann::json::array());
    ASSERT_FALSE(outcome) << path;
    EXPECT_EQ(outcome.error(), (UploadFailure{400, std::nullopt})) << path;
  }
  EXPECT_TRUE(env.http->requests().empty());
}

TEST(UploadRequest, OutcomesAndRetryAfter) {
  CloudTestEnv env;
  const tallowen::cloud::AuthContext context{"u1", 1, "tok"};
  struct Case {
    uint16_t status;
    std::string body;
    std::vector<HttpHeader> headers;
    bool ok;
    UploadFailure failure;
  };
  const std::vector<Case> cases = {
      {200, R"({"accepted":2})", {{"Retry-After", "30"}}, true, {}},
      {503, "not json", {{"RETRY-AFTER", "120"}, {"retry-after", "5"}}, false, {503, 120}},
      {429, "", {{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}, false, {429, std::nullopt}},
      {401, R"({"error":"expired"})", {}, false, {401, std::nullopt}},
      {200, "", {}, false, {0, std::nullopt}},
  };
  for (const Case& c : cases) {
    env.http->reply(c.status, c.body, c.headers);
    const auto outcome = tallowen::cloud::cloud_post_with_retry_after(context, "/sync/events/v2", "win-1",
                                                                      nlohmann::json{{"events", 1}});
    ASSERT_EQ(outcome.has_value(), c.ok) << c.status;
    if (!c.ok) {
      EXPECT_EQ(outcome.error(), c.failure) << c.status;
    }
  }
  const HttpRequest sent = env.http->requests().back();
  EXPECT_EQ(sent.headers, (std::vector<HttpHeader>{{"Authorization", "Bearer tok"},
                                                   {"X-Tallowen-Device-Id", "win-1"},
                                                   {"Content-Type", "application/json"}}));
  env.http->set_handler(nullptr);
  EXPECT_EQ(tallowen::cloud::cloud_post_with_retry_after(context, "/devices", "w", {}).error(),
            (UploadFailure{0, std::nullopt}));
}

TEST(RetryAfter, ValueRule) {
  struct Case {
    std::string value;
    std::optional<uint64_t> seconds;
  };
  const std::vector<Case> cases = {
      {"120", 120},
      {"+120", 120},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {" 120", std::nullopt},
      {"120 ", std::nullopt},
      {"\t120", std::nullopt},
      {"12s", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"12\x01", std::nullopt},
      {"\xd9\xa1\xd9\xa2", std::nullopt},  // Arabic-Indic digits are not ASCII digits
  };
  for (const Case& c : cases) EXPECT_EQ(tallowen::cloud::parse_retry_after_value(c.value), c.seconds) << c.value;
}

TEST(ErrorBody, ReadsErrorAndCodeOnlyWhenTheyAreStrings) {
  struct Case {
    uint16_t status;
    tallowen::Result<std::string> body;
    tallowen::cloud::ErrorBody expected;
  };
  const std::vector<Case> cases = {
      {403, std::string(R"({"error":"Verify first","code":"EMAIL_NOT_VERIFIED","extra":1})"),
       {"Verify first", "EMAIL_NOT_VERIFIED"}},
      {400, std::string(R"({"error":null,"code":7})"), {"HTTP 400", std::nullopt}},
      {401, std::string(R"("error")"), {"HTTP 401", std::nullopt}},
      {500, std::string(""), {"HTTP 500", std::nullopt}},
      {504, tallowen::fail("error reading response body: timed out"), {"HTTP 504", std::nullopt}},
      {418, std::string(R"({"error":"a","error":"b"})"), {"b", std::nullopt}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tallowen::cloud::parse_error_body(HttpResponse{c.status, {}, c.body}), c.expected) << c.status;
  }
}

TEST(SharedClient, FirstUseFromManyThreadsBuildsOneClient) {
  std::vector<std::shared_ptr<tallowen::platform::HttpClient>> seen(8);
  {
    std::vector<std::jthread> threads;
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = tallowen::cloud::http_client(); });
  }
  ASSERT_NE(seen[0], nullptr);
  for (const auto& client : seen) EXPECT_EQ(client, seen[0]);
}

}  // namespace
