// The real HTTP client behind a CONNECT proxy and against oversized replies: a proxy's own answer is never
// taken for the service's, a proxy's refusal is a failed connection, and a reply body past the bound fails
// without being read.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "bin/tallowen-account-service/service.hpp"
#include "cloud/profile.hpp"
#include "cloud/request.hpp"
#include "platform/http.hpp"
#include "support/cloud_test_env.hpp"
#include "support/connect_proxy.hpp"
#include "support/scripted_http_server.hpp"

namespace {

using tallowen::platform::HttpClientOptions;
using tallowen::account_service::AccountService;
using tallowen::account_service::RouteOverride;

std::shared_ptr<tallowen::platform::HttpClient> proxied_client(HttpClientOptions options) {
  auto built = tallowen::platform::make_http_client(options);
  if (!built) throw std::runtime_error(built.error());
  return std::shared_ptr<tallowen::platform::HttpClient>(std::move(*built));
}

HttpClientOptions through(const tallowen::test::ConnectProxy& proxy) {
  return HttpClientOptions{tallowen::cloud::kRequestTimeout, std::nullopt, proxy.url()};
}

// The body of the one request the service received for this method and target.
std::optional<std::string> received_body(const AccountService& service, std::string_view method,
                                         std::string_view target) {
  std::optional<std::string> body;
  for (const auto& request : service.requests()) {
    if (request.method != method || request.target != target) continue;
    const auto head_end = request.raw.find("\r\n\r\n");
    if (head_end != std::string::npos) body = request.raw.substr(head_end + 4);
  }
  return body;
}

class ThroughProxy : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service.start()); }

  tallowen::test::CloudTestEnv env;
  AccountService service;
};

TEST_F(ThroughProxy, RequestsThatIgnoreTheBodyReachTheServiceAndCarryItsAnswer) {
  tallowen::test::ConnectProxy proxy;
  tallowen::cloud::use_account_service(service.base_url(), proxied_client(through(proxy)));
  service.set_override("POST", "/sync/push", RouteOverride{204, "", {}, {}, false});
  service.set_override("DELETE", "/devices/dev-1", RouteOverride{204, "", {}, {}, false});
  service.set_override("POST", "/auth/password/reset-request", RouteOverride{202, "", {}, {}, false});

  const nlohmann::json snapshot = {{"blocklists", nlohmann::json::array()}, {"revision", 3}};
  const auto pushed = tallowen::cloud::cloud_post("/sync/push", "tok", snapshot);
  ASSERT_TRUE(pushed) << pushed.error().message;
  EXPECT_EQ(received_body(service, "POST", "/sync/push"), R"({"blocklists":[],"revision":3})");

  const auto deleted = tallowen::cloud::cloud_delete("/devices/dev-1", "tok");
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_EQ(received_body(service, "DELETE", "/devices/dev-1"), "");

  const auto reset = tallowen::cloud::auth_password_reset_request({{"email", " Someone@Example.org "}});
  ASSERT_TRUE(reset) << reset.error();
  EXPECT_EQ(received_body(service, "POST", "/auth/password/reset-request"), R"({"email":"someone@example.org"})");

  // The service's own refusal comes back, not the proxy's "200 Connection established".
  service.set_override("DELETE", "/me", RouteOverride{500, "", {}, {}, false});
  const auto refused = tallowen::cloud::cloud_delete("/me", "tok");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 500);
  EXPECT_EQ(refused.error().message, "HTTP 500");

  const auto targets = proxy.connects();
  ASSERT_EQ(targets.size(), 4u);
  for (const std::string& target : targets) EXPECT_EQ(target, fmt::format("127.0.0.1:{}", service.port()));
}

TEST_F(ThroughProxy, RequestsThatReadTheBodyGetTheServicesReply) {
  tallowen::test::ConnectProxy proxy;
  tallowen::cloud::use_account_service(service.base_url(), proxied_client(through(proxy)));
  service.set_override("GET", "/me", RouteOverride{200, R"({"user":{"id":"u1"}})", {}, {}, false});
  const auto me = tallowen::cloud::cloud_get("/me", "tok");
  ASSERT_TRUE(me) << me.error().message;
  EXPECT_EQ((*me)["user"]["id"], "u1");
}

