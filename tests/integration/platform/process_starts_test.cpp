// The kernel's process notices: a program the test starts is named by them, its end is reported, a process
// created without a program of its own is no start and a thread's end is not reported, an end comes before the
// starts that followed it, a full buffer leaves later notices for the next wait, and a stop ends a wait that has
// no time limit.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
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

// Each case follows the notices through a subscription of its own; on a machine that offers them, a failure to
// subscribe is a failure.
class ProcessStarts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::process_connector_available()) GTEST_SKIP() << test::kNoProcessConnector;
    auto subscribed = subscribe_process_starts();
    ASSERT_TRUE(subscribed) << subscribed.error();
    events = std::move(*subscribed);
  }

  std::unique_ptr<ProcessStartEvents> events;
};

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

TEST_F(ProcessStarts, AStartedProgramIsNamedByItsProcessId) {
  test::TempDir folder;
  test::DummyProcess first(folder.path(), "tallowen-exec-notice-a");
  test::DummyProcess second(folder.path(), "tallowen-exec-notice-b");
  std::array<ProcessNotice, 64> buffer{};
  EXPECT_TRUE(await_notices(*events, {started(first.pid()), started(second.pid())}, buffer).empty());
}

TEST_F(ProcessStarts, EndsAreReportedAndNeitherACreationNorAThreadIsAStart) {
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
TEST_F(ProcessStarts, AnEndComesBeforeTheStartsThatFollowedIt) {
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

TEST_F(ProcessStarts, NoticesBeyondTheBufferWaitForTheNextCall) {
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

TEST_F(ProcessStarts, AStopEndsAWaitWithoutATimeLimit) {
  Event stop;
  stop.set();
  std::array<ProcessNotice, 64> buffer{};
  const auto got = events->wait(buffer, stop);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->count, 0u);
}

}  // namespace
}  // namespace tallowen::platform
