// The kernel's process notices, from the eBPF filter and from the process connector alike: a program the test
// starts is named by them (by the machine's process id, also in a process-id namespace of its own), its end is
// reported, a process created without a program of its own is no start and a thread's end is not reported, an
// end comes before the starts that followed it, a full buffer leaves later notices for the next wait, and a stop
// ends a wait that has no time limit. The filter's own: only the start of a program named (for the user who starts
// it, or for any user) wakes a wait, one user's oversize list of names leaves another's in force, and a named
// start is read at once even behind the notices of unnamed starts on every processor.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/event.hpp"
#include "platform/process_starts.hpp"
#include "platform/thread.hpp"
#include "support/dummy_process.hpp"
#include "support/other_user.hpp"
#include "support/process_connector.hpp"
#include "support/test_env.hpp"

namespace tallowen::platform {
namespace {

using namespace std::chrono_literals;

enum class Source { filter, connector };

// Each case follows the notices through a subscription of its own; on a machine that offers them, a failure to
// subscribe is a failure.
class ProcessStarts : public ::testing::TestWithParam<Source> {
 protected:
  void SetUp() override {
    if (GetParam() == Source::connector) {
      if (!test::process_connector_available()) GTEST_SKIP() << test::kNoProcessConnector;
      auto subscribed = subscribe_process_connector();
      ASSERT_TRUE(subscribed) << subscribed.error();
      events = std::move(*subscribed);
      return;
    }
    if (const auto missing = test::exec_filter_missing()) GTEST_SKIP() << *missing;
    auto subscribed = subscribe_filtered_process_starts();
    ASSERT_TRUE(subscribed) << subscribed.error();
    events = std::move(*subscribed);
    const std::vector<WakeName> names = {{"tallowen-exec-notice-a", {}}, {"tallowen-exec-notice-b", {}},
                                         {"tallowen-exit-notice", {}}};
    const auto left_out = events->wake_for(names);
    ASSERT_TRUE(left_out) << left_out.error();
    EXPECT_TRUE(left_out->empty());
  }

