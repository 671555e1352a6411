// A hosts file that cannot be renamed over (mounted onto its name, as in containers) is written in place; the
// real service killed between that write and its truncate (strace's fault injection) leaves the old block's
// tail behind the new one. A restart and a `--cleanup` must still leave exactly the user's lines.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "blocker_harness.hpp"
#include "blocking/hosts.hpp"
#include "platform/clock.hpp"

namespace tallowen::test {
namespace {

namespace records = tallowen::records;

constexpr const char* kStrace = "/usr/bin/strace";
const std::string kUserLines = "127.0.0.1 localhost\n# the user's own line\n10.0.0.2 nas.home\n";

// Mounts the hosts file onto itself for the test's life: a rename over it then fails with EBUSY.
class MountedOntoItself {
 public:
  explicit MountedOntoItself(const std::filesystem::path& file) : file_(file) {
    mounted_ = ::mount(file.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (!mounted_) why_not_ = std::strerror(errno);
  }
  ~MountedOntoItself() {
    if (mounted_) ::umount2(file_.c_str(), MNT_DETACH);
  }
  MountedOntoItself(const MountedOntoItself&) = delete;
  MountedOntoItself& operator=(const MountedOntoItself&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }

 private:
  std::filesystem::path file_;
  bool mounted_ = false;
  std::string why_not_;
};

std::vector<std::string> numbered_sites(int count) {
  std::vector<std::string> sites;
  for (int n = 0; n < count; ++n) sites.push_back("site" + std::to_string(n) + ".test");
  return sites;
}

// The one order the test sends, blocking these sites for ten minutes.
void send_sites(const BlockerSysroot& sysroot, int count) {
  const uint64_t until_ms = platform::SystemClock().now_ms() + 600'000;
  const records::AppEnforceEntry order{{}, numbered_sites(count), 0, until_ms, 7, false};
  const auto reply = send_request(sysroot, records::request::SetApps{{order}});
  ASSERT_TRUE(reply.has_value()) << reply.error();
  ASSERT_EQ(*reply, records::Response{records::response::Ok{}});
}

std::size_t count_logged(const BlockerSysroot& sysroot, const std::string& message) {
  const std::vector<std::string> messages = sysroot.log_messages();
  return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), message));
}

std::size_t end_lines(const std::string& text) {
  std::size_t count = 0;
  for (std::size_t at = text.find(blocking::END_MARKER); at != std::string::npos;
       at = text.find(blocking::END_MARKER, at + 1))
    ++count;
  return count;
}

// Puts 20 sites in force with a running service, then runs the service under strace: its first write (the same
// 20 sites, at start) goes through, the second (3 sites) is killed at its truncate. The file is left torn.
void tear_the_hosts_file(const BlockerSysroot& sysroot) {
  const auto blocks_of_20 = [&] {
    const std::vector<std::string> messages = sysroot.log_messages();
    return std::count_if(messages.begin(), messages.end(), [](const std::string& line) {
      return line.starts_with("hosts block: 20 domain(s) -> ");
    });
  };
  {
    ForegroundBlocker first(sysroot);
    send_sites(sysroot, 20);
    // Stopped once its write is whole, so that the tear below is the only one.
    ASSERT_TRUE(eventually([&] { return blocks_of_20() == 1; }));
  }
  BlockerProcess traced(sysroot, {}, {}, std::nullopt,
                        {kStrace, "-f", "-qq", "-o", "/dev/null", "-e", "trace=ftruncate", "-e",
                         "inject=ftruncate:signal=KILL:when=2"});
  ASSERT_TRUE(eventually([&] { return count_logged(sysroot, "blocker pipe listening") == 2; }));
  ASSERT_TRUE(eventually([&] { return blocks_of_20() == 2; })) << read_file(sysroot.log_path());
  send_sites(sysroot, 3);
  ASSERT_EQ(traced.wait(), 128 + SIGKILL);

  const std::string torn = read_file(sysroot.hosts_path());
  ASSERT_TRUE(torn.starts_with(kUserLines));
  ASSERT_EQ(end_lines(torn), 2u) << torn;  // the new block's end line, then the old block's tail
}

