// The kernel's program-start notices: a program the test starts is named by them, its end is reported, and a
// full buffer leaves later notices for the next wait.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <vector>

#include "platform/process_starts.hpp"
#include "support/dummy_process.hpp"
#include "support/test_env.hpp"

namespace tallowen::platform {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<ProcessStartEvents> subscribe_or_skip() {
  if (::geteuid() != 0) return nullptr;
  auto events = subscribe_process_starts();
  return events ? std::move(*events) : nullptr;
}

// Waits until the notices have named every pid (or 10 s have passed); answers the pids still missing.
std::vector<uint32_t> await_starts(ProcessStartEvents& events, std::vector<uint32_t> expected,
                                   std::span<uint32_t> buffer) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!expected.empty() && std::chrono::steady_clock::now() < deadline) {
    const auto starts = events.wait(buffer, 200ms);
    EXPECT_TRUE(starts.has_value()) << starts.error();
    if (!starts) break;
    for (std::size_t i = 0; i < starts->count; ++i) std::erase(expected, buffer[i]);
  }
  return expected;
}

TEST(ProcessStarts, AStartedProgramIsNamedByItsProcessId) {
  auto events = subscribe_or_skip();
  if (!events) GTEST_SKIP() << "program-start notices need root and the kernel's process connector";
  test::TempDir folder;
  test::DummyProcess first(folder.path(), "tallowen-exec-notice-a");
  test::DummyProcess second(folder.path(), "tallowen-exec-notice-b");
  std::array<uint32_t, 64> buffer{};
  EXPECT_TRUE(await_starts(*events, {first.pid(), second.pid()}, buffer).empty());
}

TEST(ProcessStarts, AnEndedProgramIsReported) {
  auto events = subscribe_or_skip();
  if (!events) GTEST_SKIP() << "program-start notices need root and the kernel's process connector";
  test::TempDir folder;
  std::array<uint32_t, 64> buffer{};
  {
    test::DummyProcess ended_by_the_test(folder.path(), "tallowen-exit-notice");
    ASSERT_TRUE(await_starts(*events, {ended_by_the_test.pid()}, buffer).empty());
  }  // ended here, after its start was seen
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    const auto starts = events->wait(buffer, 200ms);
    ASSERT_TRUE(starts.has_value()) << starts.error();
    ended = starts->ended;
  }
  EXPECT_TRUE(ended);
}

TEST(ProcessStarts, NoticesBeyondTheBufferWaitForTheNextCall) {
  auto events = subscribe_or_skip();
  if (!events) GTEST_SKIP() << "program-start notices need root and the kernel's process connector";
  test::TempDir folder;
  std::vector<std::unique_ptr<test::DummyProcess>> started;
  std::vector<uint32_t> pids;
  for (int i = 0; i < 5; ++i) {
    started.push_back(std::make_unique<test::DummyProcess>(folder.path(), "tallowen-exec-notice-c"));
    pids.push_back(started.back()->pid());
  }
  std::array<uint32_t, 1> one{};
  EXPECT_TRUE(await_starts(*events, pids, one).empty());
}

}  // namespace
}  // namespace tallowen::platform
