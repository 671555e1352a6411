// The service under a hostile local user: clients run in child processes as other users (the tests run as
// root), against the line server and the real serve().
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bin/tallowen-blocker/enforcement_store.hpp"
#include "bin/tallowen-blocker/service.hpp"
#include "blocker_env.hpp"
#include "platform/event.hpp"
#include "platform/pipe.hpp"
#include "records/pipe.hpp"

namespace tallowen::blocker {
namespace {

using tallowen::platform::ConnectionEvent;
using tallowen::platform::ReceivedLine;
using tallowen::test::BlockerEnvironment;

constexpr uint32_t kFloodUid = 2001;
constexpr uint32_t kVictimUid = 2002;

// Everything a child may touch is prepared before the fork: the child makes system calls only, because the
// parent's other threads may hold locks (the allocator's among them) that the child would wait for forever.
struct ChildAddress {
  sockaddr_un address{};
};

ChildAddress address_of(const std::filesystem::path& socket_path) {
  ChildAddress child;
  child.address.sun_family = AF_UNIX;
  const std::string text = socket_path.string();
  std::memcpy(child.address.sun_path, text.c_str(), std::min(text.size() + 1, sizeof child.address.sun_path));
  return child;
}

int64_t monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

int connect_to(const ChildAddress& child) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&child.address), sizeof child.address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool write_all(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// Reads one reply line within five seconds into `reply` (at most its size); its length, or -1.
ssize_t read_reply(int fd, char* reply, std::size_t size) {
  std::size_t length = 0;
  while (length < size) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 5'000) != 1) return -1;
    const ssize_t got = ::recv(fd, reply + length, size - length, 0);
    if (got <= 0) return -1;
    length += static_cast<std::size_t>(got);
    if (reply[length - 1] == '\n') return static_cast<ssize_t>(length);
  }
  return -1;
}

// True when the server closed its end (the end of the stream is waiting).
bool closed_by_server(int fd) {
  pollfd entry{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&entry, 1, 0) != 1) return false;
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// Runs `body` in a child process as `uid`; the child's exit code is its result.
template <class Body>
pid_t start_as(uint32_t uid, Body body) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(100);
  ::_exit(body());
}

int exit_code(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// The temporary system root is made reachable for the other users (the socket itself is 0666).
void open_to_other_users(const std::filesystem::path& root) {
  for (std::filesystem::path folder = root; folder != folder.root_path(); folder = folder.parent_path()) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0) ::chmod(folder.c_str(), (info.st_mode & 07777) | 0711);
  }
}

bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// ---- the line server alone ------------------------------------------------------------------------------------

// Records what the line server reports, answering each line "ok".
class RecordingHandler final : public tallowen::platform::LineServerHandler {
 public:
  void on_line(ReceivedLine line) override {
    static_cast<void>(line.stream->write_all("ok\n"));
    std::lock_guard lock(mutex_);
    lines_.push_back(line.bytes);
  }
  void on_connection(uint32_t uid, ConnectionEvent event) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(uid, event);
  }
  void on_wake() override {}

  std::size_t count(uint32_t uid, ConnectionEvent event) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), std::pair{uid, event}));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<uint32_t, ConnectionEvent>> events_;
  std::vector<std::string> lines_;
};

class LineServer : public ::testing::Test {
 protected:
  void SetUp() override {
    open_to_other_users(env_.root());
    auto listener = tallowen::platform::listen_pipe(env_.socket_path());
    ASSERT_TRUE(listener.has_value()) << listener.error();
    listener_ = std::move(*listener);
  }
  void serve(const tallowen::platform::LineServerLimits& limits) {
    server_ = std::jthread([this, limits] { served_ = listener_->serve_lines(stop_, limits, handler_); });
  }
  void TearDown() override {
    stop_.set();
    if (server_.joinable()) server_.join();
    EXPECT_TRUE(served_.has_value()) << served_.error();
  }

  BlockerEnvironment env_;
  std::unique_ptr<tallowen::platform::PipeListener> listener_;
  tallowen::platform::Event stop_;
  RecordingHandler handler_;
  tallowen::Status served_;
  std::jthread server_;
};