TEST(TornHostsWrite, AKillBetweenWriteAndTruncateThenARestartAndACleanupLeaveTheUsersLines) {
  if (!std::filesystem::exists(kStrace)) GTEST_SKIP() << "strace is not installed";
  for (const bool record_kept : {true, false}) {
    SCOPED_TRACE(record_kept ? "with the redo record" : "without the redo record");
    BlockerSysroot sysroot;
    write_file(sysroot.hosts_path(), kUserLines);
    MountedOntoItself mounted(sysroot.hosts_path());
    if (!mounted.mounted()) GTEST_SKIP() << "cannot bind-mount the hosts file: " << mounted.why_not();
    const std::filesystem::path record = sysroot.root() / "etc" / "hosts.tallowen.redo";
    tear_the_hosts_file(sysroot);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(std::filesystem::exists(record));
    if (!record_kept) std::filesystem::remove(record);

    // A restart finishes the write (or repairs the tail) and puts the 3 sites in force.
    const std::string three_sites =
        blocking::render_hosts_text(kUserLines, blocking::hosts_block_lines(numbered_sites(3), {}).text)->text;
    {
      ForegroundBlocker second(sysroot);
      EXPECT_TRUE(eventually([&] {
        const std::vector<std::string> messages = sysroot.messages_of(second.process().pid());
        return std::ranges::any_of(messages, [](const std::string& line) {
          return line.starts_with("hosts block: 3 domain(s) -> ");
        });
      }));
      EXPECT_EQ(read_file(sysroot.hosts_path()), three_sites);
      EXPECT_FALSE(std::filesystem::exists(record));
    }

    // What `apt remove` runs: exactly the user's lines stay.
    BlockerProcess cleanup(sysroot, {"--cleanup"});
    EXPECT_EQ(cleanup.wait(), 0);
    EXPECT_EQ(read_file(sysroot.hosts_path()), kUserLines);
  }
}

// The same tear met by `--cleanup` alone, the service never started again, with and without its record.
TEST(TornHostsWrite, ACleanupRightAfterTheTearLeavesTheUsersLines) {
  if (!std::filesystem::exists(kStrace)) GTEST_SKIP() << "strace is not installed";
  for (const bool record_kept : {true, false}) {
    SCOPED_TRACE(record_kept ? "with the redo record" : "without the redo record");
    BlockerSysroot sysroot;
    write_file(sysroot.hosts_path(), kUserLines);
    MountedOntoItself mounted(sysroot.hosts_path());
    if (!mounted.mounted()) GTEST_SKIP() << "cannot bind-mount the hosts file: " << mounted.why_not();
    tear_the_hosts_file(sysroot);
    if (HasFatalFailure()) return;
    if (!record_kept) std::filesystem::remove(sysroot.root() / "etc" / "hosts.tallowen.redo");

    BlockerProcess cleanup(sysroot, {"--cleanup"});
    EXPECT_EQ(cleanup.wait(), 0);
    EXPECT_EQ(read_file(sysroot.hosts_path()), kUserLines);
    EXPECT_FALSE(std::filesystem::exists(sysroot.root() / "etc" / "hosts.tallowen.redo"));
  }
}

// The tear, then the administrator's own line added: the record's old text is never put back over it. `--cleanup`
// at once, and a restart (its block, then `--cleanup`), each keep every line of the user's, the new one too after
// the empty line that stood before the block, and nothing of the blocks.
TEST(TornHostsWrite, AUserLineAddedAfterTheTearSurvivesTheCleanupAndTheRestart) {
  if (!std::filesystem::exists(kStrace)) GTEST_SKIP() << "strace is not installed";
  const std::string printer = "10.0.0.9 printer.home\n";
  const std::string users = kUserLines + "\n" + printer;
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "a restart, then the cleanup" : "the cleanup at once");
    BlockerSysroot sysroot;
    write_file(sysroot.hosts_path(), kUserLines);
    MountedOntoItself mounted(sysroot.hosts_path());
    if (!mounted.mounted()) GTEST_SKIP() << "cannot bind-mount the hosts file: " << mounted.why_not();
    const std::filesystem::path record = sysroot.root() / "etc" / "hosts.tallowen.redo";
    tear_the_hosts_file(sysroot);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(std::filesystem::exists(record));
    write_file(sysroot.hosts_path(), read_file(sysroot.hosts_path()) + printer);

    if (restart) {
      ForegroundBlocker second(sysroot);
      const std::string three_sites =
          blocking::render_hosts_text(users, blocking::hosts_block_lines(numbered_sites(3), {}).text)->text;
      // The record goes once the write it covers is whole, just after the file holds the new text.
      EXPECT_TRUE(eventually([&] {
        return read_file(sysroot.hosts_path()) == three_sites && !std::filesystem::exists(record);
      })) << read_file(sysroot.hosts_path());
    }
    BlockerProcess cleanup(sysroot, {"--cleanup"});
    EXPECT_EQ(cleanup.wait(), 0);
    EXPECT_EQ(read_file(sysroot.hosts_path()), users);
    EXPECT_FALSE(std::filesystem::exists(record));
  }
}

}  // namespace
}  // namespace tallowen::test
