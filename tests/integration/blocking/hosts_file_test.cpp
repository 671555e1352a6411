// The hosts-file block on a hosts file under a temporary system root.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "blocking/hosts.hpp"
#include "platform/child.hpp"
#include "platform/dns_cache.hpp"
#include "support/immutable_file.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

namespace tallowen::blocking {
namespace {

namespace fs = std::filesystem;
using tallowen::platform::LogLevel;
using tallowen::test::LogCapture;
using tallowen::test::TempDir;

constexpr std::string_view kTarget = "tallowen::blocking";
const std::vector<std::string> kSites = {"video.test"};

std::string fixture(const std::string& name) { return tallowen::test::read_file(tallowen::test::fixture_path("hosts/" + name)); }

class HostsFile : public testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TALLOWEN_SYSROOT", root_.path().c_str(), 1);
    fs::create_directories(root_ / "etc");
  }
  void TearDown() override {
    ::unsetenv("TALLOWEN_SYSROOT");
    tallowen::platform::set_dns_flush_command(std::nullopt);
  }

  fs::path hosts() const { return root_.path() / "etc" / "hosts"; }
  fs::path temp() const { return root_.path() / "etc" / "hosts.tallowen.tmp"; }
  void write_hosts(const std::string& bytes) const { tallowen::test::write_file(hosts(), bytes); }
  std::string read_hosts() const { return tallowen::test::read_file(hosts()); }
  std::vector<std::string> etc_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_ / "etc")) names.push_back(entry.path().filename());
    std::ranges::sort(names);
    return names;
  }
  // Puts the file's modification time far in the past, so that any write would show.
  fs::file_time_type age_hosts() const {
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
    fs::last_write_time(hosts(), old);
    return fs::last_write_time(hosts());
  }

  TempDir root_;
};

class ApplyGolden : public HostsFile, public testing::WithParamInterface<const char*> {};

TEST_P(ApplyGolden, WritesFixtureBytesAndReadsBackIntact) {
  const std::string name = GetParam();
  if (fs::exists(tallowen::test::fixture_path("hosts/" + name + ".in"))) write_hosts(fixture(name + ".in"));

  const HostsResult<std::size_t> lines = apply_hosts_block(kSites, kSites);

  ASSERT_TRUE(lines) << lines.error().text();
  EXPECT_EQ(*lines, 4u);
  EXPECT_EQ(read_hosts(), fixture(name + ".out"));
  EXPECT_EQ(etc_entries(), std::vector<std::string>{"hosts"});
  EXPECT_EQ(hosts_block_intact(kSites, kSites), true);
  EXPECT_EQ(hosts_block_intact(kSites, {}), false);  // without the carried root the block would differ
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ApplyGolden,
                         testing::Values("missing", "crlf", "no_final_line_feed", "two_blocks", "unclosed_block",
                                         "indented_marker", "trailing_white_space"));

TEST_F(HostsFile, ApplyLogsRepairsOfTheOldFile) {
  LogCapture logs;
  write_hosts(fixture("two_blocks.in"));
  ASSERT_TRUE(apply_hosts_block(kSites, kSites));
  write_hosts(fixture("unclosed_block.in"));
  ASSERT_TRUE(apply_hosts_block(kSites, kSites));
  EXPECT_EQ(logs.messages(LogLevel::warn, kTarget),
            (std::vector<std::string>{"hosts: 2 Tallowen blocks found, collapsed to one",
                                      "hosts: unclosed Tallowen block repaired, 3 foreign line(s) kept"}));
}

TEST_F(HostsFile, ApplyWithoutSitesWritesOnlyTheMarkers) {
  write_hosts("127.0.0.1 localhost\n");
  EXPECT_EQ(apply_hosts_block({}, {}), 0u);
  EXPECT_EQ(read_hosts(), "127.0.0.1 localhost\n\n" + std::string(BEGIN_MARKER) + "\n" + std::string(END_MARKER) + "\n");
}

TEST_F(HostsFile, ApplyWithFrontDoorsCountsTwoLinesPerName) {
  const HostsResult<std::size_t> lines = apply_hosts_block(std::vector<std::string>{"https://Video.test"}, {});
  ASSERT_TRUE(lines) << lines.error().text();
  EXPECT_EQ(*lines, 16u);
}

