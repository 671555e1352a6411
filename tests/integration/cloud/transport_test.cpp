// The request functions over the real HTTP client: against the local account service, a scripted TCP server
// for replies no HTTP server sends, and a TLS server whose certificates come from a CA made for the test.
#include <gtest/gtest.h>

#include <httplib.h>

#include <thread>

#include <fmt/format.h>

#include "bin/tallowen-account-service/service.hpp"
#include "cloud/request.hpp"
#include "platform/child.hpp"
#include "support/cloud_test_env.hpp"
#include "support/scripted_http_server.hpp"
#include "support/test_env.hpp"

namespace {

using tallowen::cloud::ApiError;
using tallowen::platform::HttpClientOptions;
using tallowen::account_service::AccountService;
using tallowen::account_service::RouteOverride;

// The time-out of the tests that wait for it: short enough to keep the suite quick, long enough for a loopback
// exchange under the sanitizers on a busy machine. Every other test keeps the application's 20 s.
constexpr std::chrono::milliseconds kShortTimeout{2'000};

// Throws when the client cannot be built, so the test fails with the builder's own text rather
// than running on with no client. The second option names a CA file for the client to accept, and
// nullopt leaves the system's authorities.
std::shared_ptr<tallowen::platform::HttpClient> transport_client(
    HttpClientOptions options = {tallowen::cloud::kRequestTimeout, std::nullopt}) {
  auto built = tallowen::platform::make_http_client(options);
  if (!built) throw std::runtime_error(built.error());
  return std::shared_ptr<tallowen::platform::HttpClient>(std::move(*built));
}

// GoogleTest makes a new fixture for each test, so overrides and recorded requests do not carry
// over from one test to the next.
class Transport : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.start());
    // The request functions take only a path and credentials. The address and client they use come
    // from this call, so a test changes either by calling it again.
    tallowen::cloud::use_account_service(service.base_url(), transport_client());
  }
  void override_route(const std::string& method, const std::string& path, RouteOverride with) {
    service.set_override(method, path, std::move(with));
  }

  tallowen::test::CloudTestEnv env;
  AccountService service;
};

// Status 0 stands for the lack of a usable reply, not only of a connection: a 200 whose body
// cannot be decoded ends here too. The code stays empty because it comes from a service's error
// body.
void expect_no_reply(const ApiError& error, std::string_view what) {
  EXPECT_EQ(error.status, 0) << what;
  EXPECT_TRUE(error.message.starts_with("network error: ")) << what << ": " << error.message;
  EXPECT_FALSE(error.code) << what;
}

TEST_F(Transport, RepliesOfTheLocalService) {
  struct Case {
    const char* what;
    RouteOverride reply;
    std::optional<uint16_t> error_status;  // none: cloud_get succeeds
    std::string message;  // with status 0: how the message begins
  };
  // The last field of each reply is hang. A 200 with JSON null succeeds while a 200 or 204 without
  // a body fails, because cloud_get must decode the body and an empty text is not JSON.
  const std::vector<Case> cases = {
      {"200 with JSON null", {200, "null", {}, {}, false}, std::nullopt, ""},
      {"200 with an empty body", {200, "", {}, {}, false}, 0, "network error: error decoding response body: "},
      {"204", {204, "", {}, {}, false}, 0, "network error: error decoding response body: "},
      {"302 is not followed", {302, "", {{"Location", "/devices"}}, {}, false}, 302, "HTTP 302"},
      {"404 account gone",
       {404, R"({"error":"No such account","code":"ACCOUNT_NOT_FOUND"})", {}, {}, false}, 404, "No such account"},
      {"no answer before the time-out", {std::nullopt, "", {}, {}, true}, 0,
       "network error: error sending request for url (http://127.0.0.1:"},
  };
  for (const Case& c : cases) {
    // The count at the end of the loop is per case, so requests of the previous case must go
    // first.
    service.clear_requests();
    override_route("GET", "/me", c.reply);
    // Only the hanging case waits out its time-out, so only it gets the short one. The others keep
    // the long one, so a slow machine does not turn an expected reply into status 0.
    const HttpClientOptions options{c.reply.hang ? kShortTimeout : tallowen::cloud::kRequestTimeout, std::nullopt};
    tallowen::cloud::use_account_service(service.base_url(), transport_client(options));
    const auto outcome = tallowen::cloud::cloud_get("/me", "tok");
    if (!c.error_status) {
      ASSERT_TRUE(outcome) << c.what << ": " << outcome.error().message;
      EXPECT_TRUE(outcome->is_null());
    } else {
      ASSERT_FALSE(outcome) << c.what;
      // Messages with status 0 are compared by their beginning only, since what follows varies,
      // such as the port in the URL. Those made from a real reply are fixed and compared whole.
      if (*c.error_status == 0) {
        expect_no_reply(outcome.error(), c.what);
        EXPECT_TRUE(outcome.error().message.starts_with(c.message)) << c.what << ": " << outcome.error().message;
      } else {
        EXPECT_EQ(outcome.error().status, *c.error_status) << c.what;
        EXPECT_EQ(outcome.error().message, c.message) << c.what;
      }
      // The error carries the token the request was made with, both with and without a reply.
      EXPECT_EQ(outcome.error().token, "tok") << c.what;
    }
    // ASSERT rather than EXPECT, because the next line reads element 0. In the 302 case a second
    // request, for /devices, would show that the redirect was followed.
    ASSERT_EQ(service.requests().size(), 1u) << c.what << ": one request, nothing followed";
    EXPECT_EQ(service.requests()[0].target, "/me") << c.what;
  }
}

