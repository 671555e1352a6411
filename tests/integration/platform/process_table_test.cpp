// The process table over a folder laid out as /proc, written by the test: what it reads of a process at each
// kind of notice, how it names a process whose executable cannot be read, and that with notices on it follows
// them (an end forgets the process) without listing the folder again before 30 s.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <latch>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/process_table.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace tallowen::platform {
namespace {

namespace fs = std::filesystem;

constexpr unsigned long kKernelThread = 0x00200000;

constexpr unsigned long kExiting = 0x00000004;

// A thread of a process besides its first one, as /proc shows it under task/; a part left empty is not written.
struct FakeThread {
  uint32_t tid = 0;
  char state = 'S';
  unsigned long flags = 0;
  std::string exe;
  std::string cmdline;
  std::string uids;
};

// One process as /proc shows it; a part left empty is not written.
struct FakeProcess {
  uint32_t pid = 0;
  std::string comm;
  std::string exe;           // the link's target
  std::string cmdline;       // NUL-separated arguments
  std::string uids;          // the "Uid:" line's four fields
  unsigned long flags = 0;
  char state = 'S';
  std::vector<FakeThread> threads = {};
};

class ProcFolder : public testing::Test {
 protected:
  void write(const FakeProcess& process) {
    const fs::path folder = proc_.path() / std::to_string(process.pid);
    fs::remove_all(folder / "task");
    const Parts first{process.pid, process.state, process.flags, process.exe, process.cmdline, process.uids};
    write_parts(folder, process, first);
    if (process.threads.empty()) return;
    write_parts(folder / "task" / std::to_string(process.pid), process, first);
    for (const FakeThread& thread : process.threads) {
      write_parts(folder / "task" / std::to_string(thread.tid), process,
                  {thread.tid, thread.state, thread.flags, thread.exe, thread.cmdline, thread.uids});
    }
  }
  // What one thread's folder shows; the comm, the thread count and the start time are the process's.
  struct Parts {
    uint32_t id;
    char state;
    unsigned long flags;
    const std::string& exe;
    const std::string& cmdline;
    const std::string& uids;
  };
  void write_parts(const fs::path& folder, const FakeProcess& process, const Parts& parts) {
    fs::create_directories(folder);
    if (!process.comm.empty()) {
      test::write_file(folder / "stat", fmt::format("{} ({}) {} 1 {} {} 0 -1 {} 0 0 0 0 0 0 0 0 20 0 {} 0 {} 0 0\n",
                                                    parts.id, process.comm, parts.state, process.pid, process.pid,
                                                    parts.flags, 1 + process.threads.size(), 1000 + process.pid));
    }
    if (!parts.uids.empty()) {
      test::write_file(folder / "status", fmt::format("Name:\t{}\nUmask:\t0022\nUid:\t{}\nGid:\t0\t0\t0\t0\n",
                                                      process.comm, parts.uids));
    }
    fs::remove(folder / "exe");
    if (!parts.exe.empty()) fs::create_symlink(parts.exe, folder / "exe");
    test::write_file(folder / "cmdline", parts.cmdline);
  }
  void remove(uint32_t pid) { fs::remove_all(proc_.path() / std::to_string(pid)); }
  void remove_part(uint32_t pid, const std::string& part) { fs::remove(proc_.path() / std::to_string(pid) / part); }

  std::vector<ProcessRecord> listed() {
    auto records = table_->snapshot();
    EXPECT_TRUE(records.has_value()) << records.error();
    return records ? *records : std::vector<ProcessRecord>{};
  }
  std::vector<uint32_t> listed_pids() {
    std::vector<uint32_t> pids;
    for (const ProcessRecord& record : listed()) pids.push_back(record.pid);
    std::ranges::sort(pids);  // a listing gives the folder's order
    return pids;
  }
  std::optional<ProcessRecord> listed_record(uint32_t pid) {
    for (const ProcessRecord& record : listed()) {
      if (record.pid == pid) return record;
    }
    return std::nullopt;
  }

