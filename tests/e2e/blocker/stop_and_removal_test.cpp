// The service started by hand and ended by name (`--stop`, through its pid file), and a service whose program
// file is removed while it runs (its package removed), which clears what it wrote and ends.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "blocker_harness.hpp"
#include "platform/clock.hpp"

namespace tallowen::test {
namespace {

namespace records = tallowen::records;
using ::testing::HasSubstr;

constexpr uid_t kNobody = 65534;
constexpr uint64_t kStopSession = 5151;

std::filesystem::path pid_file(const BlockerSysroot& sysroot) {
  return sysroot.root() / "run" / "tallowen" / "blocker.pid";
}

// A hard order for the site, as a session sends it; answered once it is on disk.
void order_site(const BlockerSysroot& sysroot, const std::string& site) {
  const uint64_t now_ms = platform::SystemClock().now_ms();
  const records::AppEnforceEntry order{{}, {site}, 0, now_ms + 600'000, kStopSession, true};
  const auto reply = send_request(sysroot, records::request::SetApps{{order}});
  ASSERT_TRUE(reply.has_value()) << reply.error();
  ASSERT_EQ(*reply, records::Response{records::response::Ok{}});
}

bool hosts_block(const BlockerSysroot& sysroot, const std::string& site) {
  return read_file(sysroot.hosts_path()).find("0.0.0.0 " + site + "\n") != std::string::npos;
}

TEST(BlockerStop, EndsTheServiceItsPidFileNamesAndWaitsForIt) {
  BlockerSysroot sysroot;
  ForegroundBlocker service(sysroot);
  const pid_t pid = service.process().pid();
  order_site(sysroot, "distraction.com");
  ASSERT_TRUE(eventually([&] { return hosts_block(sysroot, "distraction.com"); }));

  // The pid file names the service, for root alone.
  EXPECT_EQ(read_file(pid_file(sysroot)), fmt::format("{}\n", pid));
  struct stat status {};
  ASSERT_EQ(::stat(pid_file(sysroot).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(status.st_uid, 0u);

  // Another user cannot read it, so cannot stop the service through it.
  BlockerProcess refused(sysroot, {"--stop"}, {}, kNobody);
  EXPECT_EQ(refused.wait(), 1);
  EXPECT_THAT(refused.stderr_text(), HasSubstr("Permission denied (os error 13)"));
  EXPECT_EQ(exchange_bytes(sysroot, "\"Ping\"\n"), "\"Ok\"\n");

  // Root's --stop returns once the service has ended, as SIGTERM ends it: socket and pid file gone, the block
  // and the orders kept for the next start.
  BlockerProcess stop(sysroot, {"--stop"});
  EXPECT_EQ(stop.wait(), 0);
  EXPECT_EQ(stop.stdout_text(), fmt::format("tallowen-blocker-service (pid {}) stopped\n", pid));
  EXPECT_EQ(service.process().wait(), 0);
  const auto messages = sysroot.messages_of(pid);
  const auto asked = std::find(messages.begin(), messages.end(), "SIGTERM received: stopping");
  ASSERT_NE(asked, messages.end());
  EXPECT_NE(std::find(asked, messages.end(), "shutdown requested"), messages.end());
  EXPECT_FALSE(std::filesystem::exists(pid_file(sysroot)));
  EXPECT_FALSE(std::filesystem::exists(sysroot.socket_path()));
  EXPECT_TRUE(hosts_block(sysroot, "distraction.com"));

  BlockerProcess again(sysroot, {"--stop"});
  EXPECT_EQ(again.wait(), 3);
  EXPECT_EQ(again.stdout_text(), "tallowen-blocker-service is not running\n");
}

// A pid file left behind names no service once its process is another program: nothing is signalled.
TEST(BlockerStop, NeverSignalsAnotherProgramAStalePidFileNames) {
  BlockerSysroot sysroot;
  const TempDir programs;
  DummyProcess other(programs.path(), DummyProcess::unique_name());
  write_file(pid_file(sysroot), fmt::format("{}\n", other.pid()));
  BlockerProcess stop(sysroot, {"--stop"});
  EXPECT_EQ(stop.wait(), 3);
  EXPECT_EQ(stop.stdout_text(), "tallowen-blocker-service is not running\n");
  EXPECT_TRUE(other.running());

  write_file(pid_file(sysroot), "12x\n");
  BlockerProcess unreadable(sysroot, {"--stop"});
  EXPECT_EQ(unreadable.wait(), 1);
  EXPECT_EQ(unreadable.stderr_text(),
            "tallowen-blocker-service: --stop: " + pid_file(sysroot).string() + " holds no process id\n");
}

// The program file removed (not replaced) while the service runs: the package is gone, so the service stops
// writing the block back, clears it and its orders, and ends; once a purge took its data folder away, its last
// lines do not make the folder again. A file renamed over it (an upgrade) changes nothing.
TEST(BlockerRemoval, AServiceWhoseProgramIsRemovedClearsWhatItWroteAndEnds) {
  for (const bool purged : {false, true}) {
    SCOPED_TRACE(purged ? "data folder purged first" : "data folder kept");
    BlockerSysroot sysroot;
    const TempDir installed;
    const std::filesystem::path program = installed.path() / "tallowen-blocker-service";
    std::filesystem::copy_file(built_program("tallowen-blocker-service"), program);
    BlockerProcess service(sysroot, {}, {}, std::nullopt, {}, program);
    ASSERT_TRUE(eventually([&] { return sysroot.logged_by(service.pid(), "blocker pipe listening"); }));
    order_site(sysroot, "distraction.com");
    ASSERT_TRUE(eventually([&] { return hosts_block(sysroot, "distraction.com"); }));

    // An upgrade puts the new program in place through a rename: the service goes on, and enforces a new order.
    std::filesystem::copy_file(built_program("tallowen-blocker-service"), installed.path() / "new");
    std::filesystem::rename(installed.path() / "new", program);
    order_site(sysroot, "elsewhere.com");
    ASSERT_TRUE(eventually([&] { return hosts_block(sysroot, "elsewhere.com"); }));

    // The removal, then (a purge) the data folder, as dpkg removes them.
    std::filesystem::remove(program);
    const std::string noticed =
        "program file " + program.string() + " removed: stopping, then clearing the hosts block and the saved orders";
    if (purged) {
      ASSERT_TRUE(eventually([&] { return sysroot.logged_by(service.pid(), noticed); }));
      // The service may still be adding its last lines while the folder goes, as a purge can race it.
      ASSERT_TRUE(eventually([&] {
        std::error_code error;
        std::filesystem::remove_all(sysroot.program_data(), error);
        return !error;
      }));
    }
    EXPECT_EQ(service.wait(), 0) << (std::filesystem::exists(sysroot.log_path()) ? read_file(sysroot.log_path()) : "");
    EXPECT_EQ(read_file(sysroot.hosts_path()), "127.0.0.1 localhost\n");
    EXPECT_FALSE(std::filesystem::exists(sysroot.state_folder()));
    EXPECT_FALSE(std::filesystem::exists(sysroot.socket_path()));
    EXPECT_FALSE(std::filesystem::exists(pid_file(sysroot)));
    if (purged) {
      EXPECT_FALSE(std::filesystem::exists(sysroot.program_data()));
    } else {
      const auto messages = sysroot.messages_of(service.pid());
      EXPECT_THAT(messages, ::testing::Contains(noticed));
      // The ending is the service's last word; only a DNS self-check still measuring on its own thread may
      // say that it gave up after it.
      const auto ending =
          std::ranges::find(messages, "program file removed: hosts block and saved orders cleared; ending");
      ASSERT_NE(ending, messages.end());
      EXPECT_TRUE(std::all_of(std::next(ending), messages.end(),
                              [](const std::string& line) { return line.starts_with("nrpt probe "); }));
    }
  }
}

}  // namespace
}  // namespace tallowen::test
