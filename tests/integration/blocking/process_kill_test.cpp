// Termination of real processes: dummies copied from /bin/sleep under unique names, started by the test.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/process_table.hpp"
#include "blocking/process.hpp"
#include "support/dummy_process.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace tallowen::blocking {
namespace {

namespace platform = tallowen::platform;
using platform::LogLevel;
using tallowen::test::DummyProcess;
using tallowen::test::LogCapture;
using tallowen::test::TempDir;

constexpr std::string_view kBlockingTarget = "tallowen::blocking";

// The real table, remembering the last snapshot; terminations are only recorded when `dry` is set.
class RecordingTable final : public platform::ProcessTable {
 public:
  explicit RecordingTable(bool dry = false) : dry_(dry) {}
  tallowen::Result<std::vector<platform::ProcessRecord>> snapshot() override {
    auto records = platform::system_process_table().snapshot();
    if (records && keep_only) {
      std::erase_if(*records, [this](const platform::ProcessRecord& r) { return !keep_only(r); });
    }
    if (records) last_snapshot = *records;
    return records;
  }
  std::optional<platform::ProcessRecord> describe(uint32_t pid) override {
    return platform::system_process_table().describe(pid);
  }
  tallowen::Status terminate(const platform::ProcessRecord& listed) override {
    terminate_calls.push_back(listed.pid);
    if (dry_) return {};
    return platform::system_process_table().terminate(listed);
  }

  std::function<bool(const platform::ProcessRecord&)> keep_only;
  std::vector<platform::ProcessRecord> last_snapshot;
  std::vector<uint32_t> terminate_calls;

