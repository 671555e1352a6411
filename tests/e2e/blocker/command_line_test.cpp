#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "blocker_harness.hpp"
#include "dns/policy_table.hpp"
#include "dns/sink_loop.hpp"
#include "platform/registry.hpp"
#include "platform/udp_socket.hpp"
#include "support/sink_query.hpp"
#include "support/udp_client.hpp"

namespace tallowen::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kUsage =
    "usage: tallowen-blocker-service [--service | --stop | --cleanup | --cleanup-nrpt | --sink-only | --help | "
    "--version]\n";

TEST(BlockerCommandLine, RefusesArgumentsItDoesNotAccept) {
  const struct {
    std::vector<std::string> arguments;
    std::string refused;
    std::string logged;
  } table[] = {
      {{"--Service"}, "--Service", "--Service"},
      {{"-service"}, "-service", "-service"},
      {{"---cleanup"}, "---cleanup", "---cleanup"},
      {{"--service=1"}, "--service=1", "--service=1"},
      {{""}, "", ""},
      {{"--service", "--bogus", "--cleanup"}, "--bogus", "--bogus"},
      {{"--x\nrefusing to start: forged"}, "--x\nrefusing to start: forged", "--x\\nrefusing to start: forged"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.refused);
    BlockerSysroot sysroot;
    BlockerProcess run(sysroot, row.arguments);
    EXPECT_EQ(run.wait(), 2);
    EXPECT_EQ(run.stderr_text(), "tallowen-blocker-service: unknown argument " + row.refused + "\n" + kUsage);
    EXPECT_THAT(sysroot.log_messages(), ElementsAre("refusing to start: unknown argument " + row.logged));
    EXPECT_FALSE(std::filesystem::exists(sysroot.root() / "run"));
  }
}

TEST(BlockerCommandLine, ServiceModeNeedsTheServiceManager) {
  BlockerSysroot sysroot;
  BlockerProcess run(sysroot, {"--service"});
  EXPECT_EQ(run.wait(), 1);
  EXPECT_THAT(sysroot.log_messages(),
              ElementsAre("service_dispatcher failed: not started by the service manager (NOTIFY_SOCKET is not set)"));
  EXPECT_FALSE(std::filesystem::exists(sysroot.socket_path()));
}

TEST(BlockerCommandLine, ASecondForegroundCopyRefusesToStartAndNamesTheRunningOne) {
  BlockerSysroot sysroot;
  ForegroundBlocker first(sysroot);
  const pid_t running = first.process().pid();
  BlockerProcess second(sysroot, {});
  EXPECT_EQ(second.wait(), 1);
  EXPECT_EQ(second.stderr_text(), fmt::format("tallowen-blocker-service: already running (pid {}); stop it with "
                                              "tallowen-blocker-service --stop\n",
                                              running));
  EXPECT_THAT(sysroot.messages_of(second.pid()),
              ElementsAre("starting in foreground (dev)",
                          fmt::format("tallowen-blocker-service is already running (pid {}): not enforcing from a "
                                      "second copy",
                                      running),
                          fmt::format("serve error: already running (pid {}); stop it with tallowen-blocker-service "
                                      "--stop",
                                      running)));

  // The first copy goes on serving, and its pid file still names it.
  EXPECT_EQ(exchange_bytes(sysroot, "\"Ping\"\n"), "\"Ok\"\n");
  EXPECT_EQ(read_file(sysroot.root() / "run" / "tallowen" / "blocker.pid"), fmt::format("{}\n", running));
}

// Without a pid file naming it (one removed by hand), the refusal still says why.
TEST(BlockerCommandLine, ASecondCopyBesideAnUnnamedServiceRefusesWithTheLockError) {
  BlockerSysroot sysroot;
  ForegroundBlocker first(sysroot);
  std::filesystem::remove(sysroot.root() / "run" / "tallowen" / "blocker.pid");
  BlockerProcess second(sysroot, {});
  EXPECT_EQ(second.wait(), 1);
  EXPECT_THAT(second.stderr_text(),
              ::testing::MatchesRegex("tallowen-blocker-service: lock .*blocker.lock: .*\\(os error 11\\)\n"));
  const auto messages = sysroot.messages_of(second.pid());
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_THAT(messages[1], ::testing::MatchesRegex("blocker pipe unavailable \\(lock .*\\(os error 11\\)\\): is "
                                                   "tallowen-blocker-service already running\\? Not enforcing from a "
                                                   "second copy\\."));
}

