// The service under a hostile local user: clients run in child processes as other users (the tests run as
// root), against the line server and the real serve().
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <variant>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "bin/tallowen-blocker/enforcement_store.hpp"
#include "bin/tallowen-blocker/pipe_server.hpp"
#include "bin/tallowen-blocker/service.hpp"
#include "bin/tallowen-blocker/service_log.hpp"
#include "bin/tallowen-blocker/update_install.hpp"
#include "blocker_env.hpp"
#include "platform/clock.hpp"
#include "platform/event.hpp"
#include "platform/pipe.hpp"
#include "platform/update_files.hpp"
#include "records/pipe.hpp"
#include "session/ipc.hpp"
#include "session/session.hpp"
#include "session/order_push.hpp"
#include "support/dummy_process.hpp"
#include "support/eventually.hpp"
#include "support/near_limit_requests.hpp"
#include "support/order_budget.hpp"
#include "support/other_user.hpp"
#include "support/scoped_env.hpp"
#include "support/update_signer.hpp"

namespace tallowen::blocker {
namespace {

using tallowen::platform::ConnectionEvent;
using tallowen::platform::ReceivedLine;
using tallowen::test::BlockerEnvironment;
using tallowen::test::eventually;
using tallowen::test::exit_code;
using tallowen::test::start_as;

constexpr uint32_t kFloodUid = 2001;
constexpr uint32_t kVictimUid = 2002;
constexpr uint32_t kSecondFloodUid = 2003;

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

// The temporary system root is made reachable for the other users (the socket itself is 0666).
void open_to_other_users(const std::filesystem::path& root) {
  for (std::filesystem::path folder = root; folder != folder.root_path(); folder = folder.parent_path()) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0) ::chmod(folder.c_str(), (info.st_mode & 07777) | 0711);
  }
}

// ---- the line server alone ------------------------------------------------------------------------------------