  test::ScopedClock time_{1'700'000'000'000};
  test::TempDir proc_;
  std::unique_ptr<ProcessTable> table_ = proc_folder_process_table(proc_.path());
};

FakeProcess user_process(uint32_t pid, const std::string& exe, const std::string& uids = "1000\t1000\t1000\t1000") {
  const std::string comm = fs::path(exe).filename().string().substr(0, 15);
  return FakeProcess{pid, comm, exe, exe + std::string(1, '\0'), uids};
}

TEST_F(ProcFolder, AnEndNoticeKeepsTheListExactWithoutListingTheFolderAgain) {
  write(user_process(100, "/usr/bin/editor"));
  write(user_process(101, "/usr/bin/shell"));
  table_->start_notices(StartNotices::on);
  EXPECT_EQ(listed_pids(), (std::vector<uint32_t>{100, 101}));

  write(user_process(102, "/usr/bin/unnoticed"));  // no notice names it: only a listing would find it
  remove(101);
  table_->process_ended(101);
  EXPECT_EQ(listed_pids(), (std::vector<uint32_t>{100}));

  write(user_process(103, "/usr/bin/Game"));
  EXPECT_EQ(table_->program_started(103), "game");
  EXPECT_EQ(listed_pids(), (std::vector<uint32_t>{100, 103}));

  // The safety listing every 30 s finds what no notice named.
  time_.clock().advance_ms(29'999);
  EXPECT_EQ(listed_pids(), (std::vector<uint32_t>{100, 103}));
  time_.clock().advance_ms(1);
  EXPECT_EQ(listed_pids(), (std::vector<uint32_t>{100, 102, 103}));
  table_->start_notices(StartNotices::off);
}

// The version stays while a visit would show nothing new, so that a pass that found nothing can skip the
// processes; it moves with a start, a listing that found a process no notice named, and a listing due.
TEST_F(ProcFolder, TheVersionMovesOnlyWhenAVisitWouldShowSomethingNew) {
  write(user_process(100, "/usr/bin/editor"));
  write(user_process(101, "/usr/bin/shell"));
  table_->start_notices(StartNotices::on);
  EXPECT_NE(table_->version(), table_->version());  // never listed: a listing is due
  EXPECT_EQ(listed_pids(), (std::vector<uint32_t>{100, 101}));
  const std::optional<uint64_t> listed_version = table_->version();
  ASSERT_TRUE(listed_version);
  EXPECT_EQ(table_->version(), listed_version);

  remove(101);
  table_->process_ended(101);  // fewer processes: nothing new to see
  EXPECT_EQ(table_->version(), listed_version);

  write(user_process(102, "/usr/bin/game"));
  EXPECT_EQ(table_->program_started(102), "game");
  const std::optional<uint64_t> started_version = table_->version();
  EXPECT_NE(started_version, listed_version);
  EXPECT_NE(table_->version(), started_version) << "its owner is still unread";
  EXPECT_EQ(listed_pids(), (std::vector<uint32_t>{100, 102}));
  const std::optional<uint64_t> read_version = table_->version();
  EXPECT_EQ(table_->version(), read_version);

  write(user_process(103, "/usr/bin/unnoticed"));
  time_.clock().advance_ms(29'999);
  EXPECT_EQ(table_->version(), read_version);
  time_.clock().advance_ms(1);  // the safety listing is due
  EXPECT_NE(table_->version(), read_version);
  EXPECT_EQ(listed_pids(), (std::vector<uint32_t>{100, 102, 103}));
  const std::optional<uint64_t> relisted_version = table_->version();
  EXPECT_EQ(table_->version(), relisted_version);

  table_->start_notices(StartNotices::off);  // without notices, every visit lists
  EXPECT_NE(table_->version(), table_->version());
}

// The pass and the watcher's catch-up may visit at once: neither forgets what the other saw, so that the next
// listing reads nothing again (here it could not: every process's owner is gone from the folder).
TEST_F(ProcFolder, VisitsAtOnceForgetNoProcess) {
  constexpr uint32_t kProcesses = 300;
  for (uint32_t pid = 100; pid < 100 + kProcesses; ++pid) write(user_process(pid, "/usr/bin/idle"));
  for (int round = 0; round < 20; ++round) {
    table_->start_notices(StartNotices::on);  // each round's visits both list the folder
    std::latch both(2);
    const auto visit = [&] {
      both.arrive_and_wait();
      EXPECT_EQ(listed_pids().size(), kProcesses);
    };
    std::jthread other(visit);
    visit();
  }
  for (uint32_t pid = 100; pid < 100 + kProcesses; ++pid) remove_part(pid, "status");
  time_.clock().advance_ms(30'000);  // the safety listing is due
  EXPECT_EQ(listed_pids().size(), kProcesses);
  table_->start_notices(StartNotices::off);
}

// A start reads the program's name alone; the owner is read when a pass lists the process, and a program that
// ended before that costs nothing more.
TEST_F(ProcFolder, AStartReadsTheNameAloneAndTheRestWhenListed) {
  table_->start_notices(StartNotices::on);
  EXPECT_TRUE(listed_pids().empty());

  FakeProcess started = user_process(200, "/opt/Tools/Player.bin", "1000\t1001\t1002\t1003");
  started.comm.clear();  // neither stat nor status exists yet: only the link is there to read
  started.uids.clear();
  write(started);
  EXPECT_EQ(table_->program_started(200), "player.bin");

  write(user_process(200, "/opt/Tools/Player.bin", "1000\t1001\t1002\t1003"));
  const std::optional<ProcessRecord> record = listed_record(200);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->name, "player.bin");
  EXPECT_EQ(record->uid, 1001u);  // the effective user
  EXPECT_FALSE(record->system_protected);
  EXPECT_FALSE(record->dead);

  write(user_process(201, "/usr/bin/short-lived"));
  EXPECT_EQ(table_->program_started(201), "short-lived");
  remove(201);
  table_->process_ended(201);
  EXPECT_EQ(listed_pids(), (std::vector<uint32_t>{200}));

  // The init process starting itself anew stays protected.
  write(user_process(1, "/usr/lib/systemd/systemd", "0\t0\t0\t0"));
  EXPECT_EQ(table_->program_started(1), "systemd");
  const std::optional<ProcessRecord> init = listed_record(1);
  ASSERT_TRUE(init);
  EXPECT_TRUE(init->system_protected);
  remove(1);
  table_->process_ended(1);

  // Gone before the pass without its end noticed yet: left out, not listed with unread facts.
  write(user_process(202, "/usr/bin/gone"));
  EXPECT_EQ(table_->program_started(202), "gone");
  remove_part(202, "stat");
  EXPECT_EQ(listed_pids(), (std::vector<uint32_t>{200}));
  table_->start_notices(StartNotices::off);
}

// A process is dead only once every thread of it has ended: a first thread ended (state Z) or ending (its exit
// begun) while another runs leaves it alive, named and owned as a live thread shows (the first one's executable
// and arguments no longer read): the first one listed that reads whole, name and users from that same thread (one
// may end between two reads). A listing, a fresh look and a start's name agree.
TEST_F(ProcFolder, AProcessIsDeadOnlyWhenEveryThreadHasEnded) {
  const std::string user = "1000\t1000\t1000\t1000";
  const std::string other = "1001\t1001\t1001\t1001";
  const std::string player_args = std::string("/opt/Tools/Player.bin") + '\0' + "-x" + '\0';
  const struct {
    const char* what;
    FakeProcess process;
    bool dead;
    std::string name;
    uint32_t uid;
  } table[] = {
      {"every thread ended", {600, "game", "", "", user, 0, 'Z'}, true, "game", 1000},
      {"the first thread ended, another runs",
       {601, "game", "", "", user, 0, 'Z', {{602, 'S', 0, "/opt/Game-Bin", "/opt/Game-Bin", other}}},
       false, "game-bin", 1001},
      {"the first thread ended, the live one's executable unreadable",
       {603, "player", "", "", user, kExiting, 'Z',
        {{604, 'Z', 0, "", "", other}, {605, 'R', 0, "", player_args, other}}},
       false, "player.bin", 1001},
      {"the first thread ended, the others ended or ending",
       {606, "game", "", "", user, 0, 'Z',
        {{607, 'Z', 0, "", "", other}, {608, 'S', kExiting, "/opt/Game", "", other}}},
       true, "game", 1000},
      {"the only thread's exit begun", {609, "game", "/opt/Game", "", user, kExiting, 'R'}, true, "game", 1000},
      {"a live thread ended before its executable and arguments were read, the next one reads whole",
       {610, "game", "", "", user, 0, 'Z', {{611, 'S', 0, "", "", other}, {612, 'S', 0, "/opt/Game-Bin", "", other}}},
       false, "game-bin", 1001},
      {"a live thread ended before its users were read, the next one reads whole",
       {613, "game", "", "", user, 0, 'Z',
        {{614, 'S', 0, "/opt/Decoy", "", ""}, {615, 'R', 0, "", player_args, other}}},
       false, "player.bin", 1001},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.what);
    write(row.process);
    const std::optional<ProcessRecord> listed = listed_record(row.process.pid);
    const std::optional<ProcessRecord> described = table_->describe(row.process.pid);
    for (const std::optional<ProcessRecord>& record : {listed, described}) {
      ASSERT_TRUE(record);
      EXPECT_EQ(record->dead, row.dead);
      EXPECT_EQ(record->name, row.name);
      EXPECT_EQ(record->uid, row.uid);
    }
    if (!row.dead) {
      EXPECT_EQ(table_->program_started(row.process.pid), row.name);
    }
    remove(row.process.pid);
  }
}

// The end notice comes with the end of a process's first thread: a process whose other threads run on stays
// listed (the next visit reads it again), also one whose start no notice named; one whose threads all ended does
// not, nor does a process gone.
TEST_F(ProcFolder, AnEndNoticeKeepsAProcessWhoseOtherThreadsRunOn) {
  const std::string user = "1000\t1000\t1000\t1000";
  write(user_process(700, "/opt/Game"));
  table_->start_notices(StartNotices::on);
  EXPECT_EQ(listed_pids(), (std::vector<uint32_t>{700}));

  // Its main thread ends; another runs on. Beside it, one started unnoticed does the same, and a third ends whole
  // (its first thread, a zombie, is all that is left of it).
  write({700, "Game", "", "", user, 0, 'Z', {{701, 'S', 0, "/opt/Game", "", user}}});
  write({710, "tool", "", "", user, 0, 'Z', {{711, 'S', 0, "/opt/Tool", "", user}}});
  write({720, "gone", "", "", user, 0, 'Z'});
  const std::optional<uint64_t> before = table_->version();
  for (const uint32_t pid : {700u, 710u, 720u}) table_->process_ended(pid);
  EXPECT_NE(table_->version(), before);
  EXPECT_EQ(listed_pids(), (std::vector<uint32_t>{700, 710}));
  const std::optional<ProcessRecord> kept = listed_record(700);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->dead);
  EXPECT_EQ(kept->name, "game");
  const std::optional<ProcessRecord> found = listed_record(710);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "tool");
  EXPECT_EQ(found->uid, 1000u);

