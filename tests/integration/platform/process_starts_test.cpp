// The kernel's process notices, from the eBPF filter and from the process connector alike: a program the test
// starts is named by them (by the machine's process id, also in a process-id namespace of its own), its end is
// reported, a process created without a program of its own is no start and a thread's end is not reported, an
// end comes before the starts that followed it, a full buffer leaves later notices for the next wait, and a stop
// ends a wait that has no time limit. The filter's own: only the start of a program named wakes a wait.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/event.hpp"
#include "platform/process_starts.hpp"
#include "support/dummy_process.hpp"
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
    const std::vector<std::string> names = {"tallowen-exec-notice-a", "tallowen-exec-notice-b",
                                            "tallowen-exit-notice"};
    ASSERT_TRUE(events->wake_for(names));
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

// The filter reads the notices that do not wake a wait only once a minute here, so that a wait that returns
// before its limit was woken. Each row starts a program under a name, with the names that wake.
TEST(FilteredProcessStarts, OnlyTheStartOfAProgramNamedWakesAWait) {
  if (const auto missing = test::exec_filter_missing()) GTEST_SKIP() << *missing;
  auto subscribed = subscribe_filtered_process_starts(std::chrono::minutes(1));
  ASSERT_TRUE(subscribed) << subscribed.error();
  ProcessStartEvents& events = **subscribed;
  struct Case {
    const char* started_as;
    std::vector<std::string> names;
    bool wakes;
  };
  const std::vector<Case> cases = {
      {"tallowen-wake-a", {"tallowen-wake-b"}, false},
      {"tallowen-wake-b", {"tallowen-wake-b"}, true},
      {"tallowen-wake-b", {"tallowen-wake-c"}, false},  // the names given last are the ones that wake
      {"tallowen-wake-c", {"tallowen-wake-c"}, true},
      {"Tallowen-Wake-D", {"tallowen-wake-d"}, true},  // compared in lower case
      {"tallowen-wake-e-and-more", {"tallowen-wake-e-and-more"}, true},  // beyond a comm's 15 bytes
      {"tallowen-wake-f", {}, false},
  };
  test::TempDir folder;
  std::array<ProcessNotice, 256> buffer{};
  const Event never;
  for (const Case& row : cases) {
    SCOPED_TRACE(row.started_as);
    ASSERT_TRUE(events.wake_for(row.names));
    test::DummyProcess program(folder.path(), row.started_as);
    // A wait that is not woken returns at its limit with what is queued.
    const auto limit = row.wakes ? std::chrono::milliseconds(std::chrono::seconds(30)) : 300ms;
    bool seen = false;
    const auto began = std::chrono::steady_clock::now();
    auto returned = began;
    while (!seen && returned - began < limit) {
      const auto got = events.wait(buffer, never, limit);
      returned = std::chrono::steady_clock::now();
      ASSERT_TRUE(got.has_value()) << got.error();
      seen = std::ranges::count(std::span(buffer).first(got->count), started(program.pid())) == 1;
    }
    EXPECT_TRUE(seen);
    if (row.wakes) {
      EXPECT_LT(returned - began, limit);
    } else {
      EXPECT_GE(returned - began, limit);
    }
  }
}

}  // namespace
}  // namespace tallowen::platform
