// The local account service of a user without a runtime folder ($XDG_RUNTIME_DIR unset, as in a session that
// logind did not set up): its socket lives in a folder of the user's own under their home, where the application
// looks for it, so another user who takes the name the service once used in /tmp first (a folder of theirs, a link,
// a file, a FIFO) changes nothing: the service starts and its user signs up. Two uids that no account of this
// machine has, the second one's name left in the real /tmp for the test's length.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/app_dirs.hpp"
#include "platform/child.hpp"
#include "support/desktop_session.hpp"
#include "support/other_user.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"
#include "tallowen/config.hpp"

namespace tallowen::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr uid_t kOwner = 60121;
constexpr uid_t kSquatter = 60122;

// One request over the Unix socket, sent as `uid` sends it from the application: only to a listener of that same
// user (the credentials the kernel took when it listened). The reply's bytes; empty when nothing answered.
std::string exchange_as(uid_t uid, const std::filesystem::path& socket, const std::string& request) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket.native().size() >= sizeof address.sun_path) {
    ADD_FAILURE() << socket << " is too long for a socket path";
    return {};
  }
  std::memcpy(address.sun_path, socket.c_str(), socket.native().size() + 1);
  int reply_pipe[2];
  if (::pipe2(reply_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return {};
  }
  // Only async-signal-safe calls in the child.
  const pid_t client = start_as(uid, [&]() -> int {
    ::close(reply_pipe[0]);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 1;
    ucred listener{};
    socklen_t size = sizeof listener;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &listener, &size) != 0 || listener.uid != uid) return 2;
    for (std::size_t sent = 0; sent < request.size();) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return 3;
      sent += static_cast<std::size_t>(n);
    }
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
      if (::write(reply_pipe[1], buffer, static_cast<std::size_t>(n)) != n) return 4;
    }
    return 0;
  });
  ::close(reply_pipe[1]);
  std::string reply;
  char buffer[4096];
  for (ssize_t n; (n = ::read(reply_pipe[0], buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
  ::close(reply_pipe[0]);
  const int code = exit_code(client);
  // 1: nothing listens there yet; anything else is a fault.
  if (code != 0 && code != 1) ADD_FAILURE() << "the client as uid " << uid << " ended with " << code;
  return reply;
}

struct Reply {
  int status = 0;
  json body;
};

Reply call_as(uid_t uid, const std::filesystem::path& socket, const std::string& method, const std::string& path,
              const std::string& token = {}, const json& body = json()) {
  const std::string content = body.is_null() ? std::string() : body.dump();
  const std::string request = fmt::format(
      "{} {} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n{}Content-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      method, path, token.empty() ? "" : fmt::format("Authorization: Bearer {}\r\n", token), content.size(), content);
  const std::string reply = exchange_as(uid, socket, request);
  if (!reply.starts_with("HTTP/1.1 ")) return {};
  const std::size_t body_start = reply.find("\r\n\r\n");
  return {std::atoi(reply.c_str() + 9),
          body_start == std::string::npos ? json() : json::parse(reply.substr(body_start + 4), nullptr, false)};
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? status.st_mode : 0;
}

uid_t owner_of(const std::filesystem::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? status.st_uid : 0;
}

// What the other user leaves at the name the service once used, made as that user.
struct Squat {
  const char* name;
  int (*make)(const char* path, const char* elsewhere);  // in the forked child: system calls only
  mode_t kind;
};

TEST(OwnSocketFolder, AnotherUsersNameInTmpLeavesTheServiceAndItsSignUpAlone) {
  const auto setpriv = find_program("setpriv");
  if (!setpriv) GTEST_SKIP() << "setpriv is not installed (Debian package util-linux)";
  const std::string program = built_program("tallowen-account-service").string();
  const std::filesystem::path old_name = fmt::format("/tmp/{}-{}", config::kAccountServiceFolder, kOwner);
  const std::filesystem::path squatters_folder = fmt::format("/tmp/{}-squatter-{}", config::kAccountServiceFolder, kSquatter);
  const Squat squats[] = {
      {"a private folder", [](const char* path, const char*) { return ::mkdir(path, 0700); }, S_IFDIR},
      {"a folder open to all",
       [](const char* path, const char*) { return ::mkdir(path, 0700) == 0 ? ::chmod(path, 01777) : -1; }, S_IFDIR},
      {"a link to a folder of the other user's",
       [](const char* path, const char* elsewhere) {
         return ::mkdir(elsewhere, 0700) == 0 ? ::symlink(elsewhere, path) : -1;
       },
       S_IFLNK},
      {"a file",
       [](const char* path, const char*) {
         const int fd = ::open(path, O_CREAT | O_EXCL | O_WRONLY, 0644);
         return fd < 0 ? -1 : ::close(fd);
       },
       S_IFREG},
      {"a FIFO", [](const char* path, const char*) { return ::mkfifo(path, 0666); }, S_IFIFO},
  };
  for (const Squat& squat : squats) {
    SCOPED_TRACE(squat.name);
    // Whatever an earlier run left at these names goes first.
    std::filesystem::remove_all(old_name);
    std::filesystem::remove_all(squatters_folder);
    ASSERT_EQ(exit_code(start_as(kSquatter, [&] { return squat.make(old_name.c_str(), squatters_folder.c_str()) == 0 ? 0 : 1; })), 0);
    ASSERT_EQ(owner_of(old_name), kSquatter);

    TempDir homes;
    ASSERT_EQ(::chmod(homes.path().c_str(), 0755), 0);
    const std::filesystem::path home = homes.path() / "owner";
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(::chown(home.c_str(), kOwner, kOwner), 0);

    // Where the application of this user, in the same environment, looks for its service.
    std::filesystem::path socket;
    {
      ScopedEnvironment environment;
      environment.unset("XDG_RUNTIME_DIR");
      environment.set("HOME", home.string());
      socket = platform::account_service_socket();
    }
    ASSERT_EQ(socket, home / ".cache" / config::kAccountServiceFolder / config::kAccountServiceSocket);

    ChildProcess::Options options;
    options.set_env = {{"HOME", home.string()}};
    options.unset_env = {"XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CACHE_HOME", "LISTEN_PID", "LISTEN_FDS"};
    auto service = ChildProcess::spawn(
        {setpriv->string(), fmt::format("--reuid={}", kOwner), fmt::format("--regid={}", kOwner), "--clear-groups",
         "/bin/sh", "-c", fmt::format("exec '{}' >'{}/service.log' 2>&1", program, home.string())},
        options);
    ASSERT_TRUE(service) << service.error();
    bool answered = false;
    for (int attempt = 0; attempt < 1000 && !answered && !(*service)->exit_code(); ++attempt) {
      answered = call_as(kOwner, socket, "GET", "/universities?q=ox").status == 200;
      if (!answered) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(answered) << read_file(home / "service.log");

    // The user signs up: an account, then the code the service keeps for them, which they read in a terminal.
    const std::string email = "owner@example.test";
    const Reply registered =
        call_as(kOwner, socket, "POST", "/auth/register", {}, {{"email", email}, {"password", "correct horse"}});
    ASSERT_EQ(registered.status, 200) << registered.body.dump();
    const std::string token = registered.body.value("token", "");
    auto last_code = platform::run_child(
        {{setpriv->string(), fmt::format("--reuid={}", kOwner), fmt::format("--regid={}", kOwner), "--clear-groups",
          "env", "-u", "XDG_DATA_HOME", fmt::format("HOME={}", home.string()), program, "--last-code"},
         "",
         30s});
    ASSERT_TRUE(last_code) << last_code.error();
    ASSERT_EQ(last_code->exit_code, 0) << last_code->stderr_bytes;
    ASSERT_TRUE(last_code->stdout_bytes.contains(email)) << last_code->stdout_bytes;
    const Reply verified =
        call_as(kOwner, socket, "POST", "/auth/verify-email", token, {{"code", last_code->stdout_bytes.substr(0, 6)}});
    EXPECT_EQ(verified.status, 200) << verified.body.dump();

    // The service's folder and socket are the user's alone; the other user's name is as they left it.
    EXPECT_EQ(mode_of(socket.parent_path()), S_IFDIR | 0700);
    EXPECT_EQ(owner_of(socket.parent_path()), kOwner);
    EXPECT_EQ(mode_of(socket) & 0777, 0600u);
    EXPECT_EQ(mode_of(old_name) & S_IFMT, squat.kind);
    EXPECT_EQ(owner_of(old_name), kSquatter);

    service->reset();
    std::filesystem::remove_all(old_name);
    std::filesystem::remove_all(squatters_folder);
  }
}

}  // namespace
}  // namespace tallowen::test
