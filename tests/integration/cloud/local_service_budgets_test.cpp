// The local account service's budgets over real connections, with another user of this computer as the caller:
// the routes that need no account answer 429 with a Retry-After past the user's rate while the service's own user
// is still served, a body too large for them is refused before it is read, a large body needs a sign-in, and
// sign-ups stop once a thousand accounts wait for their e-mail to be verified.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bin/tallowen-account-service/budgets.hpp"
#include "bin/tallowen-account-service/service.hpp"
#include "platform/clock.hpp"
#include "support/other_user.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace tallowen::test {
namespace {

using account_service::AccountService;
using nlohmann::json;

// One request on a connection of its own, sending `head`, then `body` when there is one: the start of the reply.
std::string request_once(uint16_t port, const std::string& head, const std::string& body = {}) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
    if (!body.empty()) (void)::send(fd, body.data(), body.size(), MSG_NOSIGNAL);
    char buffer[512];
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 10'000) == 1) {
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got > 0) reply.assign(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  return reply;
}

std::string post_head(const std::string& path, std::size_t length, const std::string& token = {}) {
  return fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: {}\r\n{}\r\n",
                     path, length, token.empty() ? "" : fmt::format("Authorization: Bearer {}\r\n", token));
}

int status_of(const std::string& reply) { return reply.starts_with("HTTP/1.1 ") ? std::atoi(reply.c_str() + 9) : 0; }

// The service's clock stands still: a rate refills only when the test moves it.
class LocalServiceBudgets : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.start()); }
  void TearDown() override { service_.stop(); }
  std::shared_ptr<platform::TestClock> clock_ = std::make_shared<platform::TestClock>(1'800'000'000'000);
  AccountService service_;
  tallowen::test::ScopedClock clock_guard_{clock_};
};

TEST_F(LocalServiceBudgets, AnotherUsersFloodIsHeldToItsOwnRate) {
  const uint16_t port = service_.port();
  // The other user sends forty funnel records as fast as it can, and reports what each was answered.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t flood = start_as(kNobody, [&]() -> int {
    for (int i = 0; i < 40; ++i) {
      const std::string body = fmt::format(R"({{"runId":"flood-{}","seq":1}})", i);
      const std::string reply = request_once(port, post_head("/funnel/track", body.size()), body);
      const int status = status_of(reply);
      const char kind = status == 204 ? 'a' : status == 429 && reply.find("\r\nRetry-After: ") != std::string::npos ? 'r' : 'x';
      if (::write(report[1], &kind, 1) != 1) return 1;
    }
    return 0;
  });
  ::close(report[1]);
  std::string kinds;
  char kind;
  while (::read(report[0], &kind, 1) == 1) kinds += kind;
  ::close(report[0]);
  ASSERT_EQ(exit_code(flood), 0);
  ASSERT_EQ(kinds.size(), 40u);
  EXPECT_EQ(kinds, std::string(30, 'a') + std::string(10, 'r'));
  // This user's own requests are still taken.
  const std::string mine = R"({"runId":"mine","seq":1})";
  EXPECT_EQ(status_of(request_once(port, post_head("/funnel/track", mine.size()), mine)), 204);
  EXPECT_TRUE(service_.funnel_run("mine"));
  // A second later the other user is taken again, a few records a second.
  clock_->advance_ms(1000);
  const std::string again = R"({"runId":"flood-again","seq":1})";
  const pid_t later = start_as(kNobody, [&]() -> int {
    return status_of(request_once(port, post_head("/funnel/track", again.size()), again)) == 204 ? 0 : 1;
  });
  EXPECT_EQ(exit_code(later), 0);
}

TEST_F(LocalServiceBudgets, BodiesTooLargeAreRefusedBeforeTheyAreRead) {
  const uint16_t port = service_.port();
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t caller = start_as(kNobody, [&]() -> int {
    // Only the heads are sent: the answers come without the bodies.
    const int statuses[] = {status_of(request_once(port, post_head("/funnel/track", std::size_t{1} << 20))),
                            status_of(request_once(port, post_head("/auth/register", account_service::kOpenBodyLimit + 1))),
                            status_of(request_once(port, post_head("/sync/push", std::size_t{1} << 20))),
                            status_of(request_once(port, post_head("/sync/push", std::size_t{1} << 20, "tok_forged")))};
    return ::write(report[1], statuses, sizeof statuses) == sizeof statuses ? 0 : 1;
  });
  ::close(report[1]);
  int statuses[4] = {};
  ASSERT_EQ(::read(report[0], statuses, sizeof statuses), static_cast<ssize_t>(sizeof statuses));
  ::close(report[0]);
  ASSERT_EQ(exit_code(caller), 0);
  EXPECT_EQ(statuses[0], 413);
  EXPECT_EQ(statuses[1], 413);
  EXPECT_EQ(statuses[2], 401);
  EXPECT_EQ(statuses[3], 401);
}

TEST(LocalServiceSignUps, StopOnceAThousandAccountsWaitForVerification) {
  TempDir folder;
  json accounts = json::array();
  for (int i = 0; i < 1000; ++i) {
    accounts.push_back({{"id", fmt::format("usr_{:04}", i)}, {"email", fmt::format("waiting{}@example.test", i)},
                        {"password_hash", "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA"}, {"email_verified", false},
                        {"display_name", nullptr}, {"verification_code", nullptr}, {"code_expires_at_ms", 0},
                        {"code_attempts_left", 0}, {"devices", json::array()}, {"onboarding", nullptr},
                        {"blocklists", json::array()}, {"sessions", json::array()}, {"schedules", json::array()},
                        {"revision", 0}});
  }
  write_file(folder.path() / "state.json",
             json{{"version", 1}, {"accounts", {{"accounts", accounts}, {"tokens", json::array()}}}}.dump());
  account_service::ServiceOptions options;
  options.data_dir = folder.path();
  AccountService service(options);
  ASSERT_TRUE(service.start());
  httplib::Client client("127.0.0.1", service.port());
  client.set_read_timeout(20, 0);
  const auto refused = client.Post("/auth/register", R"({"email":"late@example.test","password":"correct horse"})", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->get_header_value("Retry-After"), "3600");
  EXPECT_EQ(json::parse(refused->body)["code"], "RATE_LIMITED");
}

}  // namespace
}  // namespace tallowen::test