// Records what the line server reports, answering each line "ok" at once, or once released while it holds them.
class RecordingHandler final : public tallowen::platform::LineServerHandler {
 public:
  void on_line(ReceivedLine line) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(line.bytes);
    if (holding_) {
      held_.push_back(std::move(line));
      return;
    }
    static_cast<void>(line.stream->write_all("ok\n"));
  }
  void hold_lines() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  // Answers the held lines and closes their connections.
  void release_held() {
    std::vector<ReceivedLine> released;
    {
      std::lock_guard lock(mutex_);
      released.swap(held_);
    }
    for (ReceivedLine& line : released) static_cast<void>(line.stream->write_all("ok\n"));
  }
  void on_connection(uint32_t uid, ConnectionEvent event) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(uid, event);
  }
  std::optional<std::chrono::milliseconds> on_wake() override {
    ++wakes_;
    return std::nullopt;
  }
  // How often the server woke.
  uint64_t wakes() const { return wakes_.load(); }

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
  bool holding_ = false;
  std::vector<ReceivedLine> held_;
  std::atomic<uint64_t> wakes_{0};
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
  // Serves with a limit of 10,000 bytes of lines in flight per user, every line held unanswered until released.
  void serve_holding_lines() {
    tallowen::platform::LineServerLimits limits;
    limits.max_pending_bytes_per_uid = 10'000;
    handler_.hold_lines();
    serve(limits);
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

// Once a user's lines in flight (read, handed out and not yet answered) reach its byte limit, its next
// connection is not read until enough are answered, while another user's line is read at once.
TEST_F(LineServer, AUserWhoseLinesInFlightReachItsByteLimitIsReadOnlyOnceTheyAreAnswered) {
  serve_holding_lines();
  const ChildAddress address = address_of(env_.socket_path());
  // Each line arrives whole in one read: the first two are read (12,000 bytes), the third finds the limit reached.
  const std::string line = std::string(6'000, 'a') + "\n";
  const pid_t user = start_as(kFloodUid, [&] {
    std::array<int, 3> fds{};
    for (int& fd : fds) {
      fd = connect_to(address);
      if (fd < 0 || !write_all(fd, line.data(), line.size())) return 1;
    }
    char reply[8];
    for (const int fd : fds) {
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 30'000) != 1 || ::recv(fd, reply, sizeof reply, 0) != 3) return 2;
    }
    return 0;
  });
  const auto lines_of_user = [&] {
    const std::vector<std::string> lines = handler_.lines();
    return std::count(lines.begin(), lines.end(), line.substr(0, line.size() - 1));
  };
  ASSERT_TRUE(eventually([&] { return lines_of_user() == 2; }));
  // Another user is read meanwhile; the first user's third line still waits.
  const pid_t other = start_as(kVictimUid, [&] {
    const int fd = connect_to(address);
    char reply[8];
    return fd >= 0 && write_all(fd, "other\n", 6) && read_reply(fd, reply, sizeof reply) == 3 ? 0 : 1;
  });
  ASSERT_TRUE(eventually([&] {
    const std::vector<std::string> lines = handler_.lines();
    return std::find(lines.begin(), lines.end(), "other") != lines.end();
  }));
  EXPECT_EQ(lines_of_user(), 2);
  handler_.release_held();
  EXPECT_EQ(exit_code(other), 0);
  ASSERT_TRUE(eventually([&] { return lines_of_user() == 3; }));
  handler_.release_held();
  EXPECT_EQ(exit_code(user), 0);
}

// A client held back while its user's lines fill the byte limit that hangs up costs the server nothing: it does
// not wake for it until the user may be read again, and then reads the line it sent before hanging up.
TEST_F(LineServer, AHeldClientThatHangsUpNeverWakesTheServerUntilItsUserMayBeReadAgain) {
  serve_holding_lines();
  const ChildAddress address = address_of(env_.socket_path());
  const std::string line = std::string(6'000, 'a') + "\n";
  int go[2] = {-1, -1};
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  const pid_t user = start_as(kFloodUid, [&] {
    ::close(go[1]);
    std::array<int, 2> fds{};
    for (int& fd : fds) {
      fd = connect_to(address);
      if (fd < 0 || !write_all(fd, line.data(), line.size())) return 1;
    }
    // Once both lines are read, a third line is sent and its connection closed at once.
    char byte = 0;
    if (::read(go[0], &byte, 1) != 1) return 2;
    const int last = connect_to(address);
    if (last < 0 || !write_all(last, "last\n", 5)) return 3;
    ::close(last);
    return 0;
  });
  ::close(go[0]);
  const auto lines_of_user = [&] {
    const std::vector<std::string> lines = handler_.lines();
    return std::count(lines.begin(), lines.end(), line.substr(0, line.size() - 1));
  };
  ASSERT_TRUE(eventually([&] { return lines_of_user() == 2; }));
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ::close(go[1]);
  EXPECT_EQ(exit_code(user), 0);
  // The server took the third connection and held it back; from then on it sleeps, the hang-up notwithstanding.
  ASSERT_TRUE(eventually([&] { return handler_.count(kFloodUid, ConnectionEvent::accepted) == 3; }));
  const uint64_t wakes = handler_.wakes();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(handler_.wakes() - wakes, 10u);
  const std::vector<std::string> before = handler_.lines();
  EXPECT_EQ(std::count(before.begin(), before.end(), "last"), 0);
  handler_.release_held();
  ASSERT_TRUE(eventually([&] {
    const std::vector<std::string> lines = handler_.lines();
    return std::find(lines.begin(), lines.end(), "last") != lines.end();
  }));
}

// Lines of one user that arrive in pieces, together over its byte limit, are read to their ends one after
// another: a line begun never waits for the user's other lines (all of them half read, none could end).
TEST_F(LineServer, AUsersLinesInPiecesOverItsByteLimitAreEachReadToTheirEnd) {
  tallowen::platform::LineServerLimits limits;
  limits.max_pending_bytes_per_uid = 10'000;
  serve(limits);
  const ChildAddress address = address_of(env_.socket_path());
  const std::string half(3'000, 'a');
  constexpr int kLines = 6;
  const pid_t user = start_as(kFloodUid, [&] {
    std::array<int, kLines> fds{};
    for (int& fd : fds) {
      fd = connect_to(address);
      if (fd < 0 || !write_all(fd, half.data(), half.size())) return 1;
    }
    ::usleep(200'000);  // the server reads what it takes of the first halves
    for (const int fd : fds) {
      if (!write_all(fd, half.data(), half.size()) || !write_all(fd, "\n", 1)) return 2;
    }
    char reply[8];
    for (const int fd : fds) {
      if (read_reply(fd, reply, sizeof reply) != 3) return 3;
    }
    return 0;
  });
  EXPECT_EQ(exit_code(user), 0) << "a line was not answered (3) or not taken (1, 2)";
  EXPECT_THAT(handler_.lines(), ::testing::Each(half + half));
  EXPECT_EQ(handler_.lines().size(), static_cast<std::size_t>(kLines));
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
    // The service closes each connection past the limit as it accepts it: a busy machine takes a while for all.
    const auto refused_so_far = [&] {
      int refused = 0;
      for (int i = kHeld; i < kFloodConnections; ++i) refused += flood_fds[i] >= 0 && closed_by_server(flood_fds[i]);
      return refused;
    };
    int refused = refused_so_far();
    for (int waited = 0; waited < 200 && refused != kFloodConnections - kHeld; ++waited) {
      ::usleep(10'000);
      refused = refused_so_far();
    }
    const char ready = 1;
    static_cast<void>(::write(connected[1], &ready, 1));
    // Half of the held connections send one byte a second while the other user works.
    for (int second = 0; second < 4; ++second) {
      for (int i = 0; i < kHeld / 2; ++i) static_cast<void>(write_all(flood_fds[i], " ", 1));
      ::sleep(1);
    }
    int still_open = 0;
    for (int i = 0; i < kHeld; ++i) still_open += !closed_by_server(flood_fds[i]);
    if (refused != kFloodConnections - kHeld) return 1;
    return still_open == kHeld ? 0 : 2;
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
  EXPECT_EQ(exit_code(flood), 0) << "the flooding user held more (1) or fewer (2) than 32 connections";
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

// ---- budgets, sites, storms, kills, hits and locks ------------------------------------------------------------

// The service served from this process (its clock is the test's) in a temporary root other users can reach.
class ServedService {
 public:
  explicit ServedService(BlockerEnvironment& env) : env_(env) {
    open_to_other_users(env.root());
    options_.socket_path = env.socket_path();
    serving_ = std::jthread([this] { served_ = blocker::serve(stop_, options_); });
  }
  ~ServedService() {
    stop_.set();
    serving_.join();
    EXPECT_TRUE(served_.has_value()) << served_.error();
  }
  ServedService(const ServedService&) = delete;
  ServedService& operator=(const ServedService&) = delete;

  bool listening() const { return eventually([&] { return std::filesystem::exists(env_.socket_path()); }); }

 private:
  BlockerEnvironment& env_;
  tallowen::platform::Event stop_;
  blocker::ServeOptions options_;
  tallowen::Status served_;
  std::jthread serving_;
};

// One request line and its reply, in a child (system calls only); the reply's length, or -1.
ssize_t exchange_line(const ChildAddress& address, const std::string& line, char* reply, std::size_t size) {
  const int fd = connect_to(address);
  if (fd < 0) return -1;
  const ssize_t length = write_all(fd, line.data(), line.size()) ? read_reply(fd, reply, size) : -1;
  ::close(fd);
  return length;
}

bool reply_is(const char* reply, ssize_t length, std::string_view expected) {
  return length >= 0 && std::string_view(reply, static_cast<std::size_t>(length)) == expected;
}

bool reply_starts(const char* reply, ssize_t length, std::string_view prefix) {
  return length >= 0 && std::string_view(reply, static_cast<std::size_t>(length)).starts_with(prefix);
}

std::string set_apps_line(const std::vector<tallowen::records::AppEnforceEntry>& orders) {
  return tallowen::records::serialize_request(tallowen::records::request::SetApps{orders}) + "\n";
}

std::string take_hits_line(uint64_t id) {
  return tallowen::records::serialize_request(tallowen::records::request::TakeBlockedStarts{{id}}) + "\n";
}

// A copy of /bin/sleep under a unique name in a folder every user can run it from.
std::filesystem::path program_copy(const BlockerEnvironment& env, const std::string& name) {
  const std::filesystem::path folder = env.root() / "programs";
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
  const std::filesystem::path program = folder / name;
  std::filesystem::copy_file("/bin/sleep", program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                            std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                            std::filesystem::perms::others_exec);
  return program;
}

// Starts the program as `uid` and waits up to five seconds for it to end: the nanoseconds from its start to its
// end, or -1 when it still ran (it is then ended here).
int64_t run_until_ended(uint32_t uid, const std::filesystem::path& program) {
  const std::string path = program.string();
  char seconds[] = "30";
  char* argv[] = {const_cast<char*>(path.c_str()), seconds, nullptr};
  const int64_t start = monotonic_ns();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
      ::_exit(100);
    }
    ::execv(path.c_str(), argv);
    ::_exit(101);
  }
  int status = 0;
  while (monotonic_ns() - start < 5'000'000'000) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFSIGNALED(status) ? monotonic_ns() - start : -1;
    ::usleep(200);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

// The resident memory of this process (the service runs in it), in KiB.
long resident_kib() {
  std::istringstream status(tallowen::test::read_file("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

double ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

// One user keeps its byte budget full (two full sets of orders sent in turn, each accepted and written, and one
// name more, refused) while another user orders and runs a blocked program: the other user's SetApps and kills
// are answered and done; their times and the service's memory are printed.
TEST(HostileClients, AFullByteBudgetNeverHoldsUpAnotherUsersOrdersOrKills) {
  BlockerEnvironment env;
  ServedService service(env);
  ASSERT_TRUE(service.listening());
  const ChildAddress address = address_of(env.socket_path());
  const long rss_empty = resident_kib();
  const uint64_t until = tallowen::platform::clock().now_ms() + 3'600'000;
  const std::string full[2] = {set_apps_line(tallowen::test::budget_orders(kFloodUid, 'a', until)),
                               set_apps_line(tallowen::test::budget_orders(kFloodUid, 'b', until))};
  const std::string over = set_apps_line(tallowen::test::budget_orders(kFloodUid, 'c', until, 1));
  const std::string name = fmt::format("victim-app-{}", ::getpid());
  const std::filesystem::path program = program_copy(env, name);
  std::string victim[2];
  for (int i = 0; i < 2; ++i) {
    victim[i] = set_apps_line({{{name, fmt::format("other-{}", i)}, {}, 0, until, 77, false}});
  }
  constexpr int kOrders = 20;
  int stop_flood[2] = {-1, -1};
  int results[2] = {-1, -1};
  ASSERT_EQ(::pipe2(stop_flood, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(results, O_CLOEXEC), 0);
  std::array<int64_t, kOrders> latencies{};

  // The budget is full before the other user starts.
  char first_reply[64];
  const pid_t filler = start_as(kFloodUid, [&] {
    return reply_is(first_reply, exchange_line(address, full[0], first_reply, sizeof first_reply), "\"Ok\"\n") ? 0 : 1;
  });
  ASSERT_EQ(exit_code(filler), 0);
  const long rss_full = resident_kib();

  const pid_t flood = start_as(kFloodUid, [&] {
    ::close(stop_flood[1]);
    char reply[256];
    for (int round = 0;; ++round) {
      pollfd stop{stop_flood[0], POLLIN, 0};
      if (::poll(&stop, 1, 0) == 1) return 0;
      if (!reply_is(reply, exchange_line(address, full[round % 2], reply, sizeof reply), "\"Ok\"\n")) return 1;
      if (!reply_starts(reply, exchange_line(address, over, reply, sizeof reply),
                        "{\"Err\":\"orders refused: more than 262144 bytes of orders of one user\"}")) {
        return 2;
      }
    }
  });
  ::close(stop_flood[0]);

  const pid_t other = start_as(kVictimUid, [&] {
    char reply[64];
    for (int i = 0; i < kOrders; ++i) {
      const int64_t start = monotonic_ns();
      if (!reply_is(reply, exchange_line(address, victim[i % 2], reply, sizeof reply), "\"Ok\"\n")) return 1;
      latencies[static_cast<std::size_t>(i)] = monotonic_ns() - start;
    }
    static_cast<void>(::write(results[1], latencies.data(), sizeof latencies));
    return 0;
  });
  EXPECT_EQ(exit_code(other), 0) << "a SetApps of the other user was not answered Ok";
  std::array<int64_t, kOrders> measured{};
  EXPECT_EQ(::read(results[0], measured.data(), sizeof measured), static_cast<ssize_t>(sizeof measured));

  // The other user's blocked program, started again and again while the flood goes on, is ended each time.
  std::vector<int64_t> kills;
  for (int run = 0; run < 10; ++run) {
    const int64_t lived = run_until_ended(kVictimUid, program);
    EXPECT_GE(lived, 0) << "the blocked program ran on (run " << run << ")";
    if (lived >= 0) kills.push_back(lived);
  }
  const long rss_during = resident_kib();
  ::close(stop_flood[1]);
  EXPECT_EQ(exit_code(flood), 0) << "a full set was refused, or one name over the budget was accepted";
  for (const int fd : {results[0], results[1]}) ::close(fd);

  std::sort(measured.begin(), measured.end());
  std::sort(kills.begin(), kills.end());
  std::printf("another user's SetApps while one user's byte budget is full: p50 %.2f ms, max %.2f ms\n",
              ms(measured[kOrders / 2]), ms(measured.back()));
  if (!kills.empty()) {
    std::printf("a blocked program of that user, from its start to its end: p50 %.2f ms, max %.2f ms\n",
                ms(kills[kills.size() / 2]), ms(kills.back()));
  }
  std::printf("service RSS: %ld KiB before, %ld KiB with one full budget, %ld KiB under the flood\n", rss_empty,
              rss_full, rss_during);
}

// Two users send requests of just under 1 MiB of the smallest values of each kind, four at a time each, while a
// third user pings and orders: each large request is refused as a bad request naming the parse budget, the third
// user is answered, and the service goes on serving. The service's memory is printed.
TEST(HostileClients, RequestsOfTheSmallestValuesAreRefusedWhileAnotherUserIsServed) {
  BlockerEnvironment env;
  ServedService service(env);
  ASSERT_TRUE(service.listening());
  const ChildAddress address = address_of(env.socket_path());
  const long rss_before = resident_kib();
  const std::vector<tallowen::test::NearLimitRequest> requests = tallowen::test::smallest_values_requests();
  const std::string refusal = fmt::format(
      "{{\"Err\":\"bad request: too many values: more than {} bytes once read at line 1 column ", kParseBudgetBytes);
  const std::string order = set_apps_line(
      {{{"victim-app"}, {}, 0, tallowen::platform::clock().now_ms() + 600'000, 1, false}});
  std::vector<pid_t> senders;
  for (const uint32_t uid : {kFloodUid, kSecondFloodUid}) {
    for (int client = 0; client < 4; ++client) {
      senders.push_back(start_as(uid, [&] {
        char reply[256];
        for (std::size_t kind = 0; kind < requests.size(); ++kind) {
          if (!reply_starts(reply, exchange_line(address, requests[kind].line, reply, sizeof reply), refusal)) {
            return static_cast<int>(kind) + 1;
          }
        }
        return 0;
      }));
    }
  }
  const pid_t victim = start_as(kVictimUid, [&] {
    char reply[64];
    for (int i = 0; i < 20; ++i) {
      if (!reply_is(reply, exchange_line(address, "\"Ping\"\n", reply, sizeof reply), "\"Ok\"\n")) return 1;
    }
    return reply_is(reply, exchange_line(address, order, reply, sizeof reply), "\"Ok\"\n") ? 0 : 2;
  });
  EXPECT_EQ(exit_code(victim), 0) << "the third user's Pings (1) or SetApps (2) went unanswered";
  for (const pid_t sender : senders) {
    const int code = exit_code(sender);
    EXPECT_EQ(code, 0) << "a request of " << (code > 0 && code <= 3 ? requests[code - 1].kind : "no kind")
                       << " was not refused for its values";
  }
  const long rss_after = resident_kib();
  const pid_t later = start_as(kVictimUid, [&] {
    char reply[64];
    return reply_is(reply, exchange_line(address, "\"Ping\"\n", reply, sizeof reply), "\"Ok\"\n") ? 0 : 1;
  });
  EXPECT_EQ(exit_code(later), 0);
  ASSERT_EQ(blocker::load_enforcement().entries.size(), 1u);
  std::printf("service RSS (with the tests'): %ld KiB before, %ld KiB after 24 refused requests of 1 MiB\n",
              rss_before, rss_after);
}

// Four processes of each of two users connect and close as fast as they can while a third user pings through
// the application's own client: no Ping fails.
TEST(HostileClients, AConnectStormOfTwoUsersFailsNoPingOfAnother) {
  BlockerEnvironment env;
  constexpr int kPings = 150;
  int go[2] = {-1, -1};
  int results[2] = {-1, -1};
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(results, O_CLOEXEC), 0);
  // Forked before the service starts its threads: this child may use the application's client code.
  const pid_t pinger = start_as(kVictimUid, [&] {
    ::close(go[1]);
    char byte = 0;
    if (::read(go[0], &byte, 1) != 1) return 3;
    std::array<int64_t, kPings + 1> report{};  // failures, then each Ping's time
    for (int i = 0; i < kPings; ++i) {
      const int64_t start = monotonic_ns();
      const auto reply = tallowen::session::blocker_request_at(env.socket_path(), tallowen::records::request::Ping{},
                                                               tallowen::session::kExchangeLimit);
      if (!std::holds_alternative<tallowen::session::reply::Ok>(reply)) ++report[0];
      report[static_cast<std::size_t>(i) + 1] = monotonic_ns() - start;
    }
    static_cast<void>(::write(results[1], report.data(), sizeof report));
    return 0;
  });
  ::close(go[0]);

  ServedService service(env);
  ASSERT_TRUE(service.listening());
  const ChildAddress address = address_of(env.socket_path());
  int stop_storm[2] = {-1, -1};
  int counts[2] = {-1, -1};
  ASSERT_EQ(::pipe2(stop_storm, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(counts, O_CLOEXEC), 0);
  std::vector<pid_t> storm;
  for (int process = 0; process < 8; ++process) {
    storm.push_back(start_as(process % 2 == 0 ? kFloodUid : kSecondFloodUid, [&] {
      ::close(stop_storm[1]);
      int64_t connections = 0;
      while (true) {
        pollfd stop{stop_storm[0], POLLIN, 0};
        if (::poll(&stop, 1, 0) == 1) break;
        const int fd = connect_to(address);
        if (fd >= 0) ++connections;
        ::close(fd);
      }
      static_cast<void>(::write(counts[1], &connections, sizeof connections));
      return 0;
    }));
  }
  ::close(stop_storm[0]);
  ::usleep(200'000);  // the storm is under way
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ::close(go[1]);
  EXPECT_EQ(exit_code(pinger), 0);
  std::array<int64_t, kPings + 1> report{};
  EXPECT_EQ(::read(results[0], report.data(), sizeof report), static_cast<ssize_t>(sizeof report));
  ::close(stop_storm[1]);
  int64_t storm_connections = 0;
  for (const pid_t process : storm) {
    EXPECT_EQ(exit_code(process), 0);
    int64_t connections = 0;
    if (::read(counts[0], &connections, sizeof connections) == sizeof connections) storm_connections += connections;
  }
  for (const int fd : {results[0], results[1], counts[0], counts[1]}) ::close(fd);

  EXPECT_EQ(report[0], 0) << "Pings of the other user failed during the storm";
  std::sort(report.begin() + 1, report.end());
  std::printf("Pings during a storm of %lld connections of two other users: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
              static_cast<long long>(storm_connections), ms(report[kPings / 2]), ms(report[kPings * 99 / 100]),
              ms(report[kPings]));
}

// With logind naming the person at this computer, only that user (and root) blocks sites; any user blocks
// programs, those of a request whose sites are refused too.
TEST(HostileClients, OnlyThePersonAtThisComputerBlocksSites) {
  BlockerEnvironment env;
  tallowen::test::write_file(env.root() / "run" / "systemd" / "seats" / "seat0",
                             fmt::format("IS_SEAT0=1\nACTIVE=c2\nACTIVE_UID={}\n", kVictimUid));
  ServedService service(env);
  ASSERT_TRUE(service.listening());
  const ChildAddress address = address_of(env.socket_path());
  const uint64_t until = tallowen::platform::clock().now_ms() + 3'600'000;
  const std::string name = fmt::format("away-app-{}", ::getpid());
  const std::filesystem::path program = program_copy(env, name);
  const std::string site = set_apps_line({{{name}, {"debian.org"}, 0, until, 1, true}});
  const std::string seat_site = set_apps_line({{{}, {"victim.example"}, 0, until, 3, false}});
  const pid_t other = start_as(kFloodUid, [&] {
    char reply[256];
    return reply_is(reply, exchange_line(address, site, reply, sizeof reply),
                    "{\"Err\":\"sites refused: site blocks are for the person at this computer; the programs of "
                    "these orders are blocked\"}\n")
               ? 0
               : 1;
  });
  EXPECT_EQ(exit_code(other), 0);
  EXPECT_GE(run_until_ended(kFloodUid, program), 0) << "the program of the request whose site was refused ran on";
  const pid_t seated = start_as(kVictimUid, [&] {
    char reply[64];
    return reply_is(reply, exchange_line(address, seat_site, reply, sizeof reply), "\"Ok\"\n") ? 0 : 1;
  });
  EXPECT_EQ(exit_code(seated), 0);
  ASSERT_TRUE(eventually([&] {
    return tallowen::test::read_file(env.root() / "etc" / "hosts").find("0.0.0.0 victim.example\n") !=
           std::string::npos;
  }));
  EXPECT_EQ(tallowen::test::read_file(env.root() / "etc" / "hosts").find("debian.org"), std::string::npos);
}

// A user who names another user's session id, even in an order of its own, takes none of that user's hits.
TEST(HostileClients, HitsOfAnotherUserAreNeverReturned) {
  BlockerEnvironment env;
  ServedService service(env);
  ASSERT_TRUE(service.listening());
  const ChildAddress address = address_of(env.socket_path());
  const uint64_t until = tallowen::platform::clock().now_ms() + 3'600'000;
  constexpr uint64_t kSession = 1'790'000'000'123;
  const std::string name = fmt::format("hit-app-{}", ::getpid());
  const std::filesystem::path program = program_copy(env, name);
  const std::string victim_order = set_apps_line({{{name}, {}, 0, until, kSession, false}});
  const std::string same_id = set_apps_line({{{"attackers-own"}, {}, 0, until, kSession, false}});
  const std::string take = take_hits_line(kSession);
  const pid_t ordered = start_as(kVictimUid, [&] {
    char reply[64];
    return reply_is(reply, exchange_line(address, victim_order, reply, sizeof reply), "\"Ok\"\n") ? 0 : 1;
  });
  ASSERT_EQ(exit_code(ordered), 0);
  ASSERT_GE(run_until_ended(kVictimUid, program), 0);
  // The hit is there for its owner, later: the other user asks first, with an order of that id of its own.
  const pid_t thief = start_as(kFloodUid, [&] {
    char reply[256];
    if (!reply_is(reply, exchange_line(address, same_id, reply, sizeof reply), "\"Ok\"\n")) return 1;
    for (int attempt = 0; attempt < 20; ++attempt) {
      const ssize_t length = exchange_line(address, take, reply, sizeof reply);
      if (!reply_is(reply, length, "{\"EnforcementHits\":{\"hits\":[]}}\n")) return 2;
    }
    return 0;
  });
  EXPECT_EQ(exit_code(thief), 0) << "the other user's hits were returned";
  const pid_t owner = start_as(kVictimUid, [&] {
    char reply[256];
    return reply_starts(reply, exchange_line(address, take, reply, sizeof reply),
                        "{\"EnforcementHits\":{\"hits\":[{\"sessionId\":1790000000123,")
               ? 0
               : 1;
  });
  EXPECT_EQ(exit_code(owner), 0) << "the owner did not get its hit";
}

// Orders kept by an older version, whose file names no senders, are root's after an upgrade: a user's SetApps
// naming their session id renews nothing of them and takes none of them over.
TEST(HostileClients, OrdersFromAFileWithoutSendersAreNoUsersToTakeOver) {
  BlockerEnvironment env;
  const uint64_t until = tallowen::platform::clock().now_ms() + 3'600'000;
  tallowen::test::write_file(env.program_data() / "tallowen-enforce.json",
                             fmt::format(R"({{"version":2,"entries":[{{"executables":["old-lock-app"],)"
                                         R"("until_ms":{},"id":5,"hard":true}}]}})",
                                         until));
  ServedService service(env);
  ASSERT_TRUE(service.listening());
  const ChildAddress address = address_of(env.socket_path());
  const std::string same_id = set_apps_line({{{"mine"}, {}, 0, until + 3'600'000, 5, false}});
  const std::string none = set_apps_line({});
  const pid_t user = start_as(kVictimUid, [&] {
    char reply[64];
    if (!reply_is(reply, exchange_line(address, same_id, reply, sizeof reply), "\"Ok\"\n")) return 1;
    return reply_is(reply, exchange_line(address, none, reply, sizeof reply), "\"Ok\"\n") ? 0 : 2;
  });
  ASSERT_EQ(exit_code(user), 0);
  // The service's first pass moves the old file's orders into their owners' files (the requests may come first).
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(env.program_data() / "tallowen-enforce.json"); }));
  EXPECT_EQ(blocker::load_enforcement().entries,
            (std::vector<tallowen::records::AppEnforceEntry>{{{"old-lock-app"}, {}, 0, until, 5, true, 0u}}));
}

// The owner of a running hard lock sends a renewal that starts two hours later, as if to suspend it: as for a
// break, the lock is lifted for one hour at most and then runs for the time it had left.
TEST(HostileClients, ARenewalLiftsARunningLockForAnHourAtMost) {
  BlockerEnvironment env;
  ServedService service(env);
  ASSERT_TRUE(service.listening());
  const ChildAddress address = address_of(env.socket_path());
  const uint64_t now = tallowen::platform::clock().now_ms();
  const std::string lock = set_apps_line({{{"locked-app"}, {}, 0, now + 7'200'000, 7, true}});
  const std::string suspend =
      set_apps_line({{{"locked-app"}, {}, now + 7'200'000, now + 7'200'001, 7, false}});
  const pid_t owner = start_as(kVictimUid, [&] {
    char reply[64];
    if (!reply_is(reply, exchange_line(address, lock, reply, sizeof reply), "\"Ok\"\n")) return 1;
    return reply_is(reply, exchange_line(address, suspend, reply, sizeof reply), "\"Ok\"\n") ? 0 : 2;
  });
  ASSERT_EQ(exit_code(owner), 0);
  const auto stored = blocker::load_enforcement().entries;
  ASSERT_EQ(stored.size(), 1u);
  // Merged at some moment m after `now`: lifted until m + 1 hour, then the two hours it had left at m.
  EXPECT_GE(stored[0].from_ms, now + 3'600'000);
  EXPECT_LE(stored[0].from_ms, tallowen::platform::clock().now_ms() + 3'600'000);
  EXPECT_EQ(stored[0].until_ms, now + 3 * 3'600'000);
  EXPECT_TRUE(stored[0].hard);
}

// A hard session of 72 hours, as the application orders it: no order runs more than 48 hours ahead, and the
// orders sent while the session runs renew the lock until the session's end (the time is the test's).
TEST(HostileClients, ASeventyTwoHourHardSessionIsEnforcedPastFortyEightHoursToItsEnd) {
  constexpr uint64_t kHour = 3'600'000;
  const uint64_t start = tallowen::platform::clock().now_ms();
  auto clock = std::make_shared<tallowen::platform::TestClock>(static_cast<int64_t>(start));
  const tallowen::test::ScopedClock clock_guard(clock);
  BlockerEnvironment env;
  ServedService service(env);
  ASSERT_TRUE(service.listening());
  tallowen::test::TempDir programs;
  const std::string name = tallowen::test::DummyProcess::unique_name();

  tallowen::session::ActiveSession session;
  session.name = "long haul";
  session.executables = {name};
  session.hard_lock = true;
  session.phase = tallowen::records::SessionPhase::running;
  session.started_at_ms = start;
  session.ends_at_ms = start + 72 * kHour;
  const auto send_orders = [&] {
    const auto orders = tallowen::session::app_enforce_entries(std::vector{session}, clock->now_ms());
    const auto reply = tallowen::session::blocker_request(tallowen::records::request::SetApps{orders});
    return std::holds_alternative<tallowen::session::reply::Ok>(reply);
  };
  const auto stored_until = [] {
    const auto stored = blocker::load_enforcement().entries;
    return stored.empty() ? uint64_t{0} : stored.front().until_ms;
  };
  const auto ended_by_the_service = [&] {
    tallowen::test::DummyProcess blocked(programs.path(), name);
    return eventually([&] { return blocked.ended(); });
  };

  ASSERT_TRUE(send_orders());
  EXPECT_LE(stored_until(), start + 48 * kHour);
  EXPECT_TRUE(ended_by_the_service());
  // A day on, the session renews its order past 48 hours; once within 48 hours of its end, to its end.
  clock->set_wall_ms(static_cast<int64_t>(start + 24 * kHour));
  ASSERT_TRUE(send_orders());
  EXPECT_GT(stored_until(), start + 71 * kHour);
  clock->set_wall_ms(static_cast<int64_t>(start + 50 * kHour));
  EXPECT_TRUE(ended_by_the_service());
  ASSERT_TRUE(send_orders());
  EXPECT_EQ(stored_until(), start + 72 * kHour);
  clock->set_wall_ms(static_cast<int64_t>(start + 72 * kHour - 60'000));
  EXPECT_TRUE(ended_by_the_service());
  // At its end the order goes.
  clock->set_wall_ms(static_cast<int64_t>(start + 72 * kHour));
  EXPECT_TRUE(eventually([&] { return blocker::load_enforcement().entries.empty(); }));
}

// The events an inotify watch on one file has seen (opens and reads), drained.
uint32_t file_events(int watch) {
  uint32_t seen = 0;
  alignas(inotify_event) char buffer[4096];
  for (ssize_t got; (got = ::read(watch, buffer, sizeof buffer)) > 0;) {
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      seen |= event->mask;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return seen;
}

// Another user asks the service to install packages it names. A file it cannot open is answered word for word
// as a missing one, whether another user's or in a folder it may not enter; a signature of another key (a
// forged key id) is refused before the service even opens the file, which the file's inotify watch shows.
TEST(HostileClients, InstallUpdateTellsNothingOfFilesTheSenderCannotOpenAndReadsNothingForAnotherKey) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  BlockerEnvironment env;
  const tallowen::test::UpdateSigner signer;
  const tallowen::test::UpdateSigner stranger;
  blocker::set_install_settings(blocker::InstallSettings{signer.public_key_base64(), "0.3.53", {"/bin/false"},
                                                         env.root(), std::chrono::minutes(1), std::chrono::seconds(1)});
  struct RestoreSettings {
    ~RestoreSettings() { blocker::set_install_settings(blocker::default_install_settings()); }
  } restore;
  ServedService service(env);
  ASSERT_TRUE(service.listening());
  const ChildAddress address = address_of(env.socket_path());
  constexpr std::string_view kPackage = "!<arch>\ndebian-binary   a package of version 0.3.54";
  const auto install_line = [](const std::filesystem::path& path, const std::string& signature) {
    return tallowen::records::serialize_request(
               tallowen::records::request::InstallUpdate{path.string(), signature}) + "\n";
  };
  const auto answer_to = [&](const std::string& line) {
    int results[2] = {-1, -1};
    EXPECT_EQ(::pipe2(results, O_CLOEXEC), 0);
    const pid_t asker = start_as(kVictimUid, [&] {
      char reply[512];
      const ssize_t length = exchange_line(address, line, reply, sizeof reply);
      if (length <= 0) return 1;
      return ::write(results[1], reply, static_cast<std::size_t>(length)) == length ? 0 : 2;
    });
    ::close(results[1]);
    EXPECT_EQ(exit_code(asker), 0);
    std::string reply(512, '\0');
    const ssize_t length = ::read(results[0], reply.data(), reply.size());
    ::close(results[0]);
    reply.resize(static_cast<std::size_t>(std::max<ssize_t>(length, 0)));
    return reply;
  };
  const std::string signature = signer.signature_base64(kPackage, "0.3.54");

  // A folder the user may enter, and one it may not.
  const std::filesystem::path open_folder = env.root() / "downloads";
  const std::filesystem::path closed_folder = env.root() / "private";
  std::filesystem::create_directories(open_folder);
  std::filesystem::create_directories(closed_folder);
  ASSERT_EQ(::chmod(open_folder.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(closed_folder.c_str(), 0700), 0);
  for (const auto& [folder, owner, mode] : {std::tuple{open_folder, 4242u, 0600u}, std::tuple{closed_folder, 0u, 0644u}}) {
    const std::filesystem::path package = folder / "tallowen_0.3.54_amd64.deb";
    SCOPED_TRACE(package.string());
    const std::string missing = answer_to(install_line(package, signature));
    tallowen::test::write_file(package, std::string(kPackage));
    ASSERT_EQ(::chown(package.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(package.c_str(), mode), 0);
    const std::string unreadable = answer_to(install_line(package, signature));
    EXPECT_EQ(unreadable, missing);
    EXPECT_EQ(unreadable, fmt::format("{{\"Err\":\"cannot read {}: {}\"}}\n", package.string(),
                                      tallowen::platform::kNotReadable));
  }

  // The user's own package: another key's signature is refused unopened; the right key's over other bytes is
  // refused once the file was read.
  const std::filesystem::path own = open_folder / "own.deb";
  tallowen::test::write_file(own, std::string(kPackage));
  ASSERT_EQ(::chown(own.c_str(), kVictimUid, kVictimUid), 0);
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, own.c_str(), IN_OPEN | IN_ACCESS), 0);
  const std::string mismatch = fmt::format("{{\"Err\":\"{}\"}}\n", blocker::kMismatch);
  EXPECT_EQ(answer_to(install_line(own, stranger.signature_base64(kPackage, "0.3.54"))), mismatch);
  EXPECT_EQ(file_events(watch) & (IN_OPEN | IN_ACCESS), 0u) << "the package was opened for another key's signature";
  EXPECT_EQ(answer_to(install_line(own, signer.signature_base64("other bytes", "0.3.54", false))), mismatch);
  EXPECT_EQ(file_events(watch) & (IN_OPEN | IN_ACCESS), static_cast<uint32_t>(IN_OPEN | IN_ACCESS));
  ::close(watch);
  EXPECT_FALSE(std::filesystem::exists(blocker::staged_installer_path()));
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
  const pid_t other = start_as(tallowen::test::kNobody, [&] {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) return 1;
    return errno == EACCES ? 0 : 2;
  });
  EXPECT_EQ(exit_code(other), 0) << "another user opened the lock file";
}

TEST(ServiceFiles, NeitherTheLogNorTheStateFilesTemporaryNameWritesThroughAnotherFile) {
  BlockerEnvironment env;
  const std::filesystem::path victim = env.root() / "victim";
  tallowen::test::write_file(victim, "untouched\n");
  std::filesystem::create_directories(blocker::enforce_folder_path());
  std::filesystem::permissions(blocker::enforce_folder_path(), std::filesystem::perms::owner_all);
  const std::filesystem::path temp = blocker::enforce_folder_path() / "0.json.tmp";
  const std::filesystem::path hard_link = env.root() / "another-name";
  // The log's name as a link to another file, then as a second name of another file, then another user's file.
  std::filesystem::create_symlink(victim, env.log_path());
  std::filesystem::create_symlink(victim, temp);
  blocker::write_log("through a link");
  blocker::StoreCell cell;
  cell.store.reset({{{"a.exe"}, {}, 0, 5, 0, false, 0}}, false);
  ASSERT_TRUE(blocker::save_orders(cell).has_value());
  EXPECT_EQ(tallowen::test::read_file(victim), "untouched\n");
  EXPECT_FALSE(std::filesystem::is_symlink(temp));
  EXPECT_THAT(env.log_messages(), ::testing::ElementsAre("through a link"));
  EXPECT_FALSE(std::filesystem::is_symlink(env.log_path()));

  std::filesystem::create_hard_link(env.log_path(), hard_link);
  blocker::write_log("after a second name");
  EXPECT_THAT(env.log_messages(), ::testing::ElementsAre("after a second name"));
  EXPECT_THAT(tallowen::test::read_file(hard_link), ::testing::EndsWith("] through a link\n"));

  ASSERT_EQ(::chown(env.log_path().c_str(), 65534, 65534), 0);
  blocker::write_log("after another user's file");
  EXPECT_THAT(env.log_messages(), ::testing::ElementsAre("after another user's file"));
  struct stat info {};
  ASSERT_EQ(::stat(env.log_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
}

TEST(ServiceFiles, ADataFolderOthersMayWriteToStopsTheService) {
  BlockerEnvironment env;
  std::filesystem::permissions(env.program_data(), std::filesystem::perms::all);
  tallowen::platform::Event stop;
  blocker::ServeOptions options;
  options.socket_path = env.socket_path();
  const tallowen::Status served = blocker::serve(stop, options);
  ASSERT_FALSE(served.has_value());
  EXPECT_EQ(served.error(), "folder " + env.program_data().string() +
                                " may be written by others (mode 777): refusing to use it");
  EXPECT_FALSE(std::filesystem::exists(env.socket_path()));
}

}  // namespace
}  // namespace tallowen::blocker