class Utf16File : public HostsFile, public testing::WithParamInterface<const char*> {};

TEST_P(Utf16File, IsNeverRewritten) {
  LogCapture logs;
  const std::string original = fixture(GetParam());
  write_hosts(original);

  const HostsResult<std::size_t> applied = apply_hosts_block(kSites, {});
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().kind, HostsError::Kind::Utf16);
  const HostsResult<bool> intact = hosts_block_intact(kSites, {});
  ASSERT_FALSE(intact);
  EXPECT_EQ(intact.error().kind, HostsError::Kind::Utf16);
  const HostsResult<bool> cleared = clear_hosts_block();
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(*cleared) << "the clear is skipped, and says so";

  EXPECT_EQ(read_hosts(), original);
  EXPECT_EQ(logs.messages(LogLevel::warn, kTarget),
            std::vector<std::string>{"hosts: file is UTF-16, nothing of ours can be in it; clear skipped"});
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Utf16File, testing::Values("bom_ff_fe.in", "bom_fe_ff.in", "nul_byte.in"));

struct Tampering {
  const char* name;
  std::string (*change)(std::string);
  bool intact;
};

std::string replace_once(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST_F(HostsFile, ReadBackSeesChangesInsideTheBlockOnly) {
  const std::string begin(BEGIN_MARKER);
  const std::vector<Tampering> cases = {
      {"unchanged", [](std::string t) { return t; }, true},
      {"line endings", [](std::string t) { return replace_once(replace_once(t, "test\n", "test\r\n"), "TALLOWEN\n", "TALLOWEN\r\n"); }, true},
      {"foreign line added", [](std::string t) { return "10.0.0.9 printer\n" + t + "# mine\n"; }, true},
      {"stray end line outside", [](std::string t) { return "# END TALLOWEN\n" + t; }, true},
      {"host line changed", [](std::string t) { return replace_once(t, "0.0.0.0 video.test", "0.0.0.0 video.tesx"); }, false},
      {"host line indented", [](std::string t) { return replace_once(t, ":: video.test", "  :: video.test"); }, false},
      {"host line removed", [](std::string t) { return replace_once(t, ":: www.video.test\n", ""); }, false},
      {"host line added", [](std::string t) { return replace_once(t, "# END", "0.0.0.0 extra.test\n# END"); }, false},
      {"end line missing", [](std::string t) { return replace_once(t, "# END TALLOWEN\n", ""); }, false},
      {"second begin before", [](std::string t) { return std::string(BEGIN_MARKER) + "\n" + t; }, false},
      {"second block after", [](std::string t) { return t + t.substr(t.find("# BEGIN")); }, false},
      {"no block", [](std::string) { return std::string("127.0.0.1 localhost\n"); }, false},
  };
  write_hosts("127.0.0.1 localhost\n");
  ASSERT_TRUE(apply_hosts_block(kSites, kSites));
  const std::string applied = read_hosts();
  for (const Tampering& tampering : cases) {
    write_hosts(tampering.change(applied));
    EXPECT_EQ(hosts_block_intact(kSites, kSites), tampering.intact) << tampering.name;
  }
}

TEST_F(HostsFile, ClearRemovesTheBlockAndKeepsTheRest) {
  write_hosts(fixture("crlf.in"));
  ASSERT_TRUE(apply_hosts_block(kSites, kSites));
  ASSERT_TRUE(clear_hosts_block());
  EXPECT_EQ(read_hosts(), fixture("crlf.in"));
  EXPECT_EQ(etc_entries(), std::vector<std::string>{"hosts"});
}

TEST_F(HostsFile, ClearWithNothingToChangeWritesNothing) {
  for (const std::string original : {"127.0.0.1 localhost\n", "a\r\nb\r\n", ""}) {
    write_hosts(original);
    const fs::file_time_type before = age_hosts();
    ASSERT_TRUE(clear_hosts_block());
    EXPECT_EQ(fs::last_write_time(hosts()), before) << original;
    EXPECT_EQ(read_hosts(), original);
  }
}

TEST_F(HostsFile, ClearOfMissingFileCreatesNothing) {
  ASSERT_TRUE(clear_hosts_block());
  EXPECT_TRUE(etc_entries().empty());
}

TEST_F(HostsFile, ClearNormalisesTheEndOfTheFile) {
  for (const std::string original : {"127.0.0.1 localhost", "127.0.0.1 localhost\n\n\n", "127.0.0.1 localhost \t\n"}) {
    write_hosts(original);
    ASSERT_TRUE(clear_hosts_block());
    EXPECT_EQ(read_hosts(), "127.0.0.1 localhost\n") << original;
  }
}

TEST_F(HostsFile, StaleTemporaryIsRemovedBeforeWriting) {
  write_hosts("127.0.0.1 localhost\n");
  tallowen::test::write_file(temp(), "left behind by a crash");
  ASSERT_TRUE(apply_hosts_block(kSites, kSites));
  EXPECT_EQ(etc_entries(), std::vector<std::string>{"hosts"});

  tallowen::test::write_file(temp(), "left behind by a crash");
  ASSERT_TRUE(clear_hosts_block());
  EXPECT_EQ(etc_entries(), std::vector<std::string>{"hosts"});
}

// A file that refuses the write fails before anything is read, with the real cause: elevation is named only
// where it would help.
TEST_F(HostsFile, NotWritableFailsBeforeReadingWithTheRealCause) {
  fs::create_directories(hosts());  // a folder where the file should be: it never opens for writing
  const std::string folder = "io: " + hosts().string() + " is a folder, not a file";
  EXPECT_FALSE(hosts_writable());
  EXPECT_EQ(apply_hosts_block(kSites, {}).error().text(), folder);
  EXPECT_EQ(clear_hosts_block().error().text(), folder);
  EXPECT_EQ(clear_hosts_and_flush().error().kind, HostsError::Kind::Io);
  fs::remove(hosts());

  // Not root: elevation would help.
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(100);
    const std::optional<HostsError> refusal = hosts_write_refusal();
    ::_exit(refusal && refusal->kind == HostsError::Kind::NotAdmin && refusal->detail == hosts().string() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // Immutable: even root may not change it.
  write_hosts("127.0.0.1 localhost\n");
  {
    tallowen::test::ImmutableFile immutable(hosts());
    if (!immutable.set()) GTEST_SKIP() << "this file system keeps no immutable flag";
    EXPECT_EQ(clear_hosts_block().error().text(), "io: " + hosts().string() + " is immutable (chattr +i)");
  }
}

TEST_F(HostsFile, WritableProbesOnlyWhenTheFileIsMissing) {
  EXPECT_TRUE(hosts_writable());  // missing: the probe can be created beside it, and is removed again
  EXPECT_TRUE(etc_entries().empty());

  tallowen::test::write_file(temp(), "stale");
  EXPECT_FALSE(hosts_writable());  // missing, and the probe name is taken

  write_hosts("127.0.0.1 localhost\n");
  EXPECT_TRUE(hosts_writable());  // present: opened, no probe made
  EXPECT_EQ(tallowen::test::read_file(temp()), "stale");
}

// The apply's one open tells what hosts_writable would: a missing file is created when the folder lets the
// temporary file be made, and the apply is refused with the cause when it does not.
TEST_F(HostsFile, ApplyToAMissingFileCreatesItOrIsRefusedAsWritableWouldSay) {
  tallowen::test::write_file(temp(), "stale");
  EXPECT_EQ(apply_hosts_block(kSites, {}).error().text(),
            "io: " + temp().string() + ": File exists (os error 17)");
  EXPECT_FALSE(fs::exists(hosts()));

  fs::remove(temp());
  ASSERT_TRUE(apply_hosts_block(kSites, {}));
  EXPECT_EQ(read_hosts(), "\n" + hosts_block_lines(kSites, {}).text);
  EXPECT_EQ(etc_entries(), std::vector<std::string>{"hosts"});
}

// The replacement keeps the file's permission bits.
TEST_F(HostsFile, ApplyKeepsTheFileMode) {
  write_hosts("127.0.0.1 localhost\n");
  ASSERT_EQ(::chmod(hosts().c_str(), 0640), 0);
  ASSERT_TRUE(apply_hosts_block(kSites, {}));
  struct stat info{};
  ASSERT_EQ(::stat(hosts().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

TEST_F(HostsFile, FailedRenameFallsBackToWritingInPlace) {
  LogCapture logs;
  write_hosts("127.0.0.1 localhost\n");
  struct stat before{};
  ASSERT_EQ(::stat(hosts().c_str(), &before), 0);

  HostsWriteFaults faults;
  faults.atomic.fail_at = tallowen::platform::ReplaceStep::rename;
  ASSERT_TRUE(write_hosts_file("127.0.0.1 localhost\n\n# new\n", faults));

  EXPECT_EQ(read_hosts(), "127.0.0.1 localhost\n\n# new\n");
  struct stat after{};
  ASSERT_EQ(::stat(hosts().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(etc_entries(), std::vector<std::string>{"hosts"});
  EXPECT_EQ(logs.messages(LogLevel::warn, kTarget),
            std::vector<std::string>{"atomic hosts write failed (rename " + hosts().string() +
                                     ": Input/output error (os error 5)); falling back to in-place write"});
}

TEST_F(HostsFile, FailedInPlaceFallbackRestoresTheOriginalBytes) {
  const std::string original = fixture("crlf.in");
  write_hosts(original);

  HostsWriteFaults faults;
  faults.atomic.fail_at = tallowen::platform::ReplaceStep::rename;
  faults.in_place.fail_mid_write = true;
  const HostsResult<void> written = write_hosts_file(std::string(10'000, '#'), faults);

  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, HostsError::Kind::Io);
  EXPECT_EQ(written.error().text(), "io: write " + hosts().string() + ": Input/output error (os error 5)");
  EXPECT_EQ(read_hosts(), original);
  EXPECT_EQ(etc_entries(), std::vector<std::string>{"hosts"});
}

std::vector<std::string> sites_numbered(int count) {
  std::vector<std::string> sites;
  for (int n = 0; n < count; ++n) sites.push_back("site" + std::to_string(n) + ".test");
  return sites;
}

// An in-place write of a shorter block killed between its write and its truncate: the next operation finishes
// it from the redo record, and a clear leaves exactly the user's lines.
TEST_F(HostsFile, AWriteKilledBeforeItsTruncateIsFinishedByTheNextOperation) {
  LogCapture logs;
  const std::string user = "127.0.0.1 localhost\n# mine\n";
  write_hosts(user);
  ASSERT_TRUE(apply_hosts_block(sites_numbered(8), {}));
  const std::string intended = render_hosts_text(read_hosts(), hosts_block_lines(sites_numbered(2), {}).text)->text;

  HostsWriteFaults killed;
  killed.atomic.fail_at = tallowen::platform::ReplaceStep::rename;
  killed.in_place.die_before_truncate = true;
  ASSERT_FALSE(write_hosts_file(intended, killed));
  ASSERT_GT(read_hosts().size(), intended.size());  // the old tail is still there
  // The record holds what the write changes, nothing of the user's lines before it.
  EXPECT_EQ(tallowen::test::read_file(root_ / "etc" / "hosts.tallowen.redo").find("# mine"), std::string::npos);

  EXPECT_EQ(hosts_block_intact(sites_numbered(2), {}), true);  // finished first, then read back
  EXPECT_EQ(read_hosts(), intended);
  EXPECT_EQ(etc_entries(), std::vector<std::string>{"hosts"});
  EXPECT_EQ(logs.messages(LogLevel::warn, kTarget).back(),
            "hosts: finished an interrupted write from " + (root_ / "etc" / "hosts.tallowen.redo").string());

  ASSERT_TRUE(clear_hosts_block());
  EXPECT_EQ(read_hosts(), user);
}

// The same tear without its record (an older version wrote it, or the record never reached the disk): the
// read-back sees the tail, and a clear removes every line of it.
TEST_F(HostsFile, ATornTailWithoutItsRecordFailsTheReadBackAndIsCleared) {
  LogCapture logs;
  const std::string user = "127.0.0.1 localhost\n# mine\n";
  write_hosts(user);
  ASSERT_TRUE(apply_hosts_block(sites_numbered(8), {}));
  const std::string old_text = read_hosts();
  const std::string intended = render_hosts_text(old_text, hosts_block_lines(sites_numbered(2), {}).text)->text;
  write_hosts(intended + old_text.substr(intended.size()));

  EXPECT_EQ(hosts_block_intact(sites_numbered(2), {}), false);
  ASSERT_TRUE(apply_hosts_block(sites_numbered(2), {}));
  EXPECT_EQ(read_hosts(), intended);
  EXPECT_EQ(hosts_block_intact(sites_numbered(2), {}), true);
  EXPECT_EQ(logs.messages(LogLevel::warn, kTarget).back(),
            "hosts: the tail a cut-short write left behind the block removed (1 time(s))");

  write_hosts(intended + old_text.substr(intended.size()));
  ASSERT_TRUE(clear_hosts_block());
  EXPECT_EQ(read_hosts(), user);
}

// The same tear, then the administrator's edit: the record no longer fits the file and its old text is never put
// back. The clear (what `--cleanup` runs), the read-back and the next apply each keep the user's lines, the new
// one too, where they stand (after the empty line that stood before the block), and remove every line of ours.
TEST_F(HostsFile, AFileEditedAfterATornWriteKeepsTheEditAndLosesOnlyTheBlock) {
  const std::string user = "127.0.0.1 localhost\n# mine\n";
  const std::string printer = "10.0.0.9 printer.home\n";
  const fs::path record = root_ / "etc" / "hosts.tallowen.redo";
  for (const char* next : {"clear", "read-back", "apply"}) {
    SCOPED_TRACE(next);
    LogCapture logs;
    write_hosts(user);
    ASSERT_TRUE(apply_hosts_block(sites_numbered(8), {}));
    const std::string intended = render_hosts_text(read_hosts(), hosts_block_lines(sites_numbered(2), {}).text)->text;
    HostsWriteFaults killed;
    killed.atomic.fail_at = tallowen::platform::ReplaceStep::rename;
    killed.in_place.die_before_truncate = true;
    ASSERT_FALSE(write_hosts_file(intended, killed));
    write_hosts(read_hosts() + printer);

    if (std::string_view(next) == "clear") {
      ASSERT_TRUE(clear_hosts_block());
      EXPECT_EQ(read_hosts(), user + "\n" + printer);
    } else if (std::string_view(next) == "read-back") {
      EXPECT_EQ(hosts_block_intact(sites_numbered(2), {}), false);
      EXPECT_EQ(read_hosts(), user + "\n" + printer);
    } else {
      ASSERT_TRUE(apply_hosts_block(sites_numbered(2), {}));
      EXPECT_EQ(read_hosts(), user + "\n" + printer + "\n" + hosts_block_lines(sites_numbered(2), {}).text);
      ASSERT_TRUE(clear_hosts_block());
      EXPECT_EQ(read_hosts(), user + "\n" + printer);
    }
    EXPECT_FALSE(fs::exists(record));
    EXPECT_TRUE(std::ranges::any_of(logs.messages(LogLevel::warn, kTarget), [&](const std::string& line) {
      return line == "hosts: the file changed after an interrupted write: the block removed, the other lines kept, "
                     "the record " + record.string() + " dropped";
    }));
  }
}

// A block the user's lines came to follow (added after it) leaves alone: the empty line before it is the start of
// the user's lines now and stays. Writing the block again and clearing it add and take nothing more.
TEST_F(HostsFile, LinesAddedAfterTheBlockKeepTheEmptyLineBeforeThem) {
  write_hosts("127.0.0.1 localhost\n");
  ASSERT_TRUE(apply_hosts_block(kSites, {}));
  write_hosts(read_hosts() + "10.0.0.9 printer.home\n");
  const std::string users = "127.0.0.1 localhost\n\n10.0.0.9 printer.home\n";
  ASSERT_TRUE(clear_hosts_block());
  EXPECT_EQ(read_hosts(), users);
  for (int cycle = 0; cycle < 2; ++cycle) {
    ASSERT_TRUE(apply_hosts_block(kSites, {}));
    EXPECT_EQ(read_hosts(), users + "\n" + hosts_block_lines(kSites, {}).text);
    ASSERT_TRUE(clear_hosts_block());
    EXPECT_EQ(read_hosts(), users);
  }
}

TEST_F(HostsFile, FlushReportsItsCommand) {
  struct FlushCase {
    std::vector<std::string> command;
    LogLevel level;
    std::string message;
  };
  const std::vector<FlushCase> cases = {
      {{"true"}, LogLevel::debug, "DNS resolver cache flushed"},
      {{"sh", "-c", "echo 'resolver busy' >&2; exit 3"}, LogLevel::warn,
       "sh -c echo 'resolver busy' >&2; exit 3 returned non-zero: resolver busy"},
      {{"sh", "-c", "printf 'bad \\377 byte' >&2; exit 1"}, LogLevel::warn,
       "sh -c printf 'bad \\377 byte' >&2; exit 1 returned non-zero: bad \xEF\xBF\xBD byte"},
      {{"/nonexistent/flush"}, LogLevel::warn,
       "failed to spawn /nonexistent/flush: run /nonexistent/flush: No such file or directory (os error 2)"},
  };
  for (const FlushCase& c : cases) {
    LogCapture logs;
    tallowen::platform::set_dns_flush_command(c.command);
    flush_dns_cache();
    EXPECT_EQ(logs.messages(c.level, kTarget), std::vector<std::string>{c.message});
  }
}

TEST_F(HostsFile, NothingToFlushLogsNothing) {
  LogCapture logs;
  flush_dns_cache();  // the default: a temporary system root has no resolver cache of its own
  tallowen::platform::set_dns_flush_command(std::vector<std::string>{});
  flush_dns_cache();
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(HostsFile, ClearAndFlushFlushesOnlyAfterSuccess) {
  LogCapture logs;
  tallowen::platform::set_dns_flush_command(std::vector<std::string>{"true"});
  write_hosts("127.0.0.1 localhost\n");
  ASSERT_TRUE(clear_hosts_and_flush());
  EXPECT_EQ(logs.messages(LogLevel::debug, kTarget), std::vector<std::string>{"DNS resolver cache flushed"});
}

// Root only: in a private mount namespace, our file mounted over /etc/hosts, the C library's resolver
// answers a blocked name with the block's addresses. The real /etc/hosts is never written.
TEST_F(HostsFile, ResolverAnswersBlockedNameWithUnroutableAddress) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  if (!tallowen::platform::find_program("unshare") || !tallowen::platform::find_program("getent")) {
    GTEST_SKIP() << "unshare or getent is not installed";
  }
  const auto probe = tallowen::platform::run_child({{"unshare", "--mount", "true"}, {}, std::chrono::seconds(30)});
  if (!probe || probe->exit_code != 0) GTEST_SKIP() << "private mount namespaces are not available here";

  const std::string real_hosts = tallowen::test::read_file("/etc/hosts");
  write_hosts("127.0.0.1 localhost\n");
  const std::string blocked = "tallowen-resolver-" + std::to_string(::getpid()) + ".test";
  ASSERT_TRUE(apply_hosts_block(std::vector<std::string>{blocked}, {}));

  const auto lookup = [&](const char* database) {
    // The file and the name reach the shell as positional arguments, never as script text.
    return tallowen::platform::run_child(
        {{"unshare", "--mount", "sh", "-c", "mount --bind \"$0\" /etc/hosts && getent \"$1\" \"$2\"",
          hosts().string(), database, blocked},
         {},
         std::chrono::seconds(30)});
  };
  const auto v4 = lookup("ahostsv4");
  ASSERT_TRUE(v4) << v4.error();
  EXPECT_EQ(v4->exit_code, 0) << v4->stderr_bytes;
  EXPECT_TRUE(v4->stdout_bytes.starts_with("0.0.0.0 ")) << v4->stdout_bytes;
  const auto any = lookup("hosts");  // getent asks for IPv6 first, which the block answers with ::
  ASSERT_TRUE(any) << any.error();
  EXPECT_EQ(any->exit_code, 0) << any->stderr_bytes;
  EXPECT_TRUE(any->stdout_bytes.starts_with(":: ")) << any->stdout_bytes;
  EXPECT_NE(any->stdout_bytes.find(blocked), std::string::npos);

  EXPECT_EQ(tallowen::test::read_file("/etc/hosts"), real_hosts);
}

}  // namespace
}  // namespace tallowen::blocking