  // Gone, or every thread ended: forgotten at the notice, with nothing new to see.
  remove(710);
  write({700, "Game", "", "", user, 0, 'Z'});
  const std::optional<uint64_t> settled = table_->version();
  table_->process_ended(700);
  table_->process_ended(710);
  EXPECT_EQ(table_->version(), settled);
  EXPECT_TRUE(listed_pids().empty());
  table_->start_notices(StartNotices::off);
}

// A process that runs but that no thread of which read whole is not named by its comm (here the blocked name
// itself): it is left out, and with notices on read again by each pass until it reads whole or is gone, without
// waiting for the next listing of the folder. So is one whose start was noticed after its first thread had ended,
// and one found dead while threads of it remained (the one listed was ending as the next began).
TEST_F(ProcFolder, AProcessThatRunsUnreadIsReadAgainByEachPass) {
  const std::string user = "1000\t1000\t1000\t1000";
  const auto unreadable = [&](uint32_t pid, char thread_state = 'S', unsigned long thread_flags = 0) {
    write({pid, "game", "", "", user, 0, 'Z', {{pid + 1, thread_state, thread_flags, "", "", ""}}});
  };
  unreadable(800);
  unreadable(810, 'S', kExiting);
  unreadable(840);
  table_->start_notices(StartNotices::on);
  const std::vector<ProcessRecord> first = listed();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].pid, 810u);
  EXPECT_TRUE(first[0].dead);

  unreadable(820);
  EXPECT_EQ(table_->program_started(820), std::nullopt);
  EXPECT_FALSE(table_->describe(820).has_value());
  write(user_process(830, "/usr/bin/unnoticed"));  // only a listing would find it
  for (int pass = 0; pass < 3; ++pass) {
    EXPECT_NE(table_->version(), table_->version()) << "a pass is due while a process is unread";
    EXPECT_TRUE(listed_pids().empty());
  }

  for (const uint32_t pid : {800u, 810u, 820u}) {
    write({pid, "game", "", "", user, 0, 'Z', {{pid + 2, 'S', 0, "/opt/Game", "", user}}});
  }
  remove(840);
  EXPECT_EQ(listed_pids(), (std::vector<uint32_t>{800, 810, 820}));
  for (const ProcessRecord& record : listed()) {
    EXPECT_EQ(record.name, "game");
    EXPECT_EQ(record.uid, 1000u);
    EXPECT_FALSE(record.dead);
  }
  const std::optional<uint64_t> settled = table_->version();
  EXPECT_EQ(table_->version(), settled);
  table_->start_notices(StartNotices::off);
}

