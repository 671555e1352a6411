// A listener of another user where the account client is sent (a loopback port taken first, a socket path in a
// folder that user could write to): the client looks its owner up before the request's first byte, sends nothing,
// fails with the owner's uid and logs the refusal. A sign-in through the account client meets the same refusal.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "cloud/request.hpp"
#include "platform/http.hpp"
#include "support/cloud_test_env.hpp"
#include "support/log_capture.hpp"
#include "support/other_user.hpp"
#include "support/test_env.hpp"

namespace tallowen::test {
namespace {

using ::testing::HasSubstr;

// A listener run by another user in a child process: it takes every connection and counts the bytes that arrive
// on them, until the test asks for the count.
class ForeignListener {
 public:
  // On 127.0.0.1 (a free port), or at the Unix socket path when one is given.
  explicit ForeignListener(const std::filesystem::path& socket_path = {}) {
    int ready[2];
    int control[2];
    int result[2];
    if (::pipe(ready) != 0 || ::pipe(control) != 0 || ::pipe(result) != 0) return;
    const std::string path = socket_path.string();
    pid_ = start_as(kNobody, [&]() -> int {
      ::close(ready[0]);
      ::close(control[1]);
      ::close(result[0]);
      const int listener = ::socket(path.empty() ? AF_INET : AF_UNIX, SOCK_STREAM, 0);
      uint16_t port = 0;
      if (path.empty()) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
          return 1;
        port = ntohs(address.sin_port);
      } else {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
      }
      if (::listen(listener, 16) != 0 || ::write(ready[1], &port, sizeof port) != sizeof port) return 1;
      uint64_t received = 0;
      while (true) {
        pollfd watched[2] = {{listener, POLLIN, 0}, {control[0], POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) return 1;
        if (watched[1].revents != 0) break;
        const int connection = ::accept(listener, nullptr, nullptr);
        if (connection < 0) continue;
        // What arrives until the client closes, or for two seconds at most.
        char buffer[4096];
        pollfd incoming{connection, POLLIN, 0};
        while (::poll(&incoming, 1, 2000) > 0) {
          const ssize_t got = ::read(connection, buffer, sizeof buffer);
          if (got <= 0) break;
          received += static_cast<uint64_t>(got);
        }
        ::close(connection);
      }
      return ::write(result[1], &received, sizeof received) == sizeof received ? 0 : 1;
    });
    ::close(ready[1]);
    ::close(control[0]);
    ::close(result[1]);
    control_ = control[1];
    result_ = result[0];
    pollfd answer{ready[0], POLLIN, 0};
    if (::poll(&answer, 1, 10'000) == 1 && ::read(ready[0], &port_, sizeof port_) == sizeof port_) listening_ = true;
    ::close(ready[0]);
  }
  ~ForeignListener() {
    if (control_ >= 0) ::close(control_);
    if (result_ >= 0) ::close(result_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      exit_code(pid_);
    }
  }
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  bool listening() const { return listening_; }
  uint16_t port() const { return port_; }

  // The bytes received on every connection so far; the listener ends.
  uint64_t stop_and_count() {
    uint64_t received = UINT64_MAX;
    const char stop = 's';
    if (::write(control_, &stop, 1) == 1) {
      pollfd answer{result_, POLLIN, 0};
      if (::poll(&answer, 1, 10'000) != 1 || ::read(result_, &received, sizeof received) != sizeof received)
        received = UINT64_MAX;
    }
    EXPECT_EQ(exit_code(std::exchange(pid_, -1)), 0);
    return received;
  }

 private:
  pid_t pid_ = -1;
  int control_ = -1;
  int result_ = -1;
  uint16_t port_ = 0;
  bool listening_ = false;
};

// A sign-in as the account client would send it, password and all.
platform::HttpRequest sign_in(const std::string& url) {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = url + "/auth/login";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = R"({"email":"ada@example.test","password":"correct horse battery"})";
  return request;
}

std::unique_ptr<platform::HttpClient> listener_client(platform::HttpClientOptions options = {std::chrono::seconds(10), std::nullopt}) {
  auto made = platform::make_http_client(options);
  if (!made) throw std::runtime_error(made.error());
  return std::move(*made);
}

TEST(ListenerOwner, AnotherUsersLoopbackListenerHearsNothing) {
  ForeignListener squatter;
  ASSERT_TRUE(squatter.listening());
  LogCapture log;
  const std::string url = fmt::format("http://127.0.0.1:{}", squatter.port());
  const auto sender = listener_client();
  const auto reply = sender->send(sign_in(url));
  ASSERT_FALSE(reply) << "status " << reply->status;
  // The refused connection is not kept for a later request of the same client.
  EXPECT_FALSE(sender->send(sign_in(url)));
  log.clear();
  EXPECT_FALSE(sender->send(sign_in(url)));
  EXPECT_EQ(reply.error(), fmt::format("error sending request for url ({}/auth/login): the listener belongs to uid "
                                       "65534, not to this user (uid {})",
                                       url, ::getuid()));
  EXPECT_THAT(log.messages(platform::LogLevel::warn, "tallowen::platform"),
              ::testing::ElementsAre(fmt::format("refused to send a request to {}/auth/login: the listener belongs to "
                                                 "uid 65534, not to this user (uid {})",
                                                 url, ::getuid())));

  // The account client's sign-in meets the same refusal, as a failure to reach the service.
  CloudTestEnv env;
  cloud::use_account_service(url, listener_client());
  const auto signed_in = cloud::cloud_auth_post("/auth/login", "ada@example.test", "correct horse battery", "dev-1");
  ASSERT_FALSE(signed_in);
  EXPECT_EQ(signed_in.error().status, 0);
  EXPECT_THAT(signed_in.error().message, HasSubstr("network error: error sending request for url"));
  EXPECT_THAT(signed_in.error().message, HasSubstr("belongs to uid 65534"));
  EXPECT_EQ(squatter.stop_and_count(), 0u);
}

TEST(ListenerOwner, AnotherUsersSocketHearsNothing) {
  // A folder anyone may write to, as /tmp is where no runtime folder exists.
  TempDir folder;
  const std::filesystem::path open_folder = folder.path() / "open";
  std::filesystem::create_directories(open_folder);
  ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(open_folder.c_str(), 01777), 0);
  const std::filesystem::path socket = open_folder / "service.sock";
  ForeignListener squatter(socket);
  ASSERT_TRUE(squatter.listening());
  LogCapture log;
  platform::HttpClientOptions options{std::chrono::seconds(10), std::nullopt};
  options.unix_socket = socket;
  const auto reply = listener_client(options)->send(sign_in("http://localhost"));
  ASSERT_FALSE(reply) << "status " << reply->status;
  EXPECT_THAT(reply.error(), HasSubstr("the listener belongs to uid 65534, not to this user"));
  EXPECT_THAT(log.messages(platform::LogLevel::warn, "tallowen::platform"),
              ::testing::ElementsAre(HasSubstr(fmt::format("refused to send a request to {}", socket.string()))));
  EXPECT_EQ(squatter.stop_and_count(), 0u);
}

}  // namespace
}  // namespace tallowen::test
