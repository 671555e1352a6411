#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bin/tallowen-blocker/enforcement_store.hpp"
#include "bin/tallowen-blocker/exec_watcher.hpp"
#include "bin/tallowen-blocker/service_shared.hpp"
#include "bin/tallowen-blocker/tick.hpp"
#include "bin/tallowen-blocker/ticker.hpp"
#include "blocker_env.hpp"
#include "quiet_tick.hpp"
#include "blocking/hosts.hpp"
#include "platform/clock.hpp"
#include "platform/fake/process_table.hpp"
#include "support/scoped_env.hpp"

namespace tallowen::blocker {
namespace {

using tallowen::records::AppEnforceEntry;
using tallowen::records::kNoEndMs;
using tallowen::platform::FakeProcessTable;
using tallowen::platform::ProcessEvent;
using tallowen::platform::ProcessNotice;
using tallowen::platform::ProcessRecord;
using tallowen::test::BlockerEnvironment;
using tallowen::test::without_self_check;
using tallowen::test::read_file;
using tallowen::test::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr uint64_t kStart = 1'800'000'000'000;
constexpr std::string_view kLocalhost = "127.0.0.1 localhost\n";
constexpr std::string_view kRepairLine = "hosts block missing or altered on disk; repairing (external rewrite)";
constexpr std::string_view kGiveUpLine =
    "hosts block missing or altered on disk; repairing one last time: an external tool keeps removing it, giving up "
    "until the site set changes";

// The file's identity and time of last change: a rewrite through the temporary file changes the inode.
struct FileStamp {
  ino_t inode = 0;
  timespec modified{};
  bool operator==(const FileStamp& other) const {
    return inode == other.inode && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec;
  }
};

FileStamp stamp(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  return FileStamp{info.st_ino, info.st_mtim};
}

// A process table that runs a hook before its first termination, standing in for a SetApps that arrives
// while the kill pass runs without the store lock.
class HookedProcessTable final : public tallowen::platform::ProcessTable {
 public:
  FakeProcessTable inner;
  std::function<void()> before_first_kill;
  std::function<void()> after_each_kill;
  std::optional<uint64_t> table_version;  // what version() answers
  int visits = 0;

  tallowen::Result<std::vector<ProcessRecord>> snapshot() override {
    ++visits;
    return inner.snapshot();
  }
  std::optional<uint64_t> version() override { return table_version; }
  std::optional<ProcessRecord> describe(uint32_t pid) override { return inner.describe(pid); }
  std::optional<std::string> program_started(uint32_t pid) override { return inner.program_started(pid); }
  tallowen::Status terminate(const ProcessRecord& listed) override {
    if (before_first_kill) std::exchange(before_first_kill, nullptr)();
    tallowen::Status status = inner.terminate(listed);
    if (after_each_kill) after_each_kill();
    return status;
  }
};

class EnforcementTick : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(hosts_path(), std::string(kLocalhost));
  }

  std::filesystem::path hosts_path() const { return env_.root() / "etc" / "hosts"; }
  // The state file of root, whose are the orders without a sender.
  std::filesystem::path state_file() const { return env_.program_data() / "tallowen-enforce.d" / "0.json"; }

  // Orders as if read from the state file.
  void set_orders(std::vector<AppEnforceEntry> orders) {
    std::lock_guard lock(shared_.store->mutex);
    shared_.store->store.reset(std::move(orders));
  }
  std::vector<AppEnforceEntry> orders() {
    std::lock_guard lock(shared_.store->mutex);
    return shared_.store->store.entries;
  }
  blocker::BlockedStartRing hits() {
    std::lock_guard lock(shared_.store->mutex);
    return shared_.store->store.blocked_starts;
  }
  struct PublishedRoots {
    std::vector<std::string> roots;
  };
  PublishedRoots live_roots() { return {shared_.live_roots->roots()}; }