struct NamingCase {
  const char* what;
  FakeProcess process;
  std::optional<std::string> name;
  bool system_protected;
  uint32_t uid;
};

void PrintTo(const NamingCase& naming, std::ostream* out) { *out << naming.what; }

class ProcessNaming : public ProcFolder, public testing::WithParamInterface<NamingCase> {};

// A process whose executable cannot be read (a kernel thread's, or one this process may not read) is still
// named and judged, at a start as in a full look; one that tells neither its executable nor its argv[0] is not
// named at all (its comm is its own choice).
TEST_P(ProcessNaming, AStartAndAFullLookAgree) {
  const NamingCase& naming = GetParam();
  write(naming.process);
  table_->start_notices(StartNotices::on);
  EXPECT_EQ(table_->program_started(naming.process.pid), naming.name);
  const std::optional<ProcessRecord> described = table_->describe(naming.process.pid);
  ASSERT_EQ(described.has_value(), naming.name.has_value());
  if (described) {
    EXPECT_EQ(described->name, *naming.name);
    EXPECT_EQ(described->system_protected, naming.system_protected);
    EXPECT_EQ(described->uid, naming.uid);
  }
  table_->start_notices(StartNotices::off);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessNaming,
    testing::Values(
        NamingCase{"executable", {500, "Game", "/opt/Game", "", "1000\t1000\t1000\t1000"}, "game", false, 1000},
        NamingCase{"replaced_executable",
                   {501, "game", "/opt/Game (deleted)", "", "1000\t1000\t1000\t1000"}, "game", false, 1000},
        NamingCase{"argv0_when_the_executable_is_unreadable",
                   {502, "short", "", std::string("/usr/lib/Very-Long-Program-Name\0--flag\0", 39),
                    "1001\t1001\t1001\t1001"},
                   "very-long-program-name", false, 1001},
        NamingCase{"never_by_the_comm_it_sets_itself", {503, "Daemon", "", "", "0\t0\t0\t0"}, std::nullopt, false, 0},
        NamingCase{"kernel_thread", {504, "kworker/0:1", "", "", "", kKernelThread}, "kworker/0:1", true, 0},
        NamingCase{"gone", {505, "", "", "", ""}, std::nullopt, false, 0}),
    [](const testing::TestParamInfo<NamingCase>& param_info) { return std::string(param_info.param.what); });

}  // namespace
}  // namespace tallowen::platform