// The counterpart of the table above: the empty 200 and 204 that make cloud_get fail count as
// success here, since these two functions have no use for the body.
TEST_F(Transport, FunctionsThatIgnoreTheBodySucceedOnAnyTwoHundred) {
  for (uint16_t status : {200, 201, 204}) {
    override_route("DELETE", "/me", {status, "", {}, {}, false});
    override_route("POST", "/sync/push", {status, "not json at all", {}, {}, false});
    EXPECT_TRUE(tallowen::cloud::cloud_delete("/me", "tok")) << status;
    EXPECT_TRUE(tallowen::cloud::cloud_post("/sync/push", "tok", nlohmann::json::object())) << status;
  }
}

TEST_F(Transport, WhatReachesTheService) {
  // The reply body is an empty JSON object, so that a caller that decodes the reply finds valid
  // JSON.
  override_route("POST", "/focus-invites", {200, "{}", {}, {}, false});
  const nlohmann::json body = {{"sessionId", "s1"}, {"durationSeconds", 60}};
  ASSERT_TRUE(tallowen::cloud::cloud_post_with_device("/focus-invites", "tok-1", "win-1", body));
  // A copy of the record, which keeps the reference to the raw text below valid.
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& raw = requests[0].raw;
  EXPECT_TRUE(raw.starts_with("POST /focus-invites HTTP/1.1\r\n")) << raw;
  // The line breaks on both sides make the search match one whole header line, not a part of a
  // longer name or value.
  EXPECT_NE(raw.find("\r\nAuthorization: Bearer tok-1\r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("\r\nX-Tallowen-Device-Id: win-1\r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << raw;
  // These two searches cover headers an HTTP client may add by itself. Neither may appear anywhere
  // in the request.
  EXPECT_EQ(raw.find("Expect:"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("User-Agent"), std::string::npos) << raw;
  // nlohmann::json keeps object keys sorted, so durationSeconds goes out before sessionId although
  // it was given second. The blank line in front ends the headers, and ends_with shows that
  // nothing follows the body.
  EXPECT_TRUE(raw.ends_with("\r\n\r\n{\"durationSeconds\":60,\"sessionId\":\"s1\"}")) << raw;
}

TEST_F(Transport, ControlCharactersInHeaderValuesFailWithNothingSent) {
  // The first token would end its header line and begin another if it were sent as it is. The one
  // with a NUL needs its length of 5 spelled out, since a string built from the bare literal would
  // stop after "tok".
  const std::vector<std::string> tokens = {"tok\r\nX-Injected: 1", "tok\n", std::string("tok\0x", 5), "tok\x7f"};
  for (const std::string& token : tokens) {
    const auto outcome = tallowen::cloud::cloud_get("/me", token);
    ASSERT_FALSE(outcome);
    expect_no_reply(outcome.error(), "token");
    EXPECT_NE(outcome.error().message.find("invalid value for header Authorization"), std::string::npos)
        << outcome.error().message;
  }
  // The device id is a header value as well and is refused in the same way, even with a good
  // token.
  EXPECT_FALSE(tallowen::cloud::cloud_get_with_device("/devices", "tok", "win-\x01"));
  // This check has to come before the request with the tab, which does reach the service.
  EXPECT_TRUE(service.requests().empty());
  // 401 is the service's own answer to an unknown token, so the request was sent. A refusal in the
  // client would give status 0.
  EXPECT_TRUE(tallowen::cloud::cloud_get_with_device("/devices", "tok\t", "win-1").error().status == 401)
      << "a tab is a legal header character";
}

TEST_F(Transport, PlainHttpOnlyToLoopback) {
  // The fourth URL begins with the loopback address but names another host, so comparing only the
  // beginning of the host would let it pass. The ftp URL has a loopback host and fails on its
  // scheme alone.
  for (const std::string url : {"http://example.invalid", "http://10.0.0.1:9", "ftp://127.0.0.1:9",
                                "http://127.0.0.1.example.invalid:9", "file:///etc/hosts", "not a url"}) {
    tallowen::cloud::use_account_service(url, transport_client());
    const auto outcome = tallowen::cloud::cloud_get("/me", "tok");
    ASSERT_FALSE(outcome) << url;
    expect_no_reply(outcome.error(), url);
    // The text tells a refused URL from a failed exchange, which reads "error sending request"
    // instead.
    EXPECT_TRUE(outcome.error().message.starts_with("network error: builder error")) << outcome.error().message;
  }
  // The counter-check: the same call with a loopback address gets as far as the service, which
  // answers 401 to the unknown token.
  tallowen::cloud::use_account_service(fmt::format("http://127.0.0.1:{}", service.port()), transport_client());
  EXPECT_EQ(tallowen::cloud::cloud_get("/me", "tok").error().status, 401) << "loopback by address is allowed";
}

TEST(TransportScripted, RepliesNoHttpServerSends) {
  tallowen::test::CloudTestEnv env;
  struct Case {
    const char* what;
    tallowen::test::ScriptedHttpServer::Script script;
    std::string message;  // the whole message, or its beginning when there was no usable reply (status 0)
    uint16_t status;
  };
  const std::string no_reply = "network error: error sending request for url (";
  // The flag after each script tells whether the server then holds the connection open (true) or
  // closes it. The first script promises 100 bytes and sends 5. Its status is known by then, so
  // the error keeps 503 with the plain "HTTP 503" text. The second has a success status but an
  // unfinished body, which leaves nothing to return and gives status 0.
  const std::vector<Case> cases = {
      {"failing status, stalled body",
       {"HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"err", true},
       "HTTP 503", 503},
      {"success status, stalled body",
       {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\"", true},
       "network error: error reading response body: ", 0},
      {"accepts and never answers", {"", true}, no_reply, 0},
      {"closes without answering", {"", false}, no_reply, 0},
      {"not HTTP", {"hello\r\n\r\n", false}, no_reply, 0},
  };
  for (const Case& c : cases) {
    tallowen::test::ScriptedHttpServer server(c.script);
    // Three of the five scripts hold the connection open, so the short time-out bounds how long
    // those cases take.
    tallowen::cloud::use_account_service(server.base_url(), transport_client({kShortTimeout, std::nullopt}));
    const auto outcome = tallowen::cloud::cloud_get("/me", "tok");
    ASSERT_FALSE(outcome) << c.what;
    EXPECT_EQ(outcome.error().status, c.status) << c.what;
    if (c.status == 0) {
      expect_no_reply(outcome.error(), c.what);
      EXPECT_TRUE(outcome.error().message.starts_with(c.message)) << c.what << ": " << outcome.error().message;
    } else {
      EXPECT_EQ(outcome.error().message, c.message) << c.what;
    }
    // Exactly one request also shows that a failed exchange is not tried again.
    ASSERT_EQ(server.received().size(), 1u) << c.what;
    EXPECT_TRUE(server.received()[0].starts_with("GET /me HTTP/1.1\r\n")) << c.what;
  }
}

TEST(TransportScripted, SuccessWithoutBodyReadingDoesNotWaitForAStalledBody) {
  tallowen::test::CloudTestEnv env;
  // The headers promise 100 bytes, none arrive and the connection stays open, so a call that reads
  // the body would hang.
  tallowen::test::ScriptedHttpServer server({"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", true});
  // A client without time-out: only not reading the body can end these calls.
  tallowen::cloud::use_account_service(server.base_url(), transport_client(HttpClientOptions{}));
  EXPECT_TRUE(tallowen::cloud::cloud_post("/sync/push", "tok", nlohmann::json::object()));
  EXPECT_TRUE(tallowen::cloud::cloud_delete("/me", "tok"));
}

TEST(TransportScripted, UploadRequestReadsRetryAfterOfAStalledFailure) {
  tallowen::test::CloudTestEnv env;
  // The header has to survive a body that never comes: 10 bytes are promised and none sent. The
  // plus sign is accepted, so "+45" is read as 45.
  tallowen::test::ScriptedHttpServer server(
      {"HTTP/1.1 429 Too Many Requests\r\nRetry-After: +45\r\nContent-Length: 10\r\n\r\n", true});
  tallowen::cloud::use_account_service(server.base_url(), transport_client({kShortTimeout, std::nullopt}));
  const auto outcome = tallowen::cloud::cloud_post_with_retry_after({"u", 1, "tok"}, "/sync/events/v2", "win-1",
                                                                    nlohmann::json::array());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), (tallowen::cloud::UploadFailure{429, 45}));
}

// ---- TLS -----------------------------------------------------------------------------------------------------

void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = tallowen::platform::run_child({argv, "", std::chrono::milliseconds(30'000)});
  // A failed ASSERT leaves only this helper, not its caller, so the test has to ask
  // HasFatalFailure once the certificates are made.
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->exit_code, 0) << result->stderr_bytes;
}

// A CA and two server certificates signed by it: one for 127.0.0.1, one for another name.
struct TestPki {
  // The CA comes first because issue() signs with its key. The -nodes option leaves the keys
  // without a passphrase, so openssl does not stop to ask for one.
  explicit TestPki(const std::filesystem::path& folder) : dir(folder) {
    const std::string ec = "ec";
    openssl({"req", "-x509", "-newkey", ec, "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             path("ca.key"), "-out", path("ca.pem"), "-days", "2", "-subj", "/CN=Tallowen Test CA", "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    // The host in the URL is an address, so the certificate must list it as an IP entry. The
    // second certificate has the same issuer but only a DNS name, which leaves the name as its one
    // fault.
    issue("right", "subjectAltName=IP:127.0.0.1\n");
    issue("wrong", "subjectAltName=DNS:wrong.example\n");
  }
  // Makes a key and a signing request, then has the CA sign it. Needs ca.pem and ca.key in the
  // folder.
  void issue(const std::string& name, const std::string& extensions) {
    tallowen::test::write_file(dir / (name + ".ext"), extensions);
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             path(name + ".key"), "-out", path(name + ".csr"), "-subj", "/CN=" + name});
    // The extensions are passed at signing because openssl x509 does not by default take them over
    // from the request. Without them the certificate would name no host to match.
    openssl({"x509", "-req", "-in", path(name + ".csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
             "-CAcreateserial", "-out", path(name + ".pem"), "-days", "2", "-extfile", path(name + ".ext")});
  }
  std::string path(const std::string& name) const { return (dir / name).string(); }
  std::filesystem::path dir;
};

class TlsServer {
 public:
  TlsServer(const std::string& cert, const std::string& key) : server_(cert.c_str(), key.c_str()) {
    server_.Get("/me", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"user":{"id":"u1"}})", "application/json");
    });
    // Binding happens before the thread starts, so the port is known to base_url() and valid() as
    // soon as the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~TlsServer() {
    // stop() makes the listening call return. The join must follow, since the thread uses server_
    // and destroying a joinable std::thread ends the process.
    server_.stop();
    thread_.join();
  }
  std::string base_url() const { return fmt::format("https://127.0.0.1:{}", port_); }
  // False when the certificate or key could not be loaded or no port was bound, so tests check it
  // before the first request.
  bool valid() const { return server_.is_valid() && port_ > 0; }

 private:
  httplib::SSLServer server_;
  int port_ = -1;
  std::thread thread_;
};

TEST(TransportTls, VerifiedAgainstTheTrustedCaOnly) {
  tallowen::test::TempDir dir;
  TestPki pki(dir.path());
  // Stops here if an openssl run failed, instead of reporting missing files as TLS errors.
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  tallowen::test::CloudTestEnv env;
  const HttpClientOptions trusting{tallowen::cloud::kRequestTimeout, pki.dir / "ca.pem"};

  TlsServer right(pki.path("right.pem"), pki.path("right.key"));
  ASSERT_TRUE(right.valid());
  tallowen::cloud::use_account_service(right.base_url(), transport_client(trusting));
  const auto ok = tallowen::cloud::cloud_get("/me", "tok");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ((*ok)["user"]["id"], "u1");

  // Same server and certificate as before; only the client's CA file is gone, so the failure comes
  // from the unknown issuer.
  tallowen::cloud::use_account_service(right.base_url(), transport_client());  // the system's authorities only
  const auto untrusted = tallowen::cloud::cloud_get("/me", "tok");
  ASSERT_FALSE(untrusted);
  expect_no_reply(untrusted.error(), "unknown CA");
  EXPECT_NE(untrusted.error().message.find("certificate"), std::string::npos) << untrusted.error().message;

  TlsServer wrong(pki.path("wrong.pem"), pki.path("wrong.key"));
  ASSERT_TRUE(wrong.valid());
  // This client accepts the issuer, so only the name can fail. The message must give the address
  // asked for and mention the subject name, which tells this failure from the one above.
  tallowen::cloud::use_account_service(wrong.base_url(), transport_client(trusting));
  const auto misnamed = tallowen::cloud::cloud_get("/me", "tok");
  ASSERT_FALSE(misnamed);
  expect_no_reply(misnamed.error(), "wrong name");
  EXPECT_NE(misnamed.error().message.find("127.0.0.1"), std::string::npos) << misnamed.error().message;
  EXPECT_NE(misnamed.error().message.find("subject name"), std::string::npos) << misnamed.error().message;
}

}  // namespace