  // The time of pass n: the first pass runs at kStart, one second apart.
  static uint64_t time_of(uint64_t pass) { return kStart + (pass - 1) * 1'000; }

  // Runs passes until the pass number reaches `last`, each at its own second.
  void run_until(uint64_t last, tallowen::platform::ProcessTable& processes) {
    while (state_.pass < last) {
      const uint64_t now = time_of(state_.pass + 1);
      clock_->set_wall_ms(static_cast<int64_t>(now));
      run_pass(state_, shared_, now, processes);
    }
  }
  void run_until(uint64_t last) { run_until(last, processes_); }

  // The log lines written since the last call, without the DNS policy layer's (tested on their own).
  std::vector<std::string> new_log_lines() {
    const std::vector<std::string> all = env_.log_messages();
    std::vector<std::string> fresh;
    for (auto line = all.begin() + static_cast<std::ptrdiff_t>(seen_lines_); line != all.end(); ++line) {
      if (!line->starts_with("nrpt")) fresh.push_back(*line);
    }
    seen_lines_ = all.size();
    return fresh;
  }

  std::string block_for(const std::vector<std::string>& sites) const {
    return tallowen::blocking::hosts_block_lines(sites, {}).text;
  }
  bool file_holds_block_for(const std::vector<std::string>& sites) const {
    return read_file(hosts_path()).find(block_for(sites)) != std::string::npos;
  }

  BlockerEnvironment env_;
  std::shared_ptr<tallowen::platform::TestClock> clock_ =
      std::make_shared<tallowen::platform::TestClock>(static_cast<int64_t>(kStart));
  ServiceShared shared_;
  TickState state_ = without_self_check();
  FakeProcessTable processes_;
  std::size_t seen_lines_ = 0;
  tallowen::test::ScopedClock clock_guard_{clock_};
};

TEST_F(EnforcementTick, TheFirstPassClearsAnOldBlockAndUnchangedPassesWriteNothing) {
  write_file(hosts_path(), std::string(kLocalhost) + "\n" + block_for({"old.com"}));
  run_until(1);
  EXPECT_EQ(read_file(hosts_path()), kLocalhost);
  EXPECT_THAT(new_log_lines(), ElementsAre("hosts block cleared (no live site)"));

  const FileStamp cleared = stamp(hosts_path());
  run_until(101);
  EXPECT_THAT(new_log_lines(), IsEmpty());
  EXPECT_EQ(stamp(hosts_path()), cleared);
  EXPECT_FALSE(std::filesystem::exists(state_file()));
  EXPECT_EQ(processes_.snapshots_taken, 0);  // no executable, no process list
}

TEST_F(EnforcementTick, ALiveOrderIsWrittenOnceAndLeftAloneWhileUnchanged) {
  // The same site with and without a scheme, in two orders, is one site.
  set_orders({{{}, {"https://News.com"}, 0, kNoEndMs, 1, false}, {{}, {"news.com"}, 0, kNoEndMs, 2, false}});
  run_until(1);
  EXPECT_TRUE(file_holds_block_for({"news.com"}));
  const std::vector<std::string> lines = new_log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::MatchesRegex("hosts block: 1 domain\\(s\\) -> [0-9]+ host line\\(s\\)"));
  EXPECT_EQ(live_roots().roots, (std::vector<std::string>{"news.com"}));

  const FileStamp written = stamp(hosts_path());
  run_until(101);  // five read-backs among them
  EXPECT_THAT(new_log_lines(), IsEmpty());
  EXPECT_EQ(stamp(hosts_path()), written);
  EXPECT_EQ(state_.last_sites, (std::vector<std::string>{"news.com"}));
}

TEST_F(EnforcementTick, EndedOrdersGoOnTheirPassAndLaterOnesWait) {
  set_orders({{{"old.exe"}, {"ended.com"}, 0, time_of(3), 1, false},
              {{"later.exe"}, {"later.com"}, time_of(5), kNoEndMs, 2, false}});
  processes_.processes = {{40, "later.exe", false, 1000}};
  run_until(2);
  EXPECT_TRUE(file_holds_block_for({"ended.com"}));
  EXPECT_FALSE(std::filesystem::exists(state_file()));

  run_until(3);  // until_ms equals now: removed, the state file written, the block cleared
  ASSERT_EQ(orders().size(), 1u);
  EXPECT_EQ(orders()[0].id, 2u);
  EXPECT_EQ(read_file(state_file()), tallowen::records::write_text(blocker::EnforceFile{2, orders()}));
  EXPECT_EQ(read_file(hosts_path()), kLocalhost);
  EXPECT_TRUE(live_roots().roots.empty());
  EXPECT_TRUE(processes_.terminated.empty());  // the later order is stored but not enforced yet

  run_until(5);
  EXPECT_TRUE(file_holds_block_for({"later.com"}));
  EXPECT_EQ(processes_.terminated, (std::vector<uint32_t>{40}));
}