 private:
  bool dry_;
};

std::string unique(const std::string& stem) { return stem + "-" + std::to_string(::getpid()); }

// The application's pass, as this test's user.
std::vector<ProcessEntry> own_termination_pass(const ExeNameSet& names, platform::ProcessTable& table) {
  platform::RepeatedFailure refusals(kBlockingTarget, "ending blocked programs");
  return terminate_processes_by_name(names, platform::current_user(), refusals, table);
}

std::size_t position_in(const std::vector<platform::ProcessRecord>& snapshot, uint32_t pid) {
  return static_cast<std::size_t>(
      std::ranges::find_if(snapshot, [pid](const platform::ProcessRecord& r) { return r.pid == pid; }) -
      snapshot.begin());
}

TEST(ListProcesses, NamesProcessesByTheirExecutable) {
  TempDir dir;
  DummyProcess dummy(dir.path(), "Tallowen-Listed-" + std::to_string(::getpid()));
  const auto entries = list_processes();
  ASSERT_TRUE(entries) << entries.error();
  EXPECT_NE(std::ranges::find(*entries, ProcessEntry{dummy.pid(), unique("tallowen-listed")}), entries->end());
  EXPECT_NE(std::ranges::find(*entries, ProcessEntry{static_cast<uint32_t>(::getpid()), own_exe_name()}),
            entries->end());
}

// A pass keeps what it learnt of a process between snapshots; a program started in the same process (a shell's
// exec) must still be seen under its new name, by the next snapshot and by a fresh look.
TEST(ListProcesses, AProgramStartedInTheSameProcessIsSeenUnderItsNewName) {
  TempDir dir;
  const std::string name = unique("tallowen-execed");
  std::filesystem::copy_file("/bin/sleep", dir.path() / name);
  const std::string shell_name = std::filesystem::canonical("/bin/sh").filename().string();
  // A shell that starts the program in its own process once a line arrives on its input.
  struct Shell {
    pid_t pid = -1;
    int input = -1;
  };
  const auto start_shell = [&]() -> Shell {
    std::string shell = "/bin/sh", flag = "-c", command = "read line; exec '" + (dir.path() / name).string() + "' 600";
    char* argv[] = {shell.data(), flag.data(), command.data(), nullptr};
    int input[2];
    if (::pipe(input) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    Shell started;
    if (::posix_spawn(&started.pid, shell.c_str(), &actions, nullptr, argv, environ) != 0) started.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    started.input = input[1];
    return started;
  };
  const auto end_shell = [](Shell& shell) {
    ::close(shell.input);
    ::kill(shell.pid, SIGKILL);
    ::waitpid(shell.pid, nullptr, 0);
  };
  const auto name_in_snapshot = [&](pid_t pid) -> std::string {
    auto snapshot = platform::system_process_table().snapshot();
    if (!snapshot) return snapshot.error();
    const auto found = std::ranges::find_if(*snapshot, [&](const auto& r) { return r.pid == static_cast<uint32_t>(pid); });
    return found == snapshot->end() ? "" : found->name;
  };
  const auto named_within_10_s = [&](pid_t pid, const std::string& expected) {
    for (int tries = 0; tries < 1'000 && name_in_snapshot(pid) != expected; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return name_in_snapshot(pid) == expected;
  };
  const auto started_program = [&](pid_t pid) {
    for (int tries = 0; tries < 1'000; ++tries) {
      std::error_code error;
      if (std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), error).filename() == name) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };

  Shell first = start_shell();
  ASSERT_GT(first.pid, 0);
  EXPECT_TRUE(named_within_10_s(first.pid, shell_name));
  ASSERT_EQ(::write(first.input, "go\n", 3), 3);
  EXPECT_TRUE(named_within_10_s(first.pid, name));
  end_shell(first);
  EXPECT_FALSE(platform::system_process_table().describe(static_cast<uint32_t>(first.pid)));

  // With start notices on, a known process is looked at again only when a notice names it.
  platform::system_process_table().start_notices(platform::StartNotices::on);
  Shell second = start_shell();
  ASSERT_GT(second.pid, 0);
  EXPECT_TRUE(named_within_10_s(second.pid, shell_name));
  ASSERT_EQ(::write(second.input, "go\n", 3), 3);
  ASSERT_TRUE(started_program(second.pid));
  EXPECT_EQ(name_in_snapshot(second.pid), shell_name);
  const auto described = platform::system_process_table().describe(static_cast<uint32_t>(second.pid));
  ASSERT_TRUE(described);
  EXPECT_EQ(described->name, name);
  EXPECT_EQ(described->uid, ::geteuid());
  EXPECT_EQ(name_in_snapshot(second.pid), name);
  platform::system_process_table().start_notices(platform::StartNotices::off);
  end_shell(second);
}

// With notices on, the table follows them and lists /proc again only after 30 s: a process no notice named is
// not seen before that, one whose start a notice names is seen at once, and one whose end a notice names is gone
// at once, without a listing.
TEST(ListProcesses, WithNoticesTheTableFollowsThemAndListsAgainEveryThirtySeconds) {
  tallowen::test::ScopedClock time(1'700'000'000'000);
  platform::ProcessTable& table = platform::system_process_table();
  const auto listed = [&](uint32_t pid) {
    auto snapshot = table.snapshot();
    return snapshot && std::ranges::any_of(*snapshot, [&](const auto& r) { return r.pid == pid; });
  };
  TempDir dir;
  table.start_notices(platform::StartNotices::on);
  ASSERT_TRUE(table.snapshot());

  DummyProcess unnoticed(dir.path(), unique("tallowen-quiet-a"));
  DummyProcess started(dir.path(), unique("tallowen-quiet-b"));
  EXPECT_FALSE(listed(started.pid()));
  EXPECT_EQ(table.program_started(started.pid()), unique("tallowen-quiet-b"));
  const auto record = [&](uint32_t pid) -> std::optional<platform::ProcessRecord> {
    auto snapshot = table.snapshot();
    if (!snapshot) return std::nullopt;
    const auto found = std::ranges::find_if(*snapshot, [&](const auto& r) { return r.pid == pid; });
    if (found == snapshot->end()) return std::nullopt;
    return *found;
  };
  const std::optional<platform::ProcessRecord> seen = record(started.pid());
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->name, unique("tallowen-quiet-b"));
  EXPECT_EQ(seen->uid, ::geteuid());

  uint32_t ended_pid = 0;
  {
    DummyProcess ended(dir.path(), unique("tallowen-quiet-c"));
    ended_pid = ended.pid();
    ASSERT_TRUE(table.program_started(ended_pid));
    EXPECT_TRUE(listed(ended_pid));
  }
  table.process_ended(ended_pid);
  EXPECT_FALSE(listed(ended_pid));
  EXPECT_FALSE(listed(unnoticed.pid()));  // the end was followed without listing /proc

  time.clock().advance_ms(29'999);
  EXPECT_FALSE(listed(unnoticed.pid()));
  time.clock().advance_ms(1);
  EXPECT_TRUE(listed(unnoticed.pid()));

  DummyProcess named(dir.path(), unique("tallowen-quiet-d"));
  EXPECT_FALSE(listed(named.pid()));
  ASSERT_TRUE(table.describe(named.pid()));
  EXPECT_TRUE(listed(named.pid()));

  // A process whose kill was tried is looked at again by a fresh listing, whatever came of the kill.
  platform::ProcessRecord renamed = *table.describe(named.pid());
  renamed.name = "another-name";
  ASSERT_FALSE(table.terminate(renamed));
  EXPECT_TRUE(listed(named.pid()));
  table.start_notices(platform::StartNotices::off);
}

TEST(KillProcessesByName, EndsBlockedDummiesInSnapshotOrderAndSparesOthers) {
  LogCapture logs;
  TempDir dir;
  DummyProcess first(dir.path(), unique("tallowen-blocked"));
  DummyProcess bystander(dir.path(), unique("tallowen-bystander"));
  DummyProcess second(dir.path(), unique("tallowen-blocked"));
  DummyProcess upper(dir.path(), unique("Tallowen-Upper"));
  RecordingTable table;

  const std::vector<ProcessEntry> killed = own_termination_pass(
      exe_name_set(std::vector<std::string>{unique("tallowen-blocked"), unique("TALLOWEN-UPPER")}), table);

  ASSERT_EQ(killed.size(), 3u);
  EXPECT_TRUE(std::ranges::is_sorted(killed, {}, [&](const ProcessEntry& e) { return position_in(table.last_snapshot, e.pid); }));
  std::vector<uint32_t> pids;
  for (const ProcessEntry& entry : killed) pids.push_back(entry.pid);
  std::ranges::sort(pids);
  std::vector<uint32_t> expected = {first.pid(), second.pid(), upper.pid()};
  std::ranges::sort(expected);
  EXPECT_EQ(pids, expected);
  EXPECT_EQ(first.wait(), SIGKILL);
  EXPECT_EQ(second.wait(), SIGKILL);
  EXPECT_EQ(upper.wait(), SIGKILL);
  EXPECT_TRUE(bystander.running());
  EXPECT_EQ(logs.messages(LogLevel::info, kBlockingTarget).size(), 3u);
}

TEST(KillProcessesByName, ProtectedNameIsRefusedWithWarning) {
  LogCapture logs;
  TempDir dir;
  DummyProcess shell(dir.path(), "explorer.exe");
  DummyProcess blocked(dir.path(), unique("tallowen-blocked"));
  RecordingTable table;
  // Only our own dummies are offered, so nothing else named like them is ever at risk.
  table.keep_only = [&](const platform::ProcessRecord& r) { return r.pid == shell.pid() || r.pid == blocked.pid(); };

  const std::vector<ProcessEntry> killed =
      own_termination_pass({"explorer.exe", unique("tallowen-blocked")}, table);

  EXPECT_EQ(killed, (std::vector<ProcessEntry>{{blocked.pid(), unique("tallowen-blocked"), ::getuid(),
                                                unique("tallowen-blocked")}}));
  EXPECT_EQ(table.terminate_calls, std::vector<uint32_t>{blocked.pid()});
  EXPECT_TRUE(shell.running());
  EXPECT_EQ(logs.messages(LogLevel::warn, kBlockingTarget),
            std::vector<std::string>{"refusing to kill protected process explorer.exe (pid " +
                                     std::to_string(shell.pid()) + ")"});
}

TEST(KillProcessesByName, NeverSignalsInitOrItself) {
  LogCapture logs;
  const uint32_t self = static_cast<uint32_t>(::getpid());
  // Termination is only recorded here: even a broken refusal could not reach the real init process.
  RecordingTable table(/*dry=*/true);
  table.keep_only = [self](const platform::ProcessRecord& r) { return r.pid == 1 || r.pid == self; };
  ASSERT_TRUE(table.snapshot());
  ASSERT_EQ(table.last_snapshot.size(), 2u);
  ExeNameSet names;
  for (const platform::ProcessRecord& record : table.last_snapshot) {
    EXPECT_TRUE(record.system_protected) << record.pid;
    names.insert(record.name);
  }

  EXPECT_TRUE(own_termination_pass(names, table).empty());
  EXPECT_TRUE(table.terminate_calls.empty());
  EXPECT_EQ(logs.messages(LogLevel::warn, kBlockingTarget).size(), 2u);
}

TEST(TerminateProcess, RefusesInitItselfAndKernelThreads) {
  const std::string refusal = "refusing to signal a system-protected process";
  // A name that is not init's: were the refusal missing, the name check would still stop the signal.
  EXPECT_EQ(terminate_process(1, "tallowen-not-init").error(), refusal);
  EXPECT_EQ(terminate_process(static_cast<uint32_t>(::getpid()), own_exe_name()).error(), refusal);

  const auto snapshot = platform::system_process_table().snapshot();
  ASSERT_TRUE(snapshot);
  for (const platform::ProcessRecord& record : *snapshot) {
    if (record.name == "kthreadd") {
      EXPECT_TRUE(record.system_protected);
    }
  }
}

TEST(TerminateProcess, RechecksTheNameBeforeTheSignal) {
  TempDir dir;
  DummyProcess dummy(dir.path(), unique("tallowen-renamed"));

  const tallowen::Status wrong_name = terminate_process(dummy.pid(), "tallowen-something-else");
  ASSERT_FALSE(wrong_name);
  EXPECT_EQ(wrong_name.error(),
            "the process changed its image before the signal (now " + unique("tallowen-renamed") + ")");
  EXPECT_TRUE(dummy.running());

  ASSERT_TRUE(terminate_process(dummy.pid(), unique("tallowen-renamed")));
  EXPECT_EQ(dummy.wait(), SIGKILL);
  EXPECT_EQ(terminate_process(dummy.pid(), unique("tallowen-renamed")).error(), "No such process (os error 3)");
}

TEST(KillProcessesByName, AProcessEndedButNotYetCollectedIsDeadAndLeftAlone) {
  LogCapture logs;
  TempDir dir;
  DummyProcess zombie(dir.path(), unique("tallowen-zombie"));
  // Ended by the test that started it and not collected: its parent still has to wait for it.
  ASSERT_EQ(::kill(static_cast<pid_t>(zombie.pid()), SIGKILL), 0);
  const auto dead_in_snapshot = [&] {
    const auto snapshot = platform::system_process_table().snapshot();
    if (!snapshot) return false;
    const auto found = std::ranges::find_if(*snapshot, [&](const platform::ProcessRecord& r) { return r.pid == zombie.pid(); });
    return found != snapshot->end() && found->dead;
  };
  for (int i = 0; i < 500 && !dead_in_snapshot(); ++i) ::usleep(10'000);
  ASSERT_TRUE(dead_in_snapshot());
  RecordingTable table;
  table.keep_only = [&](const platform::ProcessRecord& r) { return r.pid == zombie.pid(); };

  // The process is listed (a dead process keeps only its 15-byte command name), but no pass signals it, logs
  // it or returns it; its owner is the test's user.
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_TRUE(own_termination_pass(exe_name_set(std::vector<std::string>{"tallowen-zombie"}), table).empty());
  }
  ASSERT_EQ(table.last_snapshot.size(), 1u);
  EXPECT_EQ(table.last_snapshot.front().uid, ::geteuid());
  EXPECT_TRUE(table.terminate_calls.empty());
  EXPECT_TRUE(logs.messages(LogLevel::warn, kBlockingTarget).empty());
  // Signalling it directly reads as a process that is gone.
  EXPECT_EQ(platform::system_process_table().terminate(table.last_snapshot.front()).error(),
            "No such process (os error 3)");
  EXPECT_EQ(zombie.wait(), SIGKILL);
}

// The program whose main thread ends at once while a second one sleeps.
std::filesystem::path main_thread_exit_program() { return tallowen::test::built_program("main_thread_exit_probe"); }

// A program that ends its main thread and goes on in another, started before the pass, is alive: listed under
// its own name, and ended whole by the application's pass as by the service's. So is one that goes on in a chain
// of threads, each starting the next and ending at once: whichever thread is read may end before it is.
TEST(KillProcessesByName, AProgramWhoseMainThreadEndedIsAliveAndEndedWhole) {
  TempDir dir;
  const std::string name = unique("tallowen-leaderless");
  const ExeNameSet names = exe_name_set(std::vector<std::string>{name});
  NameSenders senders;
  add_order_names(senders, std::vector<std::string>{name}, platform::current_user());
  const struct {
    const char* pass;
    std::function<std::vector<ProcessEntry>(platform::ProcessTable&)> run;
  } passes[] = {
      {"the application's", [&](platform::ProcessTable& table) { return own_termination_pass(names, table); }},
      {"the service's",
       [&](platform::ProcessTable& table) {
         return terminate_processes_for_senders(senders, platform::first_login_uid(), table);
       }},
  };
  for (const std::filesystem::path& probe :
       {main_thread_exit_program(), tallowen::test::built_program("thread_chain_probe")}) {
    const std::filesystem::path folder = dir.path() / probe.filename();
    for (const auto& row : passes) {
      SCOPED_TRACE(fmt::format("{}, {} pass", probe.filename().string(), row.pass));
      DummyProcess program(folder, name, "600", probe);
      ASSERT_TRUE(tallowen::test::eventually([&] { return tallowen::test::first_thread_ended(program.pid()); }));
      RecordingTable table;
      table.keep_only = [&](const platform::ProcessRecord& r) { return r.pid == program.pid(); };

      EXPECT_EQ(row.run(table), (std::vector<ProcessEntry>{{program.pid(), name, ::geteuid(), name}}));
      ASSERT_EQ(table.last_snapshot.size(), 1u);
      EXPECT_FALSE(table.last_snapshot.front().dead);
      EXPECT_EQ(program.wait(), SIGKILL);
    }
  }
}

// A copy of /bin/sleep started with the given real, effective and saved users (before its exec, which makes the
// saved user the effective one); ended and reaped when the object goes.
class ProcessAs {
 public:
  ProcessAs(const std::filesystem::path& program, uid_t real, uid_t effective, uid_t saved) {
    const std::string path = program.string();
    char seconds[] = "60";
    char* argv[] = {const_cast<char*>(path.c_str()), seconds, nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(effective, effective, effective) != 0 ||
          ::setresuid(real, effective, saved) != 0) {
        ::_exit(100);
      }
      ::execv(path.c_str(), argv);
      ::_exit(101);
    }
  }
  ~ProcessAs() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ProcessAs(const ProcessAs&) = delete;
  ProcessAs& operator=(const ProcessAs&) = delete;
  uint32_t pid() const { return static_cast<uint32_t>(pid_); }

 private:
  pid_t pid_ = -1;
};

// The users a process runs as.
struct Users {
  uid_t real;
  uid_t effective;
  uid_t saved;
};

// Processes of a copy of /bin/sleep that every user may run, started as other users (root only).
class ProcessesOfUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start processes as other users";
    constexpr auto kOpen = std::filesystem::perms::owner_all | std::filesystem::perms::others_exec |
                           std::filesystem::perms::others_read;
    std::filesystem::permissions(dir_.path(), kOpen);
    std::filesystem::copy_file("/bin/sleep", program_);
    std::filesystem::permissions(program_, kOpen);
  }

  // A process started as the users, once it is listed under the program's name.
  std::unique_ptr<ProcessAs> start(const Users& users) {
    auto process = std::make_unique<ProcessAs>(program_, users.real, users.effective, users.saved);
    for (int i = 0; i < 500; ++i) {
      listed_ = processes_.describe(process->pid());
      if (listed_ && listed_->name == name_) return process;
      ::usleep(10'000);
    }
    ADD_FAILURE() << "the process never ran " << name_;
    return nullptr;
  }

  TempDir dir_;
  const std::string name_ = unique("tallowen-uids");
  const std::filesystem::path program_ = dir_.path() / name_;
  platform::ProcessTable& processes_ = platform::system_process_table();
  std::optional<platform::ProcessRecord> listed_;  // the last process started, as listed
};