TEST_F(ThroughProxy, ARefusingProxyIsAFailedConnection) {
  for (const uint16_t status : {403, 407}) {
    tallowen::test::ConnectProxy proxy(status);
    tallowen::cloud::use_account_service(service.base_url(), proxied_client(through(proxy)));
    service.clear_requests();

    const auto posted = tallowen::cloud::cloud_post("/sync/push", "tok", nlohmann::json::object());
    ASSERT_FALSE(posted) << status;
    EXPECT_EQ(posted.error().status, 0) << status;
    EXPECT_TRUE(posted.error().message.starts_with("network error: ")) << posted.error().message;
    EXPECT_NE(posted.error().message.find(std::to_string(status)), std::string::npos) << posted.error().message;

    const auto got = tallowen::cloud::cloud_get("/me", "tok");
    ASSERT_FALSE(got) << status;
    EXPECT_EQ(got.error().status, 0) << status;

    const auto upload = tallowen::cloud::cloud_post_with_retry_after({"u", 1, "tok"}, "/sync/events/v2", "dev-1",
                                                                     nlohmann::json::array());
    ASSERT_FALSE(upload) << status;
    EXPECT_EQ(upload.error(), (tallowen::cloud::UploadFailure{0, std::nullopt})) << status;

    const auto reset = tallowen::cloud::auth_password_reset_request({{"email", "someone@example.org"}});
    ASSERT_FALSE(reset) << status;
    EXPECT_TRUE(reset.error().starts_with("network error: ")) << reset.error();

    EXPECT_EQ(proxy.connects().size(), 4u) << status;
    EXPECT_TRUE(service.requests().empty()) << status;
  }
}

// ---- reply bodies ------------------------------------------------------------------------------------------

std::string reply_with_body(std::size_t length) {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", length, std::string(length, ' ')) ;
}

TEST(ReplyBodyBound, ABodyPastTheBoundFailsAsANetworkError) {
  tallowen::test::CloudTestEnv env;
  // 5 MiB of white space after a JSON value: read whole, it would be a valid reply.
  const std::size_t five_mib = std::size_t{5} << 20;
  tallowen::test::ScriptedHttpServer server(
      {fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\nnull{}", five_mib, std::string(five_mib - 4, ' ')),
       false});
  tallowen::cloud::use_account_service(server.base_url(),
                                      proxied_client({tallowen::cloud::kRequestTimeout, std::nullopt, std::nullopt}));
  const auto got = tallowen::cloud::cloud_get("/me", "tok");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().status, 0);
  EXPECT_EQ(got.error().message,
            "network error: error reading response body: the reply body is longer than 4194304 bytes");
}

TEST(ReplyBodyBound, TheClientReadsUpToTheBoundExactly) {
  struct Case {
    const char* what;
    std::string reply;
    bool readable;
  };
  const std::size_t bound = tallowen::platform::kMaxReplyBody;
  const std::vector<Case> cases = {
      {"exactly the bound", reply_with_body(bound), true},
      {"one byte more", reply_with_body(bound + 1), false},
      // Without a length the bound still holds: the connection's end marks the body's.
      {"unannounced, past the bound", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(bound + 10, 'x'),
       false},
  };
  auto http = proxied_client({std::chrono::milliseconds(20'000), std::nullopt, std::nullopt});
  for (const Case& c : cases) {
    tallowen::test::ScriptedHttpServer server({c.reply, false});
    const auto reply = http->send({"GET", server.base_url() + "/me", {}, std::nullopt, std::nullopt, true});
    ASSERT_TRUE(reply) << c.what << ": " << reply.error();
    EXPECT_EQ(reply->status, 200) << c.what;
    EXPECT_EQ(reply->body.has_value(), c.readable) << c.what;
    if (reply->body) {
      EXPECT_EQ(reply->body->size(), bound) << c.what;
    } else {
      EXPECT_NE(reply->body.error().find("longer than 4194304 bytes"), std::string::npos) << c.what;
    }
  }
}

}  // namespace