// --help and --version answer on standard output whatever else is given, and touch nothing: no log, no folder.
TEST(BlockerCommandLine, HelpAndVersionAnswerWithoutTouchingTheMachine) {
  const struct {
    std::vector<std::string> arguments;
    std::string starts;
  } table[] = {
      {{"--help"}, std::string(kUsage) + "\nTallowen's blocker service: "},
      {{"--cleanup", "--help"}, std::string(kUsage) + "\nTallowen's blocker service: "},
      {{"--version"}, "tallowen-blocker-service 0.3.53\n"},
      {{"--stop", "--version"}, "tallowen-blocker-service 0.3.53\n"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.arguments.front());
    BlockerSysroot sysroot;
    std::filesystem::remove_all(sysroot.program_data());
    BlockerProcess run(sysroot, row.arguments);
    EXPECT_EQ(run.wait(), 0);
    EXPECT_TRUE(run.stdout_text().starts_with(row.starts)) << run.stdout_text();
    EXPECT_EQ(run.stderr_text(), "");
    EXPECT_FALSE(std::filesystem::exists(sysroot.program_data()));
    EXPECT_FALSE(std::filesystem::exists(sysroot.root() / "run"));
  }
  // A refused argument logs only into a log folder that is there already; without one, the log's line goes to
  // standard error after the usage.
  BlockerSysroot sysroot;
  std::filesystem::remove_all(sysroot.program_data());
  BlockerProcess refused(sysroot, {"--hepl\n"});
  EXPECT_EQ(refused.wait(), 2);
  EXPECT_EQ(refused.stderr_text(), std::string("tallowen-blocker-service: unknown argument --hepl\n\n") + kUsage +
                                       "tallowen-blocker-service: refusing to start: unknown argument --hepl\\n\n");
  EXPECT_FALSE(std::filesystem::exists(sysroot.program_data()));
}

// A datagram socket standing in for the service manager's notify socket.
class NotifySocket {
 public:
  explicit NotifySocket(const std::filesystem::path& path) : path_(path.string()) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot bind the notify socket");
    }
  }
  ~NotifySocket() { ::close(fd_); }
  const std::string& path() const { return path_; }

  // The next datagram, or "" when none came within 30 s.
  std::string next() {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, 30'000) != 1) return "";
    char buffer[4096];
    const ssize_t size = ::recv(fd_, buffer, sizeof buffer, 0);
    return size < 0 ? "" : std::string(buffer, static_cast<std::size_t>(size));
  }

 private:
  std::string path_;
  int fd_ = -1;
};

class BlockerServiceMode : public ::testing::TestWithParam<int> {};

TEST_P(BlockerServiceMode, ReportsReadyAndStopsCleanlyOnTheStopSignal) {
  BlockerSysroot sysroot;
  NotifySocket notify(sysroot.root() / "notify");
  BlockerProcess service(sysroot, {"--service"}, {{"NOTIFY_SOCKET", notify.path()}});
  EXPECT_EQ(notify.next(), "READY=1\nSTATUS=running");
  ASSERT_TRUE(eventually([&] { return sysroot.logged("blocker pipe listening"); }));
  EXPECT_EQ(exchange_bytes(sysroot, "\"Ping\"\n"), "\"Ok\"\n");
  // The tick's first pass (which also settles the DNS policy layer) has ended, so its lines come before the stop's.
  ASSERT_TRUE(eventually([&] { return sysroot.logged("hosts block cleared (no live site)"); }));

  service.signal(GetParam());
  EXPECT_EQ(notify.next(), "STOPPING=1\nSTATUS=stopping\nEXTEND_TIMEOUT_USEC=10000000");
  EXPECT_EQ(notify.next(), "STATUS=stopped");
  EXPECT_EQ(service.wait(), 0);
  const auto messages = sysroot.log_messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "shutdown requested");
  EXPECT_FALSE(std::filesystem::exists(sysroot.socket_path()));
}