TEST_F(ProcessesOfUsers, AUsersOrderEndsOnlyProcessesWhollyThatUsersAndRootsEndsAny) {
  constexpr uid_t kAttacker = 2001;
  const struct {
    const char* name;
    Users users;
    std::optional<uint32_t> sender;
    bool ended;
  } table[] = {
      {"the attacker's own process, the attacker's order", {kAttacker, kAttacker, kAttacker}, kAttacker, true},
      {"set-user-ID-like (real root, effective attacker), the attacker's order", {0, kAttacker, 0}, kAttacker, false},
      {"set-user-ID-like, an order of no known sender", {0, kAttacker, 0}, std::nullopt, false},
      {"set-user-ID-like, root's order", {0, kAttacker, 0}, 0u, true},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    const std::unique_ptr<ProcessAs> process = start(row.users);
    ASSERT_TRUE(process);
    EXPECT_EQ(listed_->uid, kAttacker);
    EXPECT_EQ(listed_->mixed_uids, row.users.real != kAttacker);
    NameSenders names;
    add_order_names(names, std::vector<std::string>{name_}, row.sender);
    EXPECT_EQ(terminate_processes_for_senders(names, 1000, processes_).size(), row.ended ? 1u : 0u);
  }
}

// The application's own pass, whatever user runs it, ends only the processes wholly of that user: it never
// tries another user's (a refused kill at every pass, were it tried), and root's pass not a user's.
TEST_F(ProcessesOfUsers, TheApplicationsPassEndsOnlyProcessesWhollyOfItsUser) {
  constexpr uid_t kUser = 2001;
  const struct {
    const char* name;
    Users users;
    uint32_t pass_user;
    bool ended;
  } table[] = {
      {"the user's own process", {kUser, kUser, kUser}, kUser, true},
      {"root's process, the user's pass", {0, 0, 0}, kUser, false},
      {"another user's process", {kUser + 1, kUser + 1, kUser + 1}, kUser, false},
      {"set-user-ID-like (real root, effective the user)", {0, kUser, 0}, kUser, false},
      {"nobody's process, the pass of nobody", {65534, 65534, 65534}, 65534, true},
      {"the user's process, root's pass", {kUser, kUser, kUser}, 0, false},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    LogCapture logs;
    const std::unique_ptr<ProcessAs> process = start(row.users);
    ASSERT_TRUE(process);
    platform::RepeatedFailure refusals(kBlockingTarget, "ending blocked programs");
    const std::vector<ProcessEntry> killed = terminate_processes_by_name(
        exe_name_set(std::vector<std::string>{name_}), row.pass_user, refusals, processes_);
    EXPECT_EQ(killed.size(), row.ended ? 1u : 0u);
    EXPECT_TRUE(logs.messages(LogLevel::warn, kBlockingTarget).empty());
  }
}

