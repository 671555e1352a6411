#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "blocker_harness.hpp"
#include "blocking/hosts.hpp"
#include "platform/clock.hpp"

namespace tallowen::test {
namespace {

namespace records = tallowen::records;
using std::chrono::steady_clock;

// The tick runs every second, so a blocked program is normally dead, and the block written, about a second
// after the order arrives (bench_tick_pass reports that time). This margin only absorbs a loaded machine:
// enforcement that never comes still fails.
constexpr std::chrono::seconds kEnforcementMargin{10};
constexpr uint64_t kEnforcementSession = 4242;
// Live through both enforcement waits and the restart however slow the machine is; the test shortens it at
// the end to watch it lapse.
constexpr uint64_t kOrderLengthMs = 600'000;
constexpr uint64_t kShortenedLengthMs = 1'000;

// Asks for the hits of one session until some come or the deadline passes; the service records a hit right
// after the kill, so the first answers may still be empty.
std::vector<records::BlockedStart> take_hits(const BlockerSysroot& sysroot, steady_clock::time_point deadline) {
  std::vector<records::BlockedStart> hits;
  before(deadline, [&] {
    const auto reply = send_request(sysroot, records::request::TakeBlockedStarts{{kEnforcementSession}});
    if (!reply) return false;
    if (const auto* taken = std::get_if<records::response::BlockedStarts>(&*reply)) hits = taken->hits;
    return !hits.empty();
  });
  return hits;
}

TEST(BlockerEnforcement, KillsBlocksAndRecordsUntilTheOrderEndsAcrossARestart) {
  BlockerSysroot sysroot;
  const TempDir programs;
  const std::string name = DummyProcess::unique_name();
  const std::string block = tallowen::blocking::hosts_block_lines(std::vector<std::string>{"distraction.com"}, {}).text;
  const auto hosts_hold_block = [&] { return read_file(sysroot.hosts_path()).find(block) != std::string::npos; };

  auto first = std::make_unique<ForegroundBlocker>(sysroot);
  DummyProcess blocked(programs.path(), name);
  const uint64_t sent_at = wall_now_ms();
  const uint64_t until_ms = sent_at + kOrderLengthMs;
  const records::AppEnforceEntry order{{name}, {"distraction.com"}, 0, until_ms, kEnforcementSession, false};
  const auto reply = send_request(sysroot, records::request::SetApps{{order}});
  ASSERT_TRUE(reply.has_value()) << reply.error();
  ASSERT_EQ(*reply, records::Response{records::response::Ok{}});

  const auto deadline = steady_clock::now() + kEnforcementMargin;
  EXPECT_TRUE(before(deadline, [&] { return blocked.ended(); }));
  EXPECT_TRUE(before(deadline, hosts_hold_block));
  const std::vector<records::BlockedStart> hits = take_hits(sysroot, deadline);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].session_id, kEnforcementSession);
  EXPECT_GE(hits[0].observed_at_ms, sent_at);
  EXPECT_LE(hits[0].observed_at_ms, wall_now_ms());
  EXPECT_TRUE(eventually(
      [&] { return sysroot.logged_by(first->process().pid(), "killed 1 blocked process(es): [\"" + name + "\"]"); }));

  // A restart enforces from the state file: a new start of the program is killed again.
  first.reset();
  ForegroundBlocker second(sysroot);
  EXPECT_TRUE(sysroot.logged_by(second.process().pid(), "loaded 1 app-enforcement entr(ies) from disk"));
  DummyProcess again(programs.path(), name);
  const auto second_deadline = steady_clock::now() + kEnforcementMargin;
  EXPECT_TRUE(before(second_deadline, [&] { return again.ended(); }));
  EXPECT_TRUE(hosts_hold_block());
  EXPECT_EQ(take_hits(sysroot, second_deadline).size(), 1u);

  // The order, cut short, is dropped and the block cleared once its until_ms has passed, and not before.
  records::AppEnforceEntry shortened = order;
  shortened.until_ms = wall_now_ms() + kShortenedLengthMs;
  const auto shortened_reply = send_request(sysroot, records::request::SetApps{{shortened}});
  ASSERT_TRUE(shortened_reply.has_value()) << shortened_reply.error();
  ASSERT_EQ(*shortened_reply, records::Response{records::response::Ok{}});
  EXPECT_TRUE(eventually([&] { return read_file(sysroot.hosts_path()) == "127.0.0.1 localhost\n"; }));
  EXPECT_GE(wall_now_ms(), shortened.until_ms);
  EXPECT_EQ(read_file(sysroot.state_file()), R"({"version":2,"entries":[]})");
  EXPECT_TRUE(
      eventually([&] { return sysroot.logged_by(second.process().pid(), "hosts block cleared (no live site)"); }));
}

