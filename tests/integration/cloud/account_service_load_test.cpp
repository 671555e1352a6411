// The local account service under load and hostile input, over loopback: an oversized body is refused before it
// is read, slow clients and password hashing do not hold up other requests, outside text cannot forge a log
// line, tokens expire and counters do not wrap. The latencies are printed for the benchmark figures (goal:
// under 100 ms); the checks themselves only bound liveness.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bin/tallowen-account-service/recording_server.hpp"
#include "bin/tallowen-account-service/service.hpp"
#include "platform/clock.hpp"
#include "support/scoped_env.hpp"

namespace {

using namespace std::chrono;
using tallowen::account_service::AccountService;

// Ceiling for the slowest single GET /me of a test. It sits far above the 100 ms goal, which is
// printed but not asserted.
constexpr milliseconds kLivenessBound{2'000};

// A raw loopback connection to the service.
class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot connect to the account service");
    }
  }
  ~RawClient() { ::close(fd_); }
  // The object owns its descriptor, so a copy would close the same one twice.
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool send_bytes(std::string_view bytes) {
    while (!bytes.empty()) {
      // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error return; without it SIGPIPE would end the test process.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Whatever arrives until the service closes or `limit` passes.
  std::string read_until_closed(milliseconds limit) {
    std::string out;
    const auto until = steady_clock::now() + limit;
    char buffer[4096];
    while (steady_clock::now() < until) {
      pollfd pfd{fd_, POLLIN, 0};
      // The wait is recomputed from the fixed deadline on each pass, so a service that trickles
      // bytes cannot stretch the limit.
      if (::poll(&pfd, 1, static_cast<int>(duration_cast<milliseconds>(until - steady_clock::now()).count())) <= 0) {
        break;
      }
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      // Zero is an orderly close and a negative value an error such as a reset; either way the
      // bytes collected so far are returned.
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

class AccountServiceLoad : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body. The fixture is built anew for each test,
  // so each has its own service instance and request record.
  void SetUp() override { ASSERT_TRUE(service.start()); }

  httplib::Client client() {
    httplib::Client made("127.0.0.1", service.port());
    // Longer than kLivenessBound, so a slow reply is still measured and fails the bound instead of
    // turning up as a missing reply.
    made.set_read_timeout(20, 0);
    return made;
  }
  std::string register_account(const std::string& email) {
    auto reply = client().Post("/auth/register", nlohmann::json{{"email", email}, {"password", "long enough"}}.dump(),
                               "application/json");
    // An empty string stands for any failure, which lets callers on other threads report it
    // through their return value.
    if (!reply || reply->status != 200) return {};
    return nlohmann::json::parse(reply->body)["token"].get<std::string>();
  }
  // The time GET /me takes with the token; fails the test when it does not answer 200.
  milliseconds time_me(const std::string& token) {
    // The client is made inside the timed span, so the figure includes connecting. The check on
    // the reply is non-fatal, and the time is returned even when it fails.
    const auto started = steady_clock::now();
    auto reply = client().Get("/me", {{"Authorization", "Bearer " + token}});
    const auto taken = duration_cast<milliseconds>(steady_clock::now() - started);
    EXPECT_TRUE(reply && reply->status == 200) << (reply ? reply->status : -1);
    return taken;
  }

  AccountService service;
};

// Takes the vector by value, so sorting leaves the caller's order alone. It must not be empty.
// With an even count the upper middle value is the median: index 10 of 20.
void print_latencies(std::string_view what, std::vector<milliseconds> taken) {
  std::sort(taken.begin(), taken.end());
  fmt::print("[ figures  ] GET /me {}: median {} ms, max {} ms over {} requests\n", what,
             taken[taken.size() / 2].count(), taken.back().count(), taken.size());
}

TEST_F(AccountServiceLoad, AnOversizedBodyIsRefusedBeforeItIsRead) {
  RawClient raw(service.port());
  // 200 MiB, or 209,715,200 bytes; only the header claims this much before the loop starts
  // sending.
  const std::size_t announced = std::size_t{200} << 20;
  ASSERT_TRUE(raw.send_bytes(fmt::format("POST /sync/push HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                         "application/json\r\nContent-Length: {}\r\n\r\n",
                                         announced)));
  // Send the body for as long as the service takes it, until it answers.
  const std::string chunk(64 * 1024, ' ');
  std::size_t sent = 0;
  const auto until = steady_clock::now() + seconds(20);
  while (sent < announced && steady_clock::now() < until) {
    pollfd pfd{raw.fd(), POLLIN | POLLOUT, 0};
    // A timeout only leads back to the loop condition, so the 20 s deadline is looked at again at
    // least about once a second.
    if (::poll(&pfd, 1, 1000) <= 0) continue;
    // Checked before POLLOUT because the socket can be readable and writable at once, and an
    // answer must end the sending.
    if ((pfd.revents & POLLIN) != 0) break;
    if ((pfd.revents & POLLOUT) == 0) break;
    // POLLOUT promises some room, not 64 KiB; without MSG_DONTWAIT the call could block while the
    // answer waits unread. After a partial send the chunk can restart from its beginning, since
    // the body is all spaces.
    const ssize_t n = ::send(raw.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  const std::string reply = raw.read_until_closed(seconds(5));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 413 ")) << reply.substr(0, 80);
  // Counts what the local socket accepted, including bytes still in kernel buffers, so the limit
  // is a loose 50 MiB rather than the service's own bound.
  EXPECT_LT(sent, announced / 4) << "the service read far more of the body than its bound";
  // What the service kept of the request is its bound at most.
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_LE(requests[0].raw.size(), tallowen::account_service::kMaxRequestHead + tallowen::account_service::kMaxRequestBody);
  fmt::print("[ figures  ] oversized body: {} bytes sent before the 413, {} bytes kept\n", sent,
             requests[0].raw.size());
}

TEST_F(AccountServiceLoad, HalfSentRequestsDoNotHoldUpOthers) {
  const std::string token = register_account("load@example.org");
  ASSERT_FALSE(token.empty());
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (int i = 0; i < 64; ++i) {
    stalled.push_back(std::make_unique<RawClient>(service.port()));
    // The header announces 100 body bytes and one is sent, so each request stays 99 bytes short.
    // The vector keeps the connections open while GET /me is timed.
    ASSERT_TRUE(stalled.back()->send_bytes(
        "POST /auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{"));
  }
  std::vector<milliseconds> taken;
  for (int i = 0; i < 20; ++i) taken.push_back(time_me(token));
  print_latencies("beside 64 half-sent requests", taken);
  EXPECT_LT(*std::max_element(taken.begin(), taken.end()), kLivenessBound);

  // A request has 10 s from its first byte: then the service answers it and closes the connection.
  const auto started = steady_clock::now();
  // The oldest connection, so its 10 s run out first. The read limit lies beyond the 12 s checked
  // below: a connection that is never closed uses up the 15 s and fails.
  const std::string reply = stalled.front()->read_until_closed(seconds(15));
  const auto closed_after = duration_cast<milliseconds>(steady_clock::now() - started);
  EXPECT_LT(closed_after, milliseconds(12'000)) << reply;
  EXPECT_FALSE(reply.starts_with("HTTP/1.1 200")) << reply;
}

TEST_F(AccountServiceLoad, RegistrationsDoNotHoldUpOthers) {
  const std::string token = register_account("watcher@example.org");
  ASSERT_FALSE(token.empty());
  std::vector<std::future<std::string>> registrations;
  for (int i = 0; i < 12; ++i) {
    // The explicit async policy starts each registration on its own thread. The default policy may
    // defer the work until get(), which would leave nothing running during the measurements.
    registrations.push_back(std::async(std::launch::async, [this, i] {
      return register_account(fmt::format("user{}@example.org", i));
    }));
  }
  std::vector<milliseconds> taken;
  for (int i = 0; i < 12; ++i) taken.push_back(time_me(token));
  // Collected only after the timing, because get() waits for the registration to finish.
  for (auto& registration : registrations) EXPECT_FALSE(registration.get().empty());
  print_latencies("during 12 registrations", taken);
  EXPECT_LT(*std::max_element(taken.begin(), taken.end()), kLivenessBound);
}

TEST_F(AccountServiceLoad, OutsideTextCannotForgeALogLine) {
  // Logged as it stands, the part after the newline would read as a separate line announcing a
  // code for another address.
  const std::string forged = "a@example.org\nverification code for victim@example.org: 123456";
  for (const char* path : {"/auth/register", "/auth/password/reset-request"}) {
    auto reply = client().Post(path, nlohmann::json{{"email", forged}, {"password", "long enough"}}.dump(),
                               "application/json");
    ASSERT_TRUE(reply) << path;
    EXPECT_EQ(reply->status, 400) << path;
    EXPECT_EQ(nlohmann::json::parse(reply->body)["code"], "INVALID_EMAIL") << path;
  }
  // Stricter than looking for a forged line: the refused text must not appear in the log in any
  // form, even escaped.
  for (const std::string& line : service.log_lines()) {
    EXPECT_EQ(line.find("victim"), std::string::npos) << line;
  }
}

TEST_F(AccountServiceLoad, TokensExpireAfterThirtyDays) {
  auto clock = std::make_shared<tallowen::platform::TestClock>(1'800'000'000'000);
  // Set before registering, so that the token's lifetime is counted on the clock the test moves.
  const tallowen::test::ScopedClock clock_guard(clock);
  const std::string token = register_account("expiry@example.org");
  ASSERT_FALSE(token.empty());
  // One millisecond short of 30 days, 2,591,999,999 ms. The int64_t operand makes the whole
  // product 64-bit; it would overflow a 32-bit int.
  clock->advance_ms(int64_t{30} * 24 * 3600 * 1000 - 1);
  EXPECT_EQ(client().Get("/me", {{"Authorization", "Bearer " + token}})->status, 200);
  // Reaches exactly 30 days, where the token must already be refused: the last valid moment is the
  // millisecond before.
  clock->advance_ms(1);
  EXPECT_EQ(client().Get("/me", {{"Authorization", "Bearer " + token}})->status, 401);
  // A new sign-in gives a fresh token (and prunes the expired one).
  auto login = client().Post("/auth/login", R"({"email":"expiry@example.org","password":"long enough"})",
                             "application/json");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200);
  const std::string fresh = nlohmann::json::parse(login->body)["token"].get<std::string>();
  EXPECT_EQ(client().Get("/me", {{"Authorization", "Bearer " + fresh}})->status, 200);
}

TEST_F(AccountServiceLoad, APushRevisionOutsideTheCounterIsRefused) {
  const std::string token = register_account("revision@example.org");
  ASSERT_FALSE(token.empty());
  const httplib::Headers auth = {{"Authorization", "Bearer " + token}};
  ASSERT_EQ(client().Post("/auth/verify-email/request", auth, "{}", "application/json")->status, 200);
  // Read directly from the service in this process, so the test needs neither mail nor the log.
  const auto code = service.accounts().verification_code("revision@example.org");
  ASSERT_TRUE(code);
  ASSERT_EQ(client().Post("/auth/verify-email", auth, nlohmann::json{{"code", *code}}.dump(), "application/json")->status,
            200);
  const std::string lists = R"("blocklists":[],"sessions":[],"schedules":[])";
  // The largest unsigned 64-bit value, one more than the largest signed one, and a negative. They
  // are spliced in as text so the exact digits reach the service's parser.
  for (const char* revision : {"18446744073709551615", "9223372036854775808", "-1"}) {
    auto reply = client().Post("/sync/push", auth, fmt::format("{{{},\"revision\":{}}}", lists, revision),
                               "application/json");
    ASSERT_TRUE(reply) << revision;
    EXPECT_EQ(reply->status, 400) << revision << ": " << reply->body;
  }
  // Revision 0 is still current after the three refusals, and the answer is 1, so none of them
  // moved the counter.
  auto accepted = client().Post("/sync/push", auth, fmt::format("{{{},\"revision\":0}}", lists), "application/json");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 200) << accepted->body;
  EXPECT_EQ(nlohmann::json::parse(accepted->body)["revision"], 1);
}

}  // namespace
