#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/fake/process_table.hpp"
#include "blocking/process.hpp"
#include "support/log_capture.hpp"

namespace tallowen::blocking {
namespace {

using tallowen::platform::FakeProcessTable;
using tallowen::platform::LogLevel;
using tallowen::platform::ProcessRecord;
using tallowen::test::LogCapture;

constexpr std::string_view kTarget = "tallowen::blocking";

// The application's pass as root's, whose processes the fake table lists unless a row says otherwise.
std::vector<ProcessEntry> root_termination_pass(const ExeNameSet& names, FakeProcessTable& table) {
  tallowen::platform::RepeatedFailure refusals(kTarget, "ending blocked programs");
  return terminate_processes_by_name(names, 0, refusals, table);
}

struct NameSetCase {
  std::vector<std::string> names;
  ExeNameSet expected;
};

TEST(ExeNameSet, TrimsLowerCasesAndAddsExeToBareNames) {
  const std::vector<NameSetCase> cases = {
      {{"Chrome"}, {"chrome", "chrome.exe"}},
      {{"chrome.exe"}, {"chrome.exe"}},
      {{"my.tool"}, {"my.tool"}},
      {{"", "   ", "\t\n"}, {}},
      {{"  Steam  "}, {"steam", "steam.exe"}},
      {{"\u00A0Discord\u3000"}, {"discord", "discord.exe"}},
      {{"GAME.EXE", "game"}, {"game.exe", "game"}},
      {{"ÉCOLE"}, {"École", "École.exe"}},  // only A to Z are lower-cased
  };
  for (const NameSetCase& c : cases) EXPECT_EQ(exe_name_set(c.names), c.expected) << testing::PrintToString(c.names);
}

// The names whose start the kernel's filter wakes the service for: every process name the orders may end.
TEST(StartedProgramNames, EachNameAndItsFormWithoutExe) {
  struct Case {
    std::vector<std::string> ordered;
    std::set<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{"Discord"}, {"discord", "discord.exe"}},
      {{"GAME.EXE"}, {"game.exe", "game"}},
      {{"my.tool"}, {"my.tool"}},
      {{".exe"}, {".exe"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    NameSenders names;
    add_order_names(names, c.ordered, 1000u);
    const std::vector<std::string> started = started_program_names(names);
    EXPECT_EQ(std::set<std::string>(started.begin(), started.end()), c.expected) << testing::PrintToString(c.ordered);
  }
}

TEST(IsProtectedProcess, ListedNamesInAnyCaseAndTheOwnProgram) {
  for (const char* name : {"Explorer.EXE", "system idle process", "msedgewebview2.exe", "tallowen-blocker-service.exe",
                           "systemd", "Xorg", "gnome-shell", "sshd", "dbus-daemon", "tallowen",
                           "tallowen-blocker-service", "tallowen-account-service", "Tallowen-Account-Service",
                           "kthreadd"}) {
    EXPECT_TRUE(is_protected_process(name)) << name;
  }
  EXPECT_TRUE(is_protected_process(own_exe_name()));
  for (const char* name : {"chrome.exe", "explorer", "steam", "", "system32"}) {
    EXPECT_FALSE(is_protected_process(name)) << name;
  }
}

TEST(OwnExeName, IsTheLowerCasedProgramFileName) { EXPECT_EQ(own_exe_name(), "test_unit_blocking"); }

TEST(KillProcessesByName, EmptySetTakesNoSnapshot) {
  FakeProcessTable table;
  table.processes = {{10, "game.exe", false}};
  EXPECT_TRUE(root_termination_pass({}, table).empty());
  EXPECT_EQ(table.snapshots_taken, 0);
  EXPECT_TRUE(table.terminated.empty());
}

TEST(KillProcessesByName, SnapshotFailureIsLoggedAndEndsThePass) {
  LogCapture logs;
  FakeProcessTable table;
  table.snapshot_error = "Too many open files (os error 24)";
  EXPECT_TRUE(root_termination_pass({"game.exe"}, table).empty());
  EXPECT_EQ(table.snapshots_taken, 1);
  EXPECT_EQ(logs.messages(LogLevel::warn, kTarget),
            std::vector<std::string>{"list_processes failed: Too many open files (os error 24)"});
}

TEST(KillProcessesByName, EndsEveryMatchInSnapshotOrder) {
  LogCapture logs;
  FakeProcessTable table;
  table.processes = {{30, "game.exe", false}, {11, "editor", false}, {12, "game", false}, {20, "game.exe", false}};

  const std::vector<ProcessEntry> killed =
      root_termination_pass(exe_name_set(std::vector<std::string>{"Game"}), table);

  EXPECT_EQ(killed, (std::vector<ProcessEntry>{{30, "game.exe", 0, "game.exe"}, {12, "game", 0, "game"},
                                               {20, "game.exe", 0, "game.exe"}}));
  EXPECT_EQ(table.terminated, (std::vector<uint32_t>{30, 12, 20}));
  EXPECT_EQ(table.snapshots_taken, 1);
  EXPECT_EQ(logs.messages(LogLevel::info, kTarget),
            (std::vector<std::string>{"terminated blocked process game.exe (pid 30)",
                                      "terminated blocked process game (pid 12)",
                                      "terminated blocked process game.exe (pid 20)"}));
}

TEST(KillProcessesByName, ProtectedProcessesAreRefusedWithWarning) {
  LogCapture logs;
  FakeProcessTable table;
  table.processes = {{4, "explorer.exe", false}, {1, "game.exe", true}, {77, own_exe_name(), false},
                     {9, "sshd", false},         {5, "game.exe", false}};

  const std::vector<ProcessEntry> killed =
      root_termination_pass({"explorer.exe", "game.exe", own_exe_name(), "sshd"}, table);

  EXPECT_EQ(killed, (std::vector<ProcessEntry>{{5, "game.exe", 0, "game.exe"}}));
  EXPECT_EQ(table.terminated, (std::vector<uint32_t>{5}));
  EXPECT_EQ(logs.messages(LogLevel::warn, kTarget),
            (std::vector<std::string>{"refusing to kill protected process explorer.exe (pid 4)",
                                      "refusing to kill protected process game.exe (pid 1)",
                                      "refusing to kill protected process test_unit_blocking (pid 77)",
                                      "refusing to kill protected process sshd (pid 9)"}));
}

TEST(KillProcessesByName, FailedTerminationIsLoggedAndThePassGoesOn) {
  LogCapture logs;
  FakeProcessTable table;
  table.processes = {{7, "game.exe", false}, {8, "game.exe", false}};
  table.terminate_errors[7] = "No such process (os error 3)";

  const std::vector<ProcessEntry> killed = root_termination_pass({"game.exe"}, table);

  EXPECT_EQ(killed, (std::vector<ProcessEntry>{{8, "game.exe", 0, "game.exe"}}));
  EXPECT_EQ(logs.messages(LogLevel::warn, kTarget),
            std::vector<std::string>{"kill game.exe (pid 7) failed: No such process (os error 3)"});
}

// The application may signal only its own user's processes: another user's, root's or a set-user-ID one are
// passed over without a word, pass after pass.
TEST(KillProcessesByName, TheApplicationsPassEndsOnlyProcessesWhollyItsUsers) {
  LogCapture logs;
  FakeProcessTable table;
  table.processes = {{10, "game", false, 1000}, {11, "game", false, 1001},          {12, "game", false, 0},
                     {13, "game", false, 1000, false, /*mixed_uids=*/true}, {14, "game.exe", false, 1000}};
  tallowen::platform::RepeatedFailure refusals(kTarget, "ending blocked programs");
  const ExeNameSet names = exe_name_set(std::vector<std::string>{"game"});

  EXPECT_EQ(terminate_processes_by_name(names, 1000, refusals, table),
            (std::vector<ProcessEntry>{{10, "game", 1000, "game"}, {14, "game.exe", 1000, "game.exe"}}));
  EXPECT_TRUE(terminate_processes_by_name(names, 1000, refusals, table).empty());
  EXPECT_EQ(table.terminated, (std::vector<uint32_t>{10, 14}));
  EXPECT_TRUE(logs.messages(LogLevel::warn, kTarget).empty());
  EXPECT_EQ(logs.messages(LogLevel::info, kTarget).size(), 2u);
}

// What a pass refused or failed to do is logged at the first pass; the same again is only counted, and the
// count is told once the pass goes through or meets something new.
TEST(KillProcessesByName, RefusalsAreLoggedOncePerCauseAndTheirCountWhenTheyClear) {
  LogCapture logs;
  FakeProcessTable table;
  table.processes = {{7, "game", false, 1000}, {9, "sshd", false, 1000}};
  table.terminate_errors[7] = "Operation not permitted (os error 1)";
  tallowen::platform::RepeatedFailure refusals(kTarget, "ending blocked programs");
  const auto pass = [&](std::vector<std::string> blocked) {
    return terminate_processes_by_name(exe_name_set(blocked), 1000, refusals, table);
  };
  const std::vector<std::string> first = {"kill game (pid 7) failed: Operation not permitted (os error 1)",
                                          "refusing to kill protected process sshd (pid 9)"};

  for (int passes = 0; passes < 4; ++passes) EXPECT_TRUE(pass({"game", "sshd"}).empty());
  EXPECT_EQ(logs.messages(LogLevel::warn, kTarget), first);

  // Another cause: the listing fails, at every pass; said once too.
  table.snapshot_error = "Too many open files (os error 24)";
  for (int passes = 0; passes < 3; ++passes) EXPECT_TRUE(pass({"game", "sshd"}).empty());
  std::vector<std::string> expected = first;
  expected.push_back("list_processes failed: Too many open files (os error 24)");
  EXPECT_EQ(logs.messages(LogLevel::warn, kTarget), expected);

  // The listing works again and the program can be ended: the pass goes through.
  table.snapshot_error.reset();
  table.terminate_errors.clear();
  EXPECT_EQ(pass({"game"}), (std::vector<ProcessEntry>{{7, "game", 1000, "game"}}));
  EXPECT_EQ(logs.messages(LogLevel::warn, kTarget), expected);
  EXPECT_EQ(logs.messages(LogLevel::info, kTarget),
            (std::vector<std::string>{
                "ending blocked programs failed 4 time(s) in a row with: kill game (pid 7) failed: Operation not "
                "permitted (os error 1); refusing to kill protected process sshd (pid 9)",
                "terminated blocked process game (pid 7)",
                "ending blocked programs failed 3 time(s) in a row with: list_processes failed: Too many open files "
                "(os error 24)"}));
}

TEST(KillProcessesByName, AnEndedProcessKeepsItsOwnNameBesideTheBlockListNameItMatched) {
  FakeProcessTable table;
  table.processes = {{3, "discord", false}};
  const std::vector<ProcessEntry> killed =
      root_termination_pass(exe_name_set(std::vector<std::string>{"Discord.exe"}), table);
  EXPECT_EQ(killed, (std::vector<ProcessEntry>{{3, "discord", 0, "discord.exe"}}));
}

TEST(MaySignal, RootEndsAnyProcessAUserOnlyOneWhollyItsOwnAndNeverRootsOrASystemAccounts) {
  constexpr uint32_t kFirstLogin = 1000;
  const struct {
    std::optional<uint32_t> sender;
    uint32_t owner;       // the effective user
    bool mixed_uids;      // the real or saved user is another one
    bool allowed;
  } table[] = {
      {0, 0, false, true},         {0, 105, false, true},       {0, 1000, false, true},  // root's order: any owner
      {1000, 1000, false, true},   {1000, 1001, false, false},  {1000, 0, false, false},  // a user's: its own
      {1000, 999, false, false},   {65534, 65534, false, true}, {105, 105, false, false},  // never a system account
      {std::nullopt, 1000, false, true}, {std::nullopt, 4242, false, true},  // sender unknown: a regular user's
      {std::nullopt, 0, false, false},   {std::nullopt, 105, false, false},
      // Set-user-ID-like: effective the sender's, real or saved another user's (root's, say): root's order only.
      {1000, 1000, true, false},   {std::nullopt, 1000, true, false},   {0, 1000, true, true},
  };
  for (const auto& row : table) {
    EXPECT_EQ(may_signal(row.sender, row.owner, row.mixed_uids, kFirstLogin), row.allowed)
        << "sender " << (row.sender ? std::to_string(*row.sender) : "unknown") << ", owner " << row.owner
        << (row.mixed_uids ? " (mixed)" : "");
  }
}

TEST(KillProcessesForSenders, EachNameEndsOnlyTheProcessesItsSendersMaySignal) {
  LogCapture logs;
  FakeProcessTable table;
  // The same two programs run for root, a system account and two users.
  for (const uint32_t owner : {0u, 105u, 1000u, 1001u}) {
    table.processes.push_back({owner * 10 + 1, "game", false, owner});
    table.processes.push_back({owner * 10 + 2, "chat", false, owner});
  }
  NameSenders names;
  add_order_names(names, std::vector<std::string>{"game"}, 1000u);
  add_order_names(names, std::vector<std::string>{"chat"}, 0u);
  add_order_names(names, std::vector<std::string>{"Game"}, 1000u);  // repeated: the sender is kept once

  const std::vector<ProcessEntry> killed = terminate_processes_for_senders(names, 1000, table);

  EXPECT_EQ(names.at("game").size(), 1u);
  EXPECT_EQ(killed, (std::vector<ProcessEntry>{{2, "chat", 0, "chat"}, {1052, "chat", 105, "chat"},
                                               {10001, "game", 1000, "game"}, {10002, "chat", 1000, "chat"},
                                               {10012, "chat", 1001, "chat"}}));
  EXPECT_TRUE(logs.messages(LogLevel::warn, kTarget).empty());
}

TEST(KillProcessesForSenders, ADeadProcessIsNeitherSignalledNorLoggedNorReturned) {
  LogCapture logs;
  FakeProcessTable table;
  table.processes = {{7, "game", false, 1000, true}, {8, "game", false, 1000, false}};
  NameSenders names;
  add_order_names(names, std::vector<std::string>{"game"}, 1000u);
  // Listed dead pass after pass, it is charged never; the live one once.
  for (int pass = 0; pass < 3; ++pass) {
    const std::vector<ProcessEntry> killed = terminate_processes_for_senders(names, 1000, table);
    EXPECT_EQ(killed, (pass == 0 ? std::vector<ProcessEntry>{{8, "game", 1000, "game"}} : std::vector<ProcessEntry>{}));
  }
  EXPECT_EQ(table.terminated, std::vector<uint32_t>{8});
  EXPECT_TRUE(logs.messages(LogLevel::warn, kTarget).empty());
  EXPECT_EQ(root_termination_pass({"game"}, table), std::vector<ProcessEntry>{});
}

TEST(KillProcessesForSenders, ProtectedProcessesArePassedOverWithoutAWord) {
  LogCapture logs;
  FakeProcessTable table;
  // A kernel thread or the init process under a blocked name, and a protected name.
  table.processes = {{2, "kworker", true, 0}, {9, "sshd", false, 1000}, {10, "game", false, 1000}};
  NameSenders names;
  add_order_names(names, std::vector<std::string>{"kworker", "sshd", "game"}, 0u);
  EXPECT_EQ(terminate_processes_for_senders(names, 1000, table),
            (std::vector<ProcessEntry>{{10, "game", 1000, "game"}}));
  EXPECT_TRUE(logs.messages(LogLevel::warn, kTarget).empty()) << "the service says so itself, once per order";
}

TEST(NamesProtectedProcess, ANameThatCanOnlyMatchAProtectedProcess) {
  const struct {
    const char* entry;
    bool protected_only;
  } table[] = {
      {"sshd", true},     {"SSHD.exe", true}, {" sudo ", true},  {"explorer.exe", true}, {"explorer", false},
      {"tallowen-account-service", true}, {"tallowen-account-service.exe", true},
      {"game", false},    {"sshd2", false},   {"game.exe", false}, {"", false},
  };
  for (const auto& row : table) EXPECT_EQ(names_protected_process(row.entry), row.protected_only) << row.entry;
}

// A blocklist naming the window's WebKitGTK helpers (as typed, or as a Windows device syncs them) never ends them:
// Tallowen's own window runs in them.
TEST(KillProcessesByName, TheWindowsWebKitProcessesAreNeverEnded) {
  LogCapture logs;
  FakeProcessTable table;
  table.processes = {{41, "webkitwebprocess", false}, {42, "webkitnetworkprocess", false},
                     {43, "webkitgpuprocess", false}, {44, "game", false}};
  const std::vector<std::string> blocklist = {"WebKitWebProcess", "WebKitNetworkProcess.exe", "webkitgpuprocess",
                                              "game"};

  const std::vector<ProcessEntry> killed = root_termination_pass(exe_name_set(blocklist), table);

  EXPECT_EQ(killed, (std::vector<ProcessEntry>{{44, "game", 0, "game"}}));
  EXPECT_EQ(logs.messages(LogLevel::warn, kTarget),
            (std::vector<std::string>{"refusing to kill protected process webkitwebprocess (pid 41)",
                                      "refusing to kill protected process webkitnetworkprocess (pid 42)",
                                      "refusing to kill protected process webkitgpuprocess (pid 43)"}));
}

TEST(IsProtectedProcess, TheLinuxSystemToolsAreProtected) {
  for (const char* name : {"dpkg", "apt", "apt-get", "unattended-upgrade", "cron", "rsyslogd", "NetworkManager",
                           "polkitd", "agetty", "login", "sudo", "su", "pkexec"}) {
    EXPECT_TRUE(is_protected_process(name)) << name;
  }
}

}  // namespace
}  // namespace tallowen::blocking