// SIGTERM is the stop control, SIGPWR the preshutdown control.
INSTANTIATE_TEST_SUITE_P(Signals, BlockerServiceMode, ::testing::Values(SIGTERM, SIGPWR));

TEST(BlockerCommandLine, CleanupRemovesTheHostsBlockAndTheStateFile) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--cleanup"}, std::vector<std::string>{"--service", "--cleanup", "--cleanup-nrpt"}}) {
    BlockerSysroot sysroot;
    const std::filesystem::path hosts = sysroot.root() / "etc" / "hosts";
    write_file(hosts,
               "127.0.0.1 localhost\n"
               "# BEGIN TALLOWEN (do not edit between these markers)\n"
               "0.0.0.0 blocked.example\n"
               ":: blocked.example\n"
               "# END TALLOWEN\n");
    write_file(sysroot.program_data() / "tallowen-enforce.json", R"({"version":2,"entries":[]})");
    std::filesystem::create_directories(sysroot.state_folder());
    write_file(sysroot.state_file(), R"({"version":2,"entries":[]})");
    BlockerProcess cleanup(sysroot, arguments);
    EXPECT_EQ(cleanup.wait(), 0);
    EXPECT_EQ(read_file(hosts), "127.0.0.1 localhost\n");
    EXPECT_FALSE(std::filesystem::exists(sysroot.program_data() / "tallowen-enforce.json"));
    EXPECT_FALSE(std::filesystem::exists(sysroot.state_folder()));
    // No DNS policy rule was left, so their removal has nothing to say.
    EXPECT_THAT(sysroot.log_messages(), ElementsAre("cleanup: clearing hosts block + app enforcement + NRPT rules"));
    EXPECT_FALSE(std::filesystem::exists(sysroot.socket_path()));
  }
}

// Run by a user who may not change what they remove, the clean-ups remove nothing, say why on standard error
// and end with 1: their failures cannot reach the root-only log, and an exit of 0 would read as done.
TEST(BlockerCommandLine, CleanupsWithoutTheRightsRemoveNothingAndSaySo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the clean-ups as another user";
  constexpr uid_t kNobody = 65534;
  const std::string blocked_hosts =
      "127.0.0.1 localhost\n"
      "# BEGIN TALLOWEN (do not edit between these markers)\n"
      "0.0.0.0 blocked.example\n"
      "# END TALLOWEN\n";
  const std::vector<std::string> rule = {".blocked.example|sink"};
  const struct {
    const char* what;
    std::vector<std::string> arguments;
    bool hosts_writable;  // the hosts file given to the user: the refusal is then the data folder's
    std::string refusal;  // after "{flag} removed nothing: ", {root} standing for the system root
  } table[] = {
      {"the hosts file", {"--cleanup"}, false, "not running with admin rights — cannot write to {root}/etc/hosts"},
      {"the data folder", {"--cleanup", "--service"}, true, "{root}/ProgramData: Permission denied (os error 13)"},
      {"the rules' folder", {"--cleanup-nrpt"}, true,
       "{root}/var/lib/tallowen/registry: Permission denied (os error 13)"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.what);
    BlockerSysroot sysroot;
    // The user reaches the system root's folders, as on a machine, but may change none of them.
    std::filesystem::permissions(sysroot.root(), std::filesystem::perms::owner_all |
                                                     std::filesystem::perms::group_read |
                                                     std::filesystem::perms::group_exec |
                                                     std::filesystem::perms::others_read |
                                                     std::filesystem::perms::others_exec);
    write_file(sysroot.hosts_path(), blocked_hosts);
    if (row.hosts_writable) {
      ASSERT_EQ(::chown(sysroot.hosts_path().c_str(), kNobody, kNobody), 0);
    }
    std::filesystem::create_directories(sysroot.state_folder());
    write_file(sysroot.state_file(), R"({"version":2,"entries":[]})");
    platform::FileRegistry registry(sysroot.root() / "var" / "lib" / "tallowen" / "registry");
    ASSERT_TRUE(tallowen::dns::apply_nrpt_rules(registry, rule));

    BlockerProcess cleanup(sysroot, row.arguments, {}, kNobody);
    EXPECT_EQ(cleanup.wait(), 1);
    std::string refusal = row.refusal;
    refusal.replace(refusal.find("{root}"), 6, sysroot.root().string());
    const std::string flag = row.arguments.front();
    EXPECT_EQ(cleanup.stderr_text(), "tallowen-blocker-service: " + flag + " removed nothing: " + refusal +
                                         "; run it as root\n");
    EXPECT_EQ(read_file(sysroot.hosts_path()), blocked_hosts);
    EXPECT_TRUE(std::filesystem::exists(sysroot.state_file()));
    EXPECT_EQ(tallowen::dns::nrpt_rules_intact(registry).value_or(std::vector<std::string>{}), rule);
  }
}