// The clock steps forward past a user's hard lock, the tick releases it, the clock steps back (an NTP step) and
// the same user sends another order: the ended lock stays ended, in force and in the user's file.
TEST_F(EnforcementTick, AHardLockTheTickEndedNeverComesBackAfterTheClockSteppedBack) {
  constexpr uint32_t kUser = 1000;
  const auto send = [&](std::vector<AppEnforceEntry> orders, uint64_t now) -> std::optional<std::string> {
    auto admitted = admit_orders(std::move(orders), kUser, now, kUser);
    EXPECT_TRUE(admitted.has_value());
    if (!admitted) return std::nullopt;
    auto outcome = set_sender_orders(*shared_.store, std::move(admitted->orders), kUser, now, kUser);
    EXPECT_TRUE(outcome.has_value());
    if (!outcome) return std::nullopt;
    EXPECT_TRUE(save_through(*shared_.store, kUser, outcome->revision).has_value());
    return outcome->change;
  };
  send({{{"locked.exe"}, {"locked.com"}, 0, kStart + 60'000, 7, true}}, kStart);
  run_until(1);
  EXPECT_TRUE(file_holds_block_for({"locked.com"}));

  const uint64_t forward = kStart + 120'000;
  clock_->set_wall_ms(static_cast<int64_t>(forward));
  run_pass(state_, shared_, forward, processes_);
  EXPECT_TRUE(orders().empty());
  EXPECT_EQ(read_file(hosts_path()), kLocalhost);

  const uint64_t back = kStart + 2'000;
  clock_->set_wall_ms(static_cast<int64_t>(back));
  EXPECT_EQ(send({{{"other.exe"}, {}, 0, back + 600'000, 8, false}}, back),
            "set app enforcement: 1 entr(ies), 0 live hard lock(s)");
  run_pass(state_, shared_, back + 500, processes_);
  ASSERT_EQ(orders().size(), 1u);
  EXPECT_EQ(orders()[0].executables, (std::vector<std::string>{"other.exe"}));
  EXPECT_EQ(read_file(hosts_path()), kLocalhost);
  EXPECT_EQ(read_file(env_.program_data() / "tallowen-enforce.d" / "1000.json"),
            tallowen::records::write_text(blocker::EnforceFile{2, orders()}));
}

TEST_F(EnforcementTick, AnOutsideEditIsFoundEveryTwentiethPassAndRepairedAtMostThreeTimes) {
  set_orders({{{}, {"news.com"}, 0, kNoEndMs, 1, false}});
  run_until(1);
  new_log_lines();
  const auto delete_block = [&] { write_file(hosts_path(), std::string(kLocalhost)); };

  delete_block();
  run_until(19);
  EXPECT_THAT(new_log_lines(), IsEmpty());
  EXPECT_FALSE(file_holds_block_for({"news.com"}));
  run_until(20);  // found, repaired on the next pass
  EXPECT_THAT(new_log_lines(), ElementsAre(kRepairLine));
  EXPECT_FALSE(file_holds_block_for({"news.com"}));
  run_until(21);
  EXPECT_TRUE(file_holds_block_for({"news.com"}));
  EXPECT_THAT(new_log_lines(), ElementsAre(::testing::StartsWith("hosts block: 1 domain(s)")));

  // Found again at 40 and 60: under 60 passes after the counted repair, ignored.
  delete_block();
  run_until(79);
  EXPECT_THAT(new_log_lines(), IsEmpty());
  EXPECT_FALSE(file_holds_block_for({"news.com"}));
  run_until(81);
  EXPECT_THAT(new_log_lines(), ElementsAre(kRepairLine, ::testing::StartsWith("hosts block: 1 domain(s)")));
  EXPECT_TRUE(file_holds_block_for({"news.com"}));

  delete_block();
  run_until(141);
  EXPECT_THAT(new_log_lines(), ElementsAre(kGiveUpLine, ::testing::StartsWith("hosts block: 1 domain(s)")));
  EXPECT_TRUE(file_holds_block_for({"news.com"}));

  // Given up: no more read-back until the site set changes.
  delete_block();
  run_until(400);
  EXPECT_THAT(new_log_lines(), IsEmpty());
  EXPECT_FALSE(file_holds_block_for({"news.com"}));
  set_orders({{{}, {"news.com", "chat.com"}, 0, kNoEndMs, 1, false}});
  run_until(401);
  EXPECT_TRUE(file_holds_block_for({"chat.com", "news.com"}));
}

TEST_F(EnforcementTick, AUtf16HostsFileIsLoggedOnceAndNotRetriedUntilTheSitesChange) {
  const std::string utf16("\xFF\xFE" "1\0" "2\0" "7\0", 8);
  write_file(hosts_path(), utf16);
  set_orders({{{}, {"news.com"}, 0, kNoEndMs, 1, false}});
  const std::string failed = fmt::format("hosts apply failed: {} (not retried until the site set changes)",
                                         tallowen::blocking::HostsError::utf16().text());
  run_until(1);
  EXPECT_THAT(new_log_lines(), ElementsAre(failed));
  const FileStamp untouched = stamp(hosts_path());
  run_until(200);
  EXPECT_THAT(new_log_lines(), IsEmpty());
  EXPECT_EQ(stamp(hosts_path()), untouched);
  EXPECT_EQ(read_file(hosts_path()), utf16);

  set_orders({{{}, {"news.com", "chat.com"}, 0, kNoEndMs, 1, false}});
  run_until(201);
  EXPECT_THAT(new_log_lines(), ElementsAre(failed));
}

TEST_F(EnforcementTick, AClearSkippedOnAUtf16FileIsNeverLoggedAsDone) {
  set_orders({{{}, {"news.com"}, 0, time_of(3), 1, false}});
  run_until(2);
  EXPECT_TRUE(file_holds_block_for({"news.com"}));
  new_log_lines();
  // Another program rewrites the file as UTF-16; then the last site ends.
  const std::string utf16("\xFF\xFE" "1\0" "2\0" "7\0", 8);
  write_file(hosts_path(), utf16);
  run_until(3);
  EXPECT_THAT(new_log_lines(), IsEmpty());
  EXPECT_EQ(read_file(hosts_path()), utf16);
  EXPECT_TRUE(state_.hosts_layer.applied.empty());  // nothing of ours is in it: nothing to retry
  run_until(30);
  EXPECT_THAT(new_log_lines(), IsEmpty());
}

TEST_F(EnforcementTick, FailedWritesWaitOneTwoFourUpToSixtyPassesThenRecover) {
  // A folder in the hosts file's place cannot be opened for writing.
  std::filesystem::remove(hosts_path());
  std::filesystem::create_directories(hosts_path());
  set_orders({{{}, {"news.com"}, 0, kNoEndMs, 1, false}});
  std::vector<uint64_t> attempted;
  uint32_t attempts = 0;
  while (state_.pass < 190) {
    run_until(state_.pass + 1);
    if (state_.hosts_layer.attempts != attempts) attempted.push_back(state_.pass);
    attempts = state_.hosts_layer.attempts;
  }
  EXPECT_EQ(attempted, (std::vector<uint64_t>{1, 2, 4, 8, 16, 32, 64, 124, 184}));
  EXPECT_THAT(new_log_lines(),
              ElementsAre(fmt::format("hosts apply failed: io: {} is a folder, not a file "
                                      "(retrying with a growing pause)",
                                      hosts_path().string())));

  std::filesystem::remove(hosts_path());
  write_file(hosts_path(), std::string(kLocalhost));
  run_until(243);
  EXPECT_FALSE(file_holds_block_for({"news.com"}));
  run_until(244);
  EXPECT_TRUE(file_holds_block_for({"news.com"}));
  EXPECT_THAT(new_log_lines(), ElementsAre("hosts write recovered", ::testing::StartsWith("hosts block: 1 domain(s)")));
}

// With no order stored and every layer as it should be, the tick may sleep until the next read-back of the
// rules (every 20th pass) or the next retry of a failed write; anything stored, started or not, or a sink still
// wanted keeps it at one pass a second.
TEST_F(EnforcementTick, WithNothingOrderedTheTickMaySleepUntilTheNextReadBackOrRetry) {
  run_until(1);
  EXPECT_EQ(passes_until_needed(state_, shared_), 19u);
  run_until(20);
  EXPECT_EQ(passes_until_needed(state_, shared_), 20u);

  shared_.sink_wanted->store(true);
  EXPECT_EQ(passes_until_needed(state_, shared_), 1u);
  shared_.sink_wanted->store(false);

  set_orders({{{}, {}, time_of(100), kNoEndMs, 1, false}});  // stored, not started
  run_until(21);
  EXPECT_EQ(passes_until_needed(state_, shared_), 1u);
  set_orders({{{"game"}, {}, 0, kNoEndMs, 1, false}});
  run_until(22);
  EXPECT_EQ(passes_until_needed(state_, shared_), 1u);

  // A block that cannot be cleared: the sleep ends at each retry, once the sink's grace after the last site is over.
  set_orders({{{}, {"news.com"}, 0, kNoEndMs, 1, false}});
  run_until(23);
  std::filesystem::remove(hosts_path());
  std::filesystem::create_directories(hosts_path());
  set_orders({});
  for (uint64_t pass = 24; pass < 100; ++pass) {
    run_until(pass);
    const uint64_t retry = state_.hosts_layer.next_retry;
    ASSERT_GT(retry, pass);
    const uint64_t expected = pass < state_.sink_grace_until ? 1 : std::min(retry - pass, 20 - pass % 20);
    EXPECT_EQ(passes_until_needed(state_, shared_), expected) << "pass " << pass;
  }
  EXPECT_EQ(state_.sink_grace_until, 24u + kSinkGracePasses);  // the pass that found the site gone
}

TEST_F(EnforcementTick, TheLastSiteEndingClearsTheBlockAndTheRoots) {
  set_orders({{{}, {"news.com"}, 0, time_of(3), 1, false}});
  run_until(2);
  EXPECT_EQ(live_roots().roots, (std::vector<std::string>{"news.com"}));
  EXPECT_TRUE(state_.had_roots);
  run_until(3);
  EXPECT_EQ(read_file(hosts_path()), kLocalhost);
  EXPECT_TRUE(live_roots().roots.empty());
  EXPECT_FALSE(state_.had_roots);
  EXPECT_EQ(state_.sink_grace_until, 3u + kSinkGracePasses);
  EXPECT_THAT(new_log_lines(), ElementsAre(::testing::StartsWith("hosts block: 1 domain(s)"),
                                           "hosts block cleared (no live site)"));
}

TEST_F(EnforcementTick, ALargeBlockIsWrittenWithAWarningAboveFiveThousandLines) {
  // Each of these names gives itself and its "www." form: four host lines.
  std::vector<std::string> sites;
  for (int i = 0; i < 1'250; ++i) sites.push_back(fmt::format("n{}.news.com", i));
  set_orders({{{}, sites, 0, kNoEndMs, 1, false}});
  run_until(1);
  EXPECT_THAT(new_log_lines(), ElementsAre("hosts block: 1250 domain(s) -> 5000 host line(s)"));

  sites.push_back("n1250.news.com");
  set_orders({{{}, sites, 0, kNoEndMs, 1, false}});
  run_until(2);
  EXPECT_THAT(new_log_lines(), ElementsAre("hosts block: 1251 domain(s) -> 5004 host line(s)",
                                           "hosts block is large (5004 lines > 5000): the DNS Client may slow down"));
}

TEST_F(EnforcementTick, KillsWhatStartedOrdersBlockAndRecordsOneHitPerOrder) {
  const AppEnforceEntry game{{"Game.exe", "chat"}, {}, 0, kNoEndMs, 7, false};
  const AppEnforceEntry anonymous{{"tool"}, {}, 0, kNoEndMs, 0, false};
  set_orders({game, anonymous});
  processes_.processes = {{10, "game.exe", false, 1000}, {11, "chat", false, 1000}, {12, "editor", false, 1000},
                          {13, "tool.exe", false, 1000}, {14, "explorer.exe", false, 1000}};
  run_until(1);
  EXPECT_THAT(processes_.terminated, ElementsAre(10u, 11u, 13u));
  EXPECT_THAT(new_log_lines(), ElementsAre("hosts block cleared (no live site)",
                                           R"(killed 3 blocked process(es): ["game.exe", "chat", "tool.exe"])"));
  EXPECT_EQ(hits(), (blocker::BlockedStartRing{{blocker::entry_fingerprint(game), 7, time_of(1)}}));

  // Killed again a second later, unchanged: still the one hit with the first time, until it is 30 s old.
  processes_.processes = {{20, "game.exe", false, 1000}};
  run_until(30);
  EXPECT_EQ(processes_.terminated.back(), 20u);
  EXPECT_EQ(hits(), (blocker::BlockedStartRing{{blocker::entry_fingerprint(game), 7, time_of(1)}}));
  run_until(31);
  EXPECT_THAT(hits(), IsEmpty());
}

TEST_F(EnforcementTick, AProtectedProgramAnOrderNamesIsLoggedOncePerNameAndOrderAndNeverEnded) {
  const AppEnforceEntry first{{"sshd", "SSHD.exe", "game"}, {}, 0, kNoEndMs, 5, false, 1000};
  const AppEnforceEntry second{{"sshd"}, {}, 0, kNoEndMs, 6, false, 1000};
  set_orders({first, second});
  const std::vector<ProcessRecord> running = {{10, "sshd", false, 1000}, {11, "game", false, 1000}};
  processes_.processes = running;
  run_until(1);
  EXPECT_THAT(processes_.terminated, ElementsAre(11u));
  EXPECT_THAT(new_log_lines(),
              ElementsAre(R"(order 5 of uid 1000 names the protected program "sshd": never ended)",
                          R"(order 5 of uid 1000 names the protected program "SSHD.exe": never ended)",
                          R"(order 6 of uid 1000 names the protected program "sshd": never ended)",
                          "hosts block cleared (no live site)", R"(killed 1 blocked process(es): ["game"])"));

  // Pass after pass, and after a change of the same orders, nothing more is said of them.
  processes_.processes = running;
  run_until(30);
  AppEnforceEntry renewed = first;
  renewed.until_ms = time_of(100);
  set_orders({renewed, second});
  run_until(40);
  EXPECT_THAT(processes_.terminated, ElementsAre(11u, 11u));
  EXPECT_THAT(new_log_lines(), ElementsAre(R"(killed 1 blocked process(es): ["game"])"));
  // Another order naming one is said once.
  set_orders({renewed, second, {{"sudo"}, {}, 0, kNoEndMs, 7, false, 1000}});
  run_until(41);
  EXPECT_THAT(new_log_lines(), ElementsAre(R"(order 7 of uid 1000 names the protected program "sudo": never ended)"));
}

TEST_F(EnforcementTick, AUsersOrderNeverEndsAProcessThatIsNotWhollyThatUsers) {
  // Set-user-ID-like processes: effective user 1000, real or saved another user's; root's order ends them.
  set_orders({{{"game"}, {}, 0, kNoEndMs, 5, false, 1000}});
  processes_.processes = {{10, "game", false, 1000, false, true}, {11, "game", false, 1000}};
  run_until(1);
  EXPECT_THAT(processes_.terminated, ElementsAre(11u));
  set_orders({{{"game"}, {}, 0, kNoEndMs, 5, false, 0}});
  run_until(2);
  EXPECT_THAT(processes_.terminated, ElementsAre(11u, 10u));
}

TEST_F(EnforcementTick, AnOrderReplacedDuringTheKillPassGetsNoHit) {
  const AppEnforceEntry game{{"game.exe"}, {}, 0, kNoEndMs, 7, false};
  set_orders({game});
  HookedProcessTable table;
  table.inner.processes = {{10, "game.exe", false, 1000}};
  table.before_first_kill = [&] {
    AppEnforceEntry renewed = game;
    renewed.executables.push_back("chat.exe");
    set_orders({renewed});
  };
  run_until(1, table);
  EXPECT_THAT(table.inner.terminated, ElementsAre(10u));
  EXPECT_THAT(hits(), IsEmpty());
}

// A pass that ended nothing lets the next ones skip the processes while the table learns nothing new and the
// orders stay; a table that cannot tell is visited every pass.
TEST_F(EnforcementTick, AfterAPassThatEndedNothingTheProcessesAreSkippedUntilTheTableOrTheOrdersChange) {
  const AppEnforceEntry game{{"game"}, {}, 0, kNoEndMs, 7, false};
  set_orders({game});
  HookedProcessTable table;
  table.inner.processes = {{10, "editor", false, 1000}};
  run_until(3, table);
  EXPECT_EQ(table.visits, 3);  // no version: every pass

  table.table_version = 5;
  run_until(4, table);
  EXPECT_EQ(table.visits, 4);
  run_until(6, table);
  EXPECT_EQ(table.visits, 4);

  table.inner.processes.push_back({11, "game", false, 1000});
  table.table_version = 6;
  run_until(7, table);
  EXPECT_THAT(table.inner.terminated, ElementsAre(11u));
  run_until(8, table);  // a pass that ended something is followed by a look
  run_until(9, table);
  EXPECT_EQ(table.visits, 6);

  set_orders({game, AppEnforceEntry{{"chat"}, {}, 0, kNoEndMs, 8, false}});
  run_until(10, table);
  EXPECT_EQ(table.visits, 7);
}

std::vector<ProcessNotice> starts_of(std::initializer_list<uint32_t> pids) {
  std::vector<ProcessNotice> notices;
  for (const uint32_t pid : pids) notices.push_back({ProcessEvent::started, pid});
  return notices;
}

// Program starts are ended at once under the rules of the pass: the name of a started order, the owner its
// sender may signal, never a protected program, and the kill charged to the order.
TEST_F(EnforcementTick, ProgramStartsAreEndedAtOnceUnderThePassRulesAndCharged) {
  const AppEnforceEntry game{{"game", "sudo"}, {}, 0, kNoEndMs, 7, false};
  const AppEnforceEntry later{{"later"}, {}, time_of(5), kNoEndMs, 8, false};
  set_orders({game, later});
  run_until(1);
  new_log_lines();
  processes_.processes = {{30, "game", false, 1000}, {31, "game", false, 0},     {32, "editor", false, 1000},
                          {33, "later", false, 1000}, {34, "sudo", false, 1000}};
  blocker::handle_notices(shared_, starts_of({30, 31, 32, 33, 34, 99}), 1000, processes_);
  EXPECT_THAT(processes_.terminated, ElementsAre(30u));
  EXPECT_THAT(new_log_lines(), ElementsAre(R"(killed 1 blocked process(es): ["game"])"));
  // The watcher never waits for the store's lock: its hit is recorded by the next pass.
  EXPECT_THAT(hits(), IsEmpty());
  run_until(2);
  EXPECT_EQ(hits(), (blocker::BlockedStartRing{{blocker::entry_fingerprint(game), 7, time_of(1)}}));
  // Only the programs the orders may end are looked at beyond their name (a protected name never is).
  EXPECT_THAT(processes_.described, ElementsAre(30u, 31u));
  // Ends are told to the table.
  blocker::handle_notices(shared_, std::vector<ProcessNotice>{{ProcessEvent::ended, 32}}, 1000, processes_);
  EXPECT_THAT(processes_.ended, ElementsAre(32u));

  // Once the pass has seen the orders lifted, starts end nothing.
  set_orders({});
  run_until(3);
  processes_.processes.push_back({40, "game", false, 1000});
  blocker::handle_notices(shared_, starts_of({40}), 1000, processes_);
  EXPECT_THAT(processes_.terminated, ElementsAre(30u));
}

// A process can be named twice in one wake while the killed process is still dying (a program that started
// another at once): it is ended and charged once. A start whose end comes in the same wake is gone already: it
// is not looked at. Once its end is noticed, its id names a new process, judged afresh.
TEST_F(EnforcementTick, AProcessNoticedTwiceInOneWakeIsEndedAndChargedOnce) {
  const AppEnforceEntry game{{"game"}, {}, 0, kNoEndMs, 7, false};
  set_orders({game});
  run_until(1);
  new_log_lines();
  HookedProcessTable table;
  table.inner.processes = {{30, "game", false, 1000}};
  table.after_each_kill = [&] { table.inner.processes.push_back({30, "game", false, 1000}); };
  blocker::handle_notices(shared_,
                          std::vector<ProcessNotice>{{ProcessEvent::started, 30}, {ProcessEvent::started, 30}},
                          1000, table);
  EXPECT_THAT(table.inner.terminated, ElementsAre(30u));
  EXPECT_THAT(new_log_lines(), ElementsAre(R"(killed 1 blocked process(es): ["game"])"));

  blocker::handle_notices(shared_,
                          std::vector<ProcessNotice>{{ProcessEvent::started, 30},
                                                     {ProcessEvent::ended, 30},
                                                     {ProcessEvent::started, 30}},
                          1000, table);
  EXPECT_THAT(table.inner.terminated, ElementsAre(30u, 30u));
  EXPECT_THAT(new_log_lines(), ElementsAre(R"(killed 1 blocked process(es): ["game"])"));
}

TEST_F(EnforcementTick, EverySixtiethPassReportsTheSinkCountsOfTheMinute) {
  run_until(1);
  new_log_lines();
  shared_.sink_stats->sunk = 3;
  shared_.sink_stats->malformed = 1;
  run_until(59);
  EXPECT_THAT(new_log_lines(), IsEmpty());
  run_until(60);
  EXPECT_THAT(new_log_lines(), ElementsAre("sink: 3 sunk, 0 nodata, 0 refused, 1 malformed in the last minute"));
  EXPECT_EQ(shared_.sink_stats->sunk.load(), 0u);
  run_until(120);
  EXPECT_THAT(new_log_lines(), IsEmpty());
  EXPECT_FALSE(shared_.sink_wanted->load());
}

// A pass is a second of run time, however many requests wake the tick: with 0, 5 or 20 order changes a second,
// each waking a pass at once, the pauses after failed writes and the sink's grace after the last site keep
// their length in seconds. Time is simulated: the loop's count of periods is fed the run times.
TEST_F(EnforcementTick, UnderAStreamOfRequestsEveryTimingCountedInPassesKeepsItsLength) {
  // Writes fail: a folder in the hosts file's place. The one site ends after 3 s.
  std::filesystem::remove(hosts_path());
  std::filesystem::create_directories(hosts_path());
  struct Seen {
    std::vector<int64_t> write_attempts;  // the milliseconds of simulated run time of each
    int64_t last_wanting_sink = -1;       // the last run time at which the sink was wanted
    bool operator==(const Seen&) const = default;
  };
  const auto run_for = [&](int wakes_per_second) {
    state_ = tallowen::test::without_self_check();
    shared_.sink_wanted->store(false);
    const AppEnforceEntry order{{"game"}, {"news.com"}, 0, time_of(4), 1, false};
    set_orders({order});
    const auto began = PeriodCount::Clock::time_point{};
    PeriodCount count(began, kTickPeriod);
    Seen seen;
    uint64_t retry = 0;
    for (int64_t second = 0; second < 45; ++second) {
      for (int run = 0; run <= wakes_per_second; ++run) {
        const int64_t at_ms = second * 1'000 + run * 1'000 / (wakes_per_second + 1);
        if (run > 0) {
          // A request that changes the orders (not their sites) wakes the tick.
          AppEnforceEntry changed = order;
          if (run % 2 == 1) changed.executables.push_back("chat");
          set_orders({changed});
        }
        clock_->set_wall_ms(static_cast<int64_t>(kStart) + at_ms);
        run_pass(state_, shared_, kStart + static_cast<uint64_t>(at_ms), processes_,
                 count.run_at(began + std::chrono::milliseconds(at_ms)));
        if (state_.hosts_layer.next_retry != retry) seen.write_attempts.push_back(at_ms);
        retry = state_.hosts_layer.next_retry;
        if (shared_.sink_wanted->load()) seen.last_wanting_sink = at_ms;
      }
    }
    return seen;
  };
  const Seen steady = run_for(0);
  // Failed applies at 0 and 1 s; the site gone at 3 s, a failed clear then and 1, 3, 7, 15 and 31 s later.
  EXPECT_EQ(steady.write_attempts, (std::vector<int64_t>{0, 1'000, 3'000, 4'000, 6'000, 10'000, 18'000, 34'000}));
  EXPECT_EQ(steady.last_wanting_sink, 32'000);  // 30 s of grace after the pass that found the site gone
  for (const int wakes : {5, 20}) {
    SCOPED_TRACE(fmt::format("{} requests a second", wakes));
    const Seen woken = run_for(wakes);
    // Wanted to the end of the same second: its last woken pass.
    EXPECT_EQ(woken.last_wanting_sink, steady.last_wanting_sink + wakes * 1'000 / (wakes + 1));
    EXPECT_EQ(woken.write_attempts, steady.write_attempts);
  }
}

TEST(EnforcementTickThread, RunsItsFirstPassAtOnceAndStopsOnRequest) {
  BlockerEnvironment env;
  const std::vector<std::string> old_sites = {"a.com"};
  write_file(env.root() / "etc" / "hosts",
             std::string(kLocalhost) + "\n" + tallowen::blocking::hosts_block_lines(old_sites, {}).text);
  ServiceShared shared;
  std::jthread tick = spawn_enforcement_tick(shared);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (read_file(env.root() / "etc" / "hosts") != kLocalhost && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(read_file(env.root() / "etc" / "hosts"), kLocalhost);
  tick.request_stop();
  tick.join();  // a stop ends the one-second wait at once
  EXPECT_THAT(env.log_messages(), ElementsAre("nrpt: wildcard layer on", "hosts block cleared (no live site)"));
}

}  // namespace
}  // namespace tallowen::blocker