TEST_F(LineServer, AUserHoldsAtMostItsLimitOfConnectionsAndRootIsNotLimited) {
  tallowen::platform::LineServerLimits limits;
  limits.max_connections_per_uid = 4;
  serve(limits);
  const ChildAddress address = address_of(env_.socket_path());

  // Ten connections of one user: four stay open, six are closed at once; then one line on an open one.
  const pid_t user = start_as(kFloodUid, [&] {
    std::array<int, 10> fds{};
    for (int& fd : fds) fd = connect_to(address);
    ::usleep(300'000);
    int closed = 0;
    for (const int fd : fds) closed += fd >= 0 && closed_by_server(fd) ? 1 : 0;
    if (closed != 6 || closed_by_server(fds[0])) return 1;
    char reply[8];
    if (!write_all(fds[0], "hello\n", 6) || read_reply(fds[0], reply, sizeof reply) != 3) return 2;
    return 0;
  });
  EXPECT_EQ(exit_code(user), 0);
  EXPECT_EQ(handler_.count(kFloodUid, ConnectionEvent::accepted), 4u);
  EXPECT_EQ(handler_.count(kFloodUid, ConnectionEvent::refused), 6u);

  // Root, here the test itself, is never limited.
  std::vector<int> fds;
  for (int i = 0; i < 10; ++i) fds.push_back(connect_to(address));
  EXPECT_TRUE(eventually([&] { return handler_.count(0, ConnectionEvent::accepted) == 10; }));
  EXPECT_EQ(handler_.count(0, ConnectionEvent::refused), 0u);
  for (const int fd : fds) ::close(fd);
  EXPECT_THAT(handler_.lines(), ::testing::ElementsAre("hello"));
}

TEST_F(LineServer, SilentAndTricklingClientsAreClosedOnTime) {
  tallowen::platform::LineServerLimits limits;
  limits.idle_limit = std::chrono::milliseconds(300);
  limits.line_limit = std::chrono::milliseconds(600);
  serve(limits);
  const ChildAddress address = address_of(env_.socket_path());

  // A silent client is closed after the idle limit; a client sending a byte every 100 ms is closed once the
  // line limit has passed since its first byte, the bytes in between notwithstanding.
  const int64_t start = monotonic_ns();
  const int silent = connect_to(address);
  const int trickle = connect_to(address);
  ASSERT_GE(silent, 0);
  ASSERT_GE(trickle, 0);
  int64_t silent_closed = 0;
  int64_t trickle_closed = 0;
  while (monotonic_ns() - start < 3'000'000'000 && (silent_closed == 0 || trickle_closed == 0)) {
    if (trickle_closed == 0 && !write_all(trickle, "x", 1)) trickle_closed = monotonic_ns() - start;
    if (silent_closed == 0 && closed_by_server(silent)) silent_closed = monotonic_ns() - start;
    if (trickle_closed == 0 && closed_by_server(trickle)) trickle_closed = monotonic_ns() - start;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::close(silent);
  ::close(trickle);
  EXPECT_GE(silent_closed, 300'000'000);
  EXPECT_GE(trickle_closed, 600'000'000);
  EXPECT_NE(silent_closed, 0);
  EXPECT_NE(trickle_closed, 0);
  EXPECT_EQ(handler_.count(0, ConnectionEvent::timed_out), 2u);
  EXPECT_TRUE(handler_.lines().empty());
}

// ---- the service ----------------------------------------------------------------------------------------------

// One user floods the pipe (1,000 connections: 32 held, half of them silent and half sending a byte a
// second, the rest refused) while another sends 100 Pings and a SetApps: every Ping is answered and the order
// takes effect. The latencies are printed for the benchmark figures.
TEST(HostileClients, OneUsersFloodNeverDelaysAnotherUsersRequests) {
  BlockerEnvironment env;
  open_to_other_users(env.root());
  tallowen::platform::Event stop;
  blocker::ServeOptions options;
  options.socket_path = env.socket_path();
  tallowen::Status served;
  std::jthread serving([&] { served = blocker::serve(stop, options); });
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(env.socket_path()); }));

  const ChildAddress address = address_of(env.socket_path());
  constexpr int kFloodConnections = 1'000;
  constexpr int kHeld = 32;
  constexpr int kPings = 100;
  int connected[2] = {-1, -1};
  int results[2] = {-1, -1};
  ASSERT_EQ(::pipe2(connected, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(results, O_CLOEXEC), 0);
  std::vector<int> flood_fds(kFloodConnections, -1);
  std::vector<int64_t> latencies(kPings, 0);
  const uint64_t until = tallowen::platform::clock().now_ms() + 600'000;
  const std::string set_apps =
      fmt::format(R"({{"SetApps":{{"entries":[{{"executables":["hostile-victim-app"],"sites":["victim.example"],)"
                  R"("until_ms":{},"id":0}}]}}}})",
                  until) +
      "\n";

  const pid_t flood = start_as(kFloodUid, [&] {
    for (int& fd : flood_fds) fd = connect_to(address);
    ::usleep(500'000);
    int refused = 0;
    for (int i = kHeld; i < kFloodConnections; ++i) refused += flood_fds[i] >= 0 && closed_by_server(flood_fds[i]);
    const char ready = 1;
    static_cast<void>(::write(connected[1], &ready, 1));
    // Half of the held connections send one byte a second while the other user works.
    for (int second = 0; second < 4; ++second) {
      for (int i = 0; i < kHeld / 2; ++i) static_cast<void>(write_all(flood_fds[i], " ", 1));
      ::sleep(1);
    }
    int still_open = 0;
    for (int i = 0; i < kHeld; ++i) still_open += !closed_by_server(flood_fds[i]);
    return refused == kFloodConnections - kHeld && still_open == kHeld ? 0 : 1;
  });

  char ready = 0;
  ASSERT_EQ(::read(connected[0], &ready, 1), 1);
  const pid_t victim = start_as(kVictimUid, [&] {
    int answered = 0;
    char reply[64];
    for (int i = 0; i < kPings; ++i) {
      const int64_t start = monotonic_ns();
      const int fd = connect_to(address);
      if (fd >= 0 && write_all(fd, "\"Ping\"\n", 7) && read_reply(fd, reply, sizeof reply) == 5 &&
          std::memcmp(reply, "\"Ok\"\n", 5) == 0) {
        ++answered;
      }
      latencies[static_cast<std::size_t>(i)] = monotonic_ns() - start;
      ::close(fd);
    }
    const int fd = connect_to(address);
    const bool ordered = fd >= 0 && write_all(fd, set_apps.data(), set_apps.size()) &&
                         read_reply(fd, reply, sizeof reply) == 5 && std::memcmp(reply, "\"Ok\"\n", 5) == 0;
    static_cast<void>(::write(results[1], latencies.data(), latencies.size() * sizeof latencies[0]));
    return answered == kPings && ordered ? 0 : 1;
  });

  EXPECT_EQ(exit_code(victim), 0) << "a Ping or the SetApps of the other user went unanswered";
  std::vector<int64_t> measured(kPings, 0);
  EXPECT_EQ(::read(results[0], measured.data(), measured.size() * sizeof measured[0]),
            static_cast<ssize_t>(measured.size() * sizeof measured[0]));
  EXPECT_EQ(exit_code(flood), 0) << "the flooding user held more or fewer than 32 connections";
  for (const int fd : {connected[0], connected[1], results[0], results[1]}) ::close(fd);

  // The order is in force: stored with its sender, and its site in the hosts block.
  ASSERT_TRUE(eventually([&] {
    return tallowen::test::read_file(env.root() / "etc" / "hosts").find("0.0.0.0 victim.example\n") !=
           std::string::npos;
  }));
  const auto stored = blocker::load_enforcement().entries;
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.front().uid, kVictimUid);

  std::sort(measured.begin(), measured.end());
  std::printf("ping latency under a flood of another user: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
              static_cast<double>(measured[kPings / 2]) / 1e6, static_cast<double>(measured[kPings * 99 / 100]) / 1e6,
              static_cast<double>(measured.back()) / 1e6);
  stop.set();
  serving.join();
  EXPECT_TRUE(served.has_value());
}

TEST(ServiceFiles, AnotherUserCannotOpenTheLockFile) {
  BlockerEnvironment env;
  open_to_other_users(env.root());
  const std::filesystem::path lock = env.socket_path().parent_path() / "blocker.lock";
  // A lock file an older version left readable by everyone is replaced.
  std::filesystem::create_directories(lock.parent_path());
  tallowen::test::write_file(lock, "");
  std::filesystem::permissions(lock, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                         std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  auto listener = tallowen::platform::listen_pipe(env.socket_path());
  ASSERT_TRUE(listener.has_value()) << listener.error();
  struct stat info {};
  ASSERT_EQ(::stat(lock.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_uid, 0u);

  const std::string path = lock.string();
  const pid_t other = start_as(65534, [&] {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) return 1;
    return errno == EACCES ? 0 : 2;
  });
  EXPECT_EQ(exit_code(other), 0) << "another user opened the lock file";
}

}  // namespace
}  // namespace tallowen::blocker