TEST(BlockerCommandLine, CleanupOnACleanMachineSucceeds) {
  BlockerSysroot sysroot;
  BlockerProcess cleanup(sysroot, {"--cleanup"});
  EXPECT_EQ(cleanup.wait(), 0);
  EXPECT_THAT(sysroot.log_messages(), ElementsAre("cleanup: clearing hosts block + app enforcement + NRPT rules"));
}

TEST(BlockerCommandLine, SharedModuleWarningsReachTheServiceLog) {
  BlockerSysroot sysroot;
  write_file(sysroot.root() / "etc" / "hosts", std::string("\xFF\xFE" "1\0" "2\0", 6));
  BlockerProcess cleanup(sysroot, {"--cleanup"});
  EXPECT_EQ(cleanup.wait(), 0);
  EXPECT_THAT(sysroot.log_messages(),
              ElementsAre("cleanup: clearing hosts block + app enforcement + NRPT rules",
                          "WARN tallowen::blocking: hosts: file is UTF-16, nothing of ours can be in it; clear skipped"));
}

TEST(BlockerCommandLine, CleanupNrptOnACleanMachineSaysNothing) {
  BlockerSysroot sysroot;
  BlockerProcess nrpt(sysroot, {"--cleanup-nrpt", "--service"});
  EXPECT_EQ(nrpt.wait(), 0);
  EXPECT_THAT(sysroot.log_messages(), ::testing::IsEmpty());

}

// --sink-only runs the sink resolver alone on 127.0.53.1 at the machine's DNS port (the system root's own here):
// with the port held elsewhere it ends with 1, with the port free it answers every name until it is ended.
TEST(BlockerCommandLine, SinkOnlyMode) {
  BlockerSysroot sysroot;
  auto holder = platform::bind_udp_exclusive(sysroot.sink_endpoint());
  ASSERT_TRUE(holder) << holder.error();
  BlockerProcess refused(sysroot, {"--service", "--sink-only"});
  EXPECT_EQ(refused.wait(), 1);
  EXPECT_EQ(refused.stderr_text(), "sink bind failed: Address already in use (os error 98)\n");
  holder->reset();

  BlockerProcess sink(sysroot, {"--sink-only", "--cleanup"});
  const std::string listening =
      "sink resolver listening on " + sysroot.sink_endpoint().text() + " (answering every name)\n";
  for (int waited_ms = 0; sink.stderr_text() != listening && waited_ms < 30'000; waited_ms += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(sink.stderr_text(), listening);
  const UdpClient client;
  const auto a = client.exchange(sysroot.sink_endpoint(), make_query("login.live.com", 1));
  ASSERT_TRUE(a);
  EXPECT_EQ(std::vector<uint8_t>(a->end() - 16, a->end()), hex("c00c 0001 0001 0000001e 0004 00000000"));
  const auto aaaa = client.exchange(sysroot.sink_endpoint(), make_query("example.org", 28));
  ASSERT_TRUE(aaaa);
  EXPECT_EQ(std::vector<uint8_t>(aaaa->end() - 16, aaaa->end()), std::vector<uint8_t>(16, 0));
  EXPECT_FALSE(std::filesystem::exists(sysroot.socket_path()));
  EXPECT_TRUE(sysroot.log_messages().empty());
}

}  // namespace
}  // namespace tallowen::test