  std::unique_ptr<ProcessStartEvents> events;
};

INSTANTIATE_TEST_SUITE_P(Sources, ProcessStarts, ::testing::Values(Source::filter, Source::connector),
                         [](const ::testing::TestParamInfo<Source>& source) {
                           return source.param == Source::filter ? "Filter" : "Connector";
                         });

// Waits until the notices have said everything expected (or 10 s have passed); answers what is still missing.
// Every notice seen goes to `seen` when given.
std::vector<ProcessNotice> await_notices(ProcessStartEvents& events, std::vector<ProcessNotice> expected,
                                         std::span<ProcessNotice> buffer, std::vector<ProcessNotice>* seen = nullptr) {
  const Event never;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!expected.empty() && std::chrono::steady_clock::now() < deadline) {
    const auto got = events.wait(buffer, never, 200ms);
    EXPECT_TRUE(got.has_value()) << got.error();
    if (!got) break;
    for (std::size_t i = 0; i < got->count; ++i) {
      std::erase(expected, buffer[i]);
      if (seen != nullptr) seen->push_back(buffer[i]);
    }
  }
  return expected;
}

ProcessNotice started(uint32_t pid) { return {ProcessEvent::started, pid}; }
ProcessNotice ended(uint32_t pid) { return {ProcessEvent::ended, pid}; }

TEST_P(ProcessStarts, AStartedProgramIsNamedByItsProcessId) {
  test::TempDir folder;
  test::DummyProcess first(folder.path(), "tallowen-exec-notice-a");
  test::DummyProcess second(folder.path(), "tallowen-exec-notice-b");
  std::array<ProcessNotice, 64> buffer{};
  EXPECT_TRUE(await_notices(*events, {started(first.pid()), started(second.pid())}, buffer).empty());
}

// A sandboxed program (a Flatpak's, a browser's) runs in a process-id namespace of its own: it is named by the
// id the machine's /proc shows.
TEST_P(ProcessStarts, AProgramInAProcessIdNamespaceOfItsOwnIsNamedByTheMachinesId) {
  test::TempDir folder;
  std::string program = (folder.path() / "tallowen-exec-notice-a").string();
  std::filesystem::copy_file("/bin/sleep", program);
  int ids[2] = {-1, -1};
  ASSERT_EQ(::pipe2(ids, O_CLOEXEC), 0);
  const pid_t parent = ::fork();
  if (parent == 0) {
    if (::unshare(CLONE_NEWPID) != 0) ::_exit(1);
    const pid_t sandboxed = ::fork();  // the first process of the new namespace
    if (sandboxed == 0) {
      char seconds[] = "600";
      char* argv[] = {program.data(), seconds, nullptr};
      ::execv(program.c_str(), argv);
      ::_exit(2);
    }
    static_cast<void>(::write(ids[1], &sandboxed, sizeof sandboxed));
    ::waitpid(sandboxed, nullptr, 0);
    ::_exit(0);
  }
  ASSERT_GT(parent, 0);
  ::close(ids[1]);
  pid_t sandboxed = -1;
  const bool read = ::read(ids[0], &sandboxed, sizeof sandboxed) == static_cast<ssize_t>(sizeof sandboxed);
  ::close(ids[0]);
  std::array<ProcessNotice, 64> buffer{};
  if (read) {
    EXPECT_TRUE(await_notices(*events, {started(static_cast<uint32_t>(sandboxed))}, buffer).empty());
    ::kill(sandboxed, SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(parent, &status, 0), parent);
  ASSERT_TRUE(read) << "the namespace was not made (exit " << WEXITSTATUS(status) << ")";
}

TEST_P(ProcessStarts, EndsAreReportedAndNeitherACreationNorAThreadIsAStart) {
  test::TempDir folder;
  std::array<ProcessNotice, 64> buffer{};
  uint32_t thread_id = 0;
  std::thread([&] { thread_id = static_cast<uint32_t>(::syscall(SYS_gettid)); }).join();
  const pid_t created = ::fork();  // runs this program, starts none of its own
  if (created == 0) ::_exit(0);
  ASSERT_GT(created, 0);
  ASSERT_EQ(::waitpid(created, nullptr, 0), created);
  uint32_t pid = 0;
  std::vector<ProcessNotice> seen;
  {
    test::DummyProcess ended_by_the_test(folder.path(), "tallowen-exit-notice");
    pid = ended_by_the_test.pid();
    ASSERT_TRUE(await_notices(*events, {started(pid)}, buffer, &seen).empty());
  }  // ended here, after its start was seen
  EXPECT_TRUE(await_notices(*events, {ended(pid)}, buffer, &seen).empty());
  // The thread and the created process ended before the program started: their notices came first, if any.
  EXPECT_EQ(std::ranges::count_if(seen, [&](const ProcessNotice& notice) { return notice.pid == thread_id; }), 0);
  const auto created_pid = static_cast<uint32_t>(created);
  EXPECT_EQ(std::ranges::count(seen, started(created_pid)), 0);
  EXPECT_EQ(std::ranges::count(seen, ended(created_pid)), 1);
}

// Ends do not wake a wait by themselves but come with the next start, in the kernel's order among the starts.
TEST_P(ProcessStarts, AnEndComesBeforeTheStartsThatFollowedIt) {
  test::TempDir folder;
  std::array<ProcessNotice, 64> buffer{};
  std::vector<ProcessNotice> seen;
  uint32_t first_pid = 0;
  {
    test::DummyProcess first(folder.path(), "tallowen-order-notice-a");
    first_pid = first.pid();
    ASSERT_TRUE(await_notices(*events, {started(first_pid)}, buffer, &seen).empty());
  }  // ended here, before the second starts
  test::DummyProcess second(folder.path(), "tallowen-order-notice-b");
  ASSERT_TRUE(await_notices(*events, {ended(first_pid), started(second.pid())}, buffer, &seen).empty());
  const auto end_at = std::ranges::find(seen, ended(first_pid));
  const auto start_at = std::ranges::find(seen, started(second.pid()));
  EXPECT_LT(std::ranges::find(seen, started(first_pid)), end_at);
  EXPECT_LT(end_at, start_at);
}

TEST_P(ProcessStarts, NoticesBeyondTheBufferWaitForTheNextCall) {
  test::TempDir folder;
  std::vector<std::unique_ptr<test::DummyProcess>> programs;
  std::vector<ProcessNotice> expected;
  for (int i = 0; i < 5; ++i) {
    programs.push_back(std::make_unique<test::DummyProcess>(folder.path(), "tallowen-exec-notice-c"));
    expected.push_back(started(programs.back()->pid()));
  }
  std::array<ProcessNotice, 1> one{};
  EXPECT_TRUE(await_notices(*events, expected, one).empty());
}

TEST_P(ProcessStarts, AStopEndsAWaitWithoutATimeLimit) {
  Event stop;
  stop.set();
  std::array<ProcessNotice, 64> buffer{};
  const auto got = events->wait(buffer, stop);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->count, 0u);
}

// How a start was seen by waits of a filter that reads the notices that do not wake a wait only once a minute:
// a wait returned with it before the limit, so the start woke it, or only at the limit.
enum class Seen { woke, at_the_limit, never };

std::ostream& operator<<(std::ostream& out, Seen seen) {
  return out << (seen == Seen::woke ? "woke a wait" : seen == Seen::at_the_limit ? "seen at the limit" : "never seen");
}

Seen how_seen(ProcessStartEvents& events, uint32_t pid, std::chrono::milliseconds limit) {
  std::array<ProcessNotice, 256> buffer{};
  const Event never;
  const auto began = std::chrono::steady_clock::now();
  auto returned = began;
  while (returned - began < limit) {
    const auto got = events.wait(buffer, never, limit);
    returned = std::chrono::steady_clock::now();
    if (!got) {
      ADD_FAILURE() << got.error();
      return Seen::never;
    }
    if (std::ranges::count(std::span(buffer).first(got->count), started(pid)) == 1) {
      return returned - began < limit ? Seen::woke : Seen::at_the_limit;
    }
  }
  return Seen::never;
}

// A wait that is not woken returns at its limit with what is queued: the start is still seen.
std::chrono::milliseconds limit_for(bool wakes) { return wakes ? std::chrono::milliseconds(30s) : 300ms; }

// Each row starts a program under a name, with the names that wake.
TEST(FilteredProcessStarts, OnlyTheStartOfAProgramNamedWakesAWait) {
  if (const auto missing = test::exec_filter_missing()) GTEST_SKIP() << *missing;
  auto subscribed = subscribe_filtered_process_starts(std::chrono::minutes(1));
  ASSERT_TRUE(subscribed) << subscribed.error();
  ProcessStartEvents& events = **subscribed;
  struct Case {
    const char* started_as;
    std::vector<WakeName> names;
    bool wakes;
  };
  const std::vector<Case> cases = {
      {"tallowen-wake-a", {{"tallowen-wake-b", {}}}, false},
      {"tallowen-wake-b", {{"tallowen-wake-b", {}}}, true},
      {"tallowen-wake-b", {{"tallowen-wake-c", {}}}, false},  // the names given last are the ones that wake
      {"tallowen-wake-c", {{"tallowen-wake-c", {}}}, true},
      {"Tallowen-Wake-D", {{"tallowen-wake-d", {}}}, true},  // compared in lower case
      {"tallowen-wake-e-and-more", {{"tallowen-wake-e-and-more", {}}}, true},  // beyond a comm's 15 bytes
      {"tallowen-wake-f", {{"tallowen-wake-f", ::geteuid()}}, true},  // named for the test's own user
      {"tallowen-wake-g", {{"tallowen-wake-g", ::geteuid() + 1}}, false},  // named for another user
      {"tallowen-wake-h", {}, false},
  };
  test::TempDir folder;
  for (const Case& row : cases) {
    SCOPED_TRACE(row.started_as);
    const auto left_out = events.wake_for(row.names);
    ASSERT_TRUE(left_out) << left_out.error();
    EXPECT_TRUE(left_out->empty());
    test::DummyProcess program(folder.path(), row.started_as);
    EXPECT_EQ(how_seen(events, program.pid(), limit_for(row.wakes)), row.wakes ? Seen::woke : Seen::at_the_limit);
  }
}

// One user orders more names than the kernel's table holds, which once made every start on the machine wake the
// reader: now that user keeps what the others leave of the room, another user's name still wakes for that user's
// start alone, and the starts of programs no one named, by either user, wake nothing.
TEST(FilteredProcessStarts, OneUsersOversizeListLeavesAnotherUsersNamesInForceWithoutWakingForEveryStart) {
  if (const auto missing = test::exec_filter_missing()) GTEST_SKIP() << *missing;
  auto subscribed = subscribe_filtered_process_starts(std::chrono::minutes(1));
  ASSERT_TRUE(subscribed) << subscribed.error();
  ProcessStartEvents& events = **subscribed;
  constexpr uid_t kHeavy = 64'101;
  constexpr uid_t kLight = 64'102;
  std::vector<WakeName> names;
  for (int i = 0; i < 20'000; ++i) names.push_back({fmt::format("heavy-{:05}", i), kHeavy});
  names.push_back({"tallowen-light", kLight});
  const auto left_out = events.wake_for(names);
  ASSERT_TRUE(left_out) << left_out.error();
  // The table holds 16,384 names: the light user's one, and the heavy user's first 16,383.
  ASSERT_EQ(left_out->size(), 20'000u - 16'383u);
  EXPECT_TRUE(std::ranges::all_of(*left_out, [&](const WakeName& name) { return name.user == kHeavy; }));
  EXPECT_EQ(left_out->front().name, "heavy-16383");

  struct Case {
    const char* started_as;
    uid_t user;
    bool wakes;
  };
  const std::vector<Case> cases = {
      {"tallowen-light", kLight, true},
      {"tallowen-light", kHeavy, false},  // the light user's name, started by another user
      {"tallowen-other", kLight, false},
      {"tallowen-other", kHeavy, false},
      {"heavy-00000", kHeavy, true},  // within the heavy user's share
      {"heavy-00000", kLight, false},
      {"heavy-19999", kHeavy, false},  // beyond it: read with the notices that wake nothing
  };
  test::TempDir folder;
  for (const Case& row : cases) {
    SCOPED_TRACE(fmt::format("{} started by uid {}", row.started_as, row.user));
    test::ProgramOfUser program(folder.path(), row.started_as, row.user);
    ASSERT_TRUE(program.ran());
    EXPECT_EQ(how_seen(events, program.pid(), limit_for(row.wakes)), row.wakes ? Seen::woke : Seen::at_the_limit);
  }
}

// The calling thread at the lowest real-time priority, as the service's reader, until the object goes.
class RealTimeThread {
 public:
  RealTimeThread() : raised_(raise_to_real_time(0).has_value()) {}
  ~RealTimeThread() {
    if (raised_) static_cast<void>(lower_to_ordinary(0));
  }
  RealTimeThread(const RealTimeThread&) = delete;
  RealTimeThread& operator=(const RealTimeThread&) = delete;

  bool raised() const { return raised_; }

 private:
  bool raised_;
};

// A short program started again and again on every processor, each thread pinned to one, until the object goes.
class StartStorm {
 public:
  explicit StartStorm(const std::filesystem::path& program) : program_(program.string()) {
    for (unsigned cpu = 0; cpu < std::max(1u, std::thread::hardware_concurrency()); ++cpu) {
      threads_.emplace_back([this, cpu] { start_again_and_again(cpu); });
    }
  }
  ~StartStorm() {
    calm_ = true;
    threads_.clear();
  }
  StartStorm(const StartStorm&) = delete;
  StartStorm& operator=(const StartStorm&) = delete;

  uint64_t starts() const { return starts_; }

 private:
  void start_again_and_again(unsigned cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    static_cast<void>(::sched_setaffinity(0, sizeof set, &set));
    std::string program = program_;
    char* argv[] = {program.data(), nullptr};
    while (!calm_) {
      pid_t pid = -1;
      if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) continue;
      ::waitpid(pid, nullptr, 0);
      ++starts_;
    }
  }

  const std::string program_;
  std::atomic<bool> calm_ = false;
  std::atomic<uint64_t> starts_ = 0;
  std::vector<std::jthread> threads_;
};

// A copy of /bin/echo (written beforehand) started; returns once it has written, long after the kernel noticed its
// start (the return of a spawn comes before: the program may still be on its way to the start). Collected when the
// object goes.
class SpokenProgram {
 public:
  explicit SpokenProgram(const std::filesystem::path& path) {
    std::string program = path.string();
    char word[] = "started";
    char* argv[] = {program.data(), word, nullptr};
    int said[2] = {-1, -1};
    if (::pipe2(said, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, said[1], STDOUT_FILENO);
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(said[1]);
    char byte = 0;
    spoke_ = pid_ > 0 && ::read(said[0], &byte, 1) == 1;
    ::close(said[0]);
  }
  ~SpokenProgram() {
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  SpokenProgram(const SpokenProgram&) = delete;
  SpokenProgram& operator=(const SpokenProgram&) = delete;

  uint32_t pid() const { return static_cast<uint32_t>(pid_); }
  bool spoke() const { return spoke_; }

 private:
  pid_t pid_ = -1;
  bool spoke_ = false;
};

// Unnamed programs start and end on every processor while a named one starts now and then. A named start wakes the
// reader, but one of the unnamed notices queued before it may still be being written by another processor when the
// reader reads, and a read stops there: the named start must still be read at once, not at the next read of the
// ring (a minute away here) nor at the next named start. The reader runs at real time, as the service's does.
TEST(FilteredProcessStarts, NoNamedStartWaitsBehindTheUnnamedStartsOfEveryProcessor) {
  if (const auto missing = test::exec_filter_missing()) GTEST_SKIP() << *missing;
  auto subscribed = subscribe_filtered_process_starts(std::chrono::minutes(1));
  ASSERT_TRUE(subscribed) << subscribed.error();
  ProcessStartEvents& events = **subscribed;
  const std::vector<WakeName> names = {{"tallowen-storm-a", {}}};
  ASSERT_TRUE(events.wake_for(names));
  test::TempDir folder;
  const std::filesystem::path unnamed = folder.path() / "tallowen-storm-b";
  std::filesystem::copy_file("/bin/true", unnamed);
  // Both programs are written before the storm: a file being written while another thread forks stays open for
  // writing in the child for a moment, and starting it then fails (text file busy).
  const std::filesystem::path named_program = folder.path() / "tallowen-storm-a";
  std::filesystem::copy_file("/bin/echo", named_program);

  std::vector<double> waited_ms;
  uint64_t unnamed_starts = 0;
  {
    const StartStorm storm(unnamed);
    const RealTimeThread reader;
    ASSERT_TRUE(reader.raised());
    std::array<ProcessNotice, 256> buffer{};
    const Event never;
    for (int i = 0; i < 60; ++i) {
      const SpokenProgram named(named_program);
      ASSERT_TRUE(named.spoke());
      const auto began = std::chrono::steady_clock::now();
      bool seen = false;
      while (!seen && std::chrono::steady_clock::now() - began < 10s) {
        const auto got = events.wait(buffer, never, 10s);
        ASSERT_TRUE(got) << got.error();
        seen = std::ranges::count(std::span(buffer).first(got->count), started(named.pid())) == 1;
      }
      ASSERT_TRUE(seen) << "named start " << i << " was not read within 10 s";
      waited_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
    }
    unnamed_starts = storm.starts();
  }
  std::ranges::sort(waited_ms);
  std::printf("%zu named starts among %llu unnamed ones: read after %.2f ms (median), %.2f ms (longest)\n",
              waited_ms.size(), static_cast<unsigned long long>(unnamed_starts), waited_ms[waited_ms.size() / 2],
              waited_ms.back());
  EXPECT_GT(unnamed_starts, waited_ms.size()) << "the unnamed programs did not keep starting";
  EXPECT_LT(waited_ms.back(), 250.0) << "a named start waited " << waited_ms.back() << " ms to be read";
}

}  // namespace
}  // namespace tallowen::platform
