// The local account service on a loopback port, which every user of this computer can reach: other users'
// connections together take at most their share of what it serves at once, so that however many they hold, the
// connections of the service's own user are served. The admission rule itself, case by case.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include <httplib.h>

#include "bin/tallowen-account-service/recording_server.hpp"
#include "bin/tallowen-account-service/service.hpp"
#include "support/other_user.hpp"

namespace tallowen::test {
namespace {

using account_service::Admission;
using account_service::kMaxConnectionsPerPeer;
using account_service::kMaxOtherUsersConnections;

// A second uid no account of this machine has.
constexpr uid_t kSecondOtherUser = 60131;

// Another user who connects `kMaxConnectionsPerPeer` times and sends nothing, holding each connection until told
// to let go; it then ends with the number of its connections the service answered 503.
class IdleConnectionsOf {
 public:
  IdleConnectionsOf(uid_t uid, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::pipe(ready_) != 0 || ::pipe(go_) != 0) return;
    // Only system calls in the child.
    pid_ = start_as(uid, [&]() -> int {
      ::close(ready_[0]);
      ::close(go_[1]);
      std::array<int, kMaxConnectionsPerPeer> fds{};
      for (int& fd : fds) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 255;
      }
      char byte = 'r';
      if (::write(ready_[1], &byte, 1) != 1 || ::read(go_[0], &byte, 1) != 1) return 254;
      int busy = 0;
      for (int fd : fds) {
        char reply[64] = {};
        const ssize_t n = ::recv(fd, reply, sizeof reply - 1, MSG_DONTWAIT);
        if (n > 0 && std::strncmp(reply, "HTTP/1.1 503 ", 13) == 0) ++busy;
      }
      return busy;
    });
    ::close(ready_[1]);
    ::close(go_[0]);
  }
  ~IdleConnectionsOf() {
    if (pid_ > 0 && !ended_) let_go();
    ::close(ready_[0]);
    ::close(go_[1]);
  }
  IdleConnectionsOf(const IdleConnectionsOf&) = delete;
  IdleConnectionsOf& operator=(const IdleConnectionsOf&) = delete;

  // True once every connection is made (the service has them queued, if not yet taken).
  bool connected() {
    char byte = 0;
    return pid_ > 0 && ::read(ready_[0], &byte, 1) == 1;
  }
  // Lets go of the connections: how many of them were answered 503.
  int let_go() {
    ended_ = true;
    const char byte = 'g';
    if (::write(go_[1], &byte, 1) != 1) return -1;
    return exit_code(pid_);
  }

 private:
  int ready_[2] = {-1, -1};
  int go_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool ended_ = false;
};

// Owner's own idle connections, closed when it ends.
std::vector<int> idle_connections(uint16_t port, std::size_t count) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> fds;
  for (std::size_t i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) break;
    fds.push_back(fd);
  }
  return fds;
}

TEST(LocalServiceConnections, OtherUsersHoldingConnectionsNeverTakeTheOwnersRoom) {
  account_service::AccountService service;
  ASSERT_TRUE(service.start());
  const uint16_t port = service.port();

  // Two other users, one after the other, hold as many connections as one user may.
  IdleConnectionsOf first(kNobody, port);
  ASSERT_TRUE(first.connected());
  IdleConnectionsOf second(kSecondOtherUser, port);
  ASSERT_TRUE(second.connected());

  // Meanwhile the service's own user holds all but one of theirs, and the last one is served.
  std::vector<int> mine = idle_connections(port, kMaxConnectionsPerPeer - 1);
  ASSERT_EQ(mine.size(), kMaxConnectionsPerPeer - 1);
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(20, 0);
  const auto reply = client.Get("/universities?q=ox");
  ASSERT_TRUE(reply) << httplib::to_string(reply.error());
  EXPECT_EQ(reply->status, 200);
  for (int fd : mine) ::close(fd);

  // The first user's connections filled the other users' share; the second's were answered 503 at once.
  EXPECT_EQ(first.let_go(), 0);
  EXPECT_EQ(second.let_go(), static_cast<int>(2 * kMaxConnectionsPerPeer - kMaxOtherUsersConnections));
  service.stop();
}

TEST(LocalServiceConnections, AdmissionKeepsTheOwnersRoomAndBoundsEachUser) {
  const struct {
    const char* name;
    std::size_t peer;
    std::size_t others;
    bool own_user;
    Admission expected;
  } cases[] = {
      {"the owner, others' share full", 0, kMaxOtherUsersConnections, true, Admission::serve},
      {"the owner's last one", kMaxConnectionsPerPeer - 1, kMaxOtherUsersConnections, true, Admission::serve},
      {"the owner past theirs", kMaxConnectionsPerPeer, 0, true, Admission::too_many},
      {"another user, room left", 3, kMaxOtherUsersConnections - 1, false, Admission::serve},
      {"another user, share full", 0, kMaxOtherUsersConnections, false, Admission::busy},
      {"another user past theirs", kMaxConnectionsPerPeer, kMaxConnectionsPerPeer, false, Admission::too_many},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(account_service::admit_connection(c.peer, c.others, c.own_user), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tallowen::test