// A program that would end by itself within 200 ms, long before the next one-second pass, is still ended as it
// starts and charged to its order.
// A blocked program that ended its main thread and goes on in another, started before the order, is ended as
// any other: the service's pass takes it for alive, by the name its live thread shows.
TEST(BlockerEnforcement, AProgramWhoseMainThreadEndedIsEndedToo) {
  BlockerSysroot sysroot;
  const TempDir programs;
  const std::string name = DummyProcess::unique_name();
  ForegroundBlocker service(sysroot);
  DummyProcess blocked(programs.path(), name, "600", built_program("main_thread_exit_probe"));
  ASSERT_TRUE(eventually([&] { return first_thread_ended(blocked.pid()); }));

  const records::AppEnforceEntry order{{name}, {}, 0, wall_now_ms() + kOrderLengthMs, kEnforcementSession, false};
  const auto reply = send_request(sysroot, records::request::SetApps{{order}});
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_TRUE(before(steady_clock::now() + kEnforcementMargin, [&] { return blocked.ended(); }));
  EXPECT_EQ(blocked.wait(), SIGKILL);
  EXPECT_EQ(take_hits(sysroot, steady_clock::now() + kEnforcementMargin).size(), 1u);
}

// Programs that end their main thread and run on in a chain of threads (each starts the next and ends at once,
// so that whichever thread the service reads may end before it is read), started before the order: the three
// copies are ended with a plain blocked program beside them, each within 5 s of the order (a process once left
// unread waited for the next listing of every process, 30 s later).
TEST(BlockerEnforcement, ProgramsRunningInAChainOfThreadsAreEndedWithinFiveSeconds) {
  constexpr std::chrono::seconds kChainMargin{5};
  BlockerSysroot sysroot;
  const TempDir programs;
  const std::string chain_name = DummyProcess::unique_name();
  const std::string control_name = DummyProcess::unique_name();
  ForegroundBlocker service(sysroot);
  std::vector<std::unique_ptr<DummyProcess>> chains;
  for (int copy = 0; copy < 3; ++copy) {
    chains.push_back(std::make_unique<DummyProcess>(programs.path(), chain_name, "600",
                                                    built_program("thread_chain_probe")));
  }
  DummyProcess control(programs.path(), control_name);
  for (const std::unique_ptr<DummyProcess>& chain : chains) {
    ASSERT_TRUE(eventually([&] { return first_thread_ended(chain->pid()); }));
  }

  const records::AppEnforceEntry order{
      {chain_name, control_name}, {}, 0, wall_now_ms() + kOrderLengthMs, kEnforcementSession, false};
  const auto sent = steady_clock::now();
  const auto reply = send_request(sysroot, records::request::SetApps{{order}});
  ASSERT_TRUE(reply.has_value()) << reply.error();
  ASSERT_EQ(*reply, records::Response{records::response::Ok{}});
  const auto deadline = sent + kChainMargin;
  ASSERT_TRUE(before(deadline, [&] { return control.ended(); }));
  EXPECT_EQ(control.wait(), SIGKILL);
  for (const std::unique_ptr<DummyProcess>& chain : chains) {
    ASSERT_TRUE(before(deadline, [&] { return chain->ended(); }))
        << fmt::format("log:\n{}", fmt::join(sysroot.messages_of(service.process().pid()), "\n"));
    EXPECT_EQ(chain->wait(), SIGKILL);
  }
}

TEST(BlockerEnforcement, AShortLivedBlockedProgramIsEndedAsItStarts) {
  BlockerSysroot sysroot;
  const TempDir programs;
  const std::string name = DummyProcess::unique_name();
  ForegroundBlocker blocker(sysroot);
  const records::AppEnforceEntry order{{name}, {}, 0, wall_now_ms() + kOrderLengthMs, kEnforcementSession, false};
  const auto reply = send_request(sysroot, records::request::SetApps{{order}});
  ASSERT_TRUE(reply.has_value()) << reply.error();
  ASSERT_EQ(*reply, records::Response{records::response::Ok{}});
  // The first kill shows the order in force.
  DummyProcess first(programs.path(), name);
  ASSERT_TRUE(before(steady_clock::now() + kEnforcementMargin, [&] { return first.ended(); }));
  ASSERT_EQ(take_hits(sysroot, steady_clock::now() + kEnforcementMargin).size(), 1u);

  // A one-second pass alone would end about one start in five (seven of ten has odds below one in a thousand); a
  // busy test machine may let a few starts slip.
  int ended_by_the_service = 0;
  for (int start = 0; start < 10; ++start) {
    DummyProcess brief(programs.path(), name, "0.2");
    if (brief.wait() == SIGKILL) ++ended_by_the_service;
  }
  EXPECT_GE(ended_by_the_service, 7);
  // Each kill was logged (a dying program that the pass also catches may be logged twice).
  const std::string kill_line = "killed 1 blocked process(es): [\"" + name + "\"]";
  EXPECT_TRUE(eventually([&] {
    return std::ranges::count(sysroot.messages_of(blocker.process().pid()), kill_line) >= 1 + ended_by_the_service;
  })) << fmt::format("{} ended by the service; log:\n{}", ended_by_the_service, fmt::join(sysroot.messages_of(blocker.process().pid()), "\n"));
}

}  // namespace
}  // namespace tallowen::test