// A user's program whose main thread has ended is that user's: the owner's order ends it, another user's does not.
TEST_F(ProcessesOfUsers, AProgramWhoseMainThreadEndedIsJudgedByItsOwner) {
  constexpr uid_t kOwner = 2001;
  const std::filesystem::path probe = dir_.path() / unique("tallowen-leaderless-of");
  std::filesystem::copy_file(main_thread_exit_program(), probe);
  std::filesystem::permissions(probe, std::filesystem::perms::owner_all | std::filesystem::perms::others_read |
                                          std::filesystem::perms::others_exec);
  const std::string probe_name = probe.filename().string();
  for (const uid_t sender : {kOwner + 1, kOwner}) {
    SCOPED_TRACE(sender);
    ProcessAs process(probe, kOwner, kOwner, kOwner);
    ASSERT_TRUE(tallowen::test::eventually([&] {
      const std::optional<platform::ProcessRecord> described = processes_.describe(process.pid());
      return described && described->name == probe_name && tallowen::test::first_thread_ended(process.pid());
    }));
    NameSenders names;
    add_order_names(names, std::vector<std::string>{probe_name}, sender);
    const std::vector<ProcessEntry> killed = terminate_processes_for_senders(names, 1000, processes_);
    EXPECT_EQ(killed.size(), sender == kOwner ? 1u : 0u);
    const auto ended = [&] {
      const std::optional<platform::ProcessRecord> now = processes_.describe(process.pid());
      return !now || now->dead;
    };
    if (sender == kOwner) {
      EXPECT_TRUE(tallowen::test::eventually(ended));
    } else {
      EXPECT_FALSE(ended());
    }
  }
}

}  // namespace
}  // namespace tallowen::blocking
