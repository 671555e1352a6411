// The program-start watcher on its own, with no pass running: a blocked program that started before the watcher
// subscribed is ended as soon as it is subscribed, and one that starts later is ended by its notice, also when
// another user's orders name more programs than the kernel's filter holds; the watcher waits for notices at
// real-time priority and lists every process at ordinary priority.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bin/tallowen-blocker/exec_watcher.hpp"
#include "bin/tallowen-blocker/service_shared.hpp"
#include "blocker_env.hpp"
#include "blocking/process.hpp"
#include "support/dummy_process.hpp"
#include "support/other_user.hpp"
#include "support/process_connector.hpp"

namespace tallowen::blocker {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::Each;
using ::testing::Eq;

bool within_10_s(const std::function<bool()>& condition) {
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(ExecWatcher, AProgramStartedBeforeTheSubscriptionIsEndedWithoutWaitingForAPass) {
  if (!test::process_connector_available()) GTEST_SKIP() << test::kNoProcessConnector;
  test::BlockerEnvironment environment;
  const std::string name = "tallowen-watch-early";
  test::DummyProcess early(environment.root() / "programs", name);
  ServiceShared shared;
  auto orders = std::make_shared<KillOrders>();
  tallowen::blocking::add_order_names(orders->executables, std::vector<std::string>{name}, 0u);
  {
    std::lock_guard lock(shared.kill_orders->mutex);
    shared.kill_orders->value = orders;
  }
  std::jthread watcher = spawn_exec_watcher(shared);
  EXPECT_TRUE(within_10_s([&] { return early.ended(); }));
  test::DummyProcess later(environment.root() / "programs", name);
  EXPECT_TRUE(within_10_s([&] { return later.ended(); }));
  watcher = {};
  EXPECT_THAT(environment.log_messages(), Contains(R"(killed 1 blocked process(es): ["tallowen-watch-early"])"));
}

// One user's orders name more programs than the kernel's filter holds: that user's names are cut to what the
// others leave (said once in the log, counted against that user), and another user's blocked program is still
// ended at its start.
TEST(ExecWatcher, AnotherUsersOversizeOrdersLeaveAUsersBlockedStartEnded) {
  if (const auto missing = test::exec_filter_missing()) GTEST_SKIP() << *missing;
  test::BlockerEnvironment environment;
  constexpr uint32_t kHeavy = 64'101;
  constexpr uint32_t kLight = 64'102;
  std::vector<std::string> heavy;
  for (int i = 0; i < 20'000; ++i) heavy.push_back("heavy-" + std::to_string(100'000 + i));
  ServiceShared shared;
  auto orders = std::make_shared<KillOrders>();
  tallowen::blocking::add_order_names(orders->executables, heavy, kHeavy);
  tallowen::blocking::add_order_names(orders->executables, std::vector<std::string>{"tallowen-light"}, kLight);
  {
    std::lock_guard lock(shared.kill_orders->mutex);
    shared.kill_orders->value = orders;
  }
  std::jthread watcher = spawn_exec_watcher(shared);
  // Each heavy name and its ".exe" form, 40,000 in all; the light user's two ("tallowen-light" and its ".exe"
  // form cut to the 15 bytes compared) take their room first.
  const std::string cut = "uid 64101: the program-start filter has no room for 23618 of the user's program name(s): "
                          "their starts are ended within a second";
  EXPECT_TRUE(within_10_s([&] { return std::ranges::count(environment.log_messages(), cut) == 1; }));
  const test::TempDir programs;  // beside the service's root, which only root may enter
  test::ProgramOfUser light(programs.path(), "tallowen-light", kLight);
  ASSERT_TRUE(light.ran());
  EXPECT_TRUE(within_10_s([&] { return light.ended(); }));
  watcher = {};
  EXPECT_THAT(environment.log_messages(), Contains(R"(killed 1 blocked process(es): ["tallowen-light"])"));
}

// The machine's process table, noting the scheduling class of the thread that lists every process.
class ListingPolicies final : public tallowen::platform::ProcessTable {
 public:
  Result<std::vector<tallowen::platform::ProcessRecord>> snapshot() override {
    note();
    return system_.snapshot();
  }
  Status visit(const std::function<void(const tallowen::platform::ProcessRecord&)>& see) override {
    note();
    return system_.visit(see);
  }
  std::optional<tallowen::platform::ProcessRecord> describe(uint32_t pid) override { return system_.describe(pid); }
  std::optional<std::string> program_started(uint32_t pid) override { return system_.program_started(pid); }
  void process_ended(uint32_t pid) override { system_.process_ended(pid); }
  std::optional<uint64_t> version() override { return system_.version(); }
  void start_notices(tallowen::platform::StartNotices notices) override { system_.start_notices(notices); }
  Status terminate(const tallowen::platform::ProcessRecord& listed) override { return system_.terminate(listed); }

  std::vector<int> policies() {
    std::lock_guard lock(mutex_);
    return policies_;
  }

 private:
  void note() {
    std::lock_guard lock(mutex_);
    policies_.push_back(::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK);
  }

  tallowen::platform::ProcessTable& system_ = tallowen::platform::system_process_table();
  std::mutex mutex_;
  std::vector<int> policies_;
};

// How many threads of this process run at the lowest real-time priority (SCHED_FIFO 1). The thread that lends
// killed processes real time for their exit runs a step above.
int real_time_threads() {
  int count = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    const int thread = std::stoi(task.path().filename().string());
    sched_param priority{};
    count += (::sched_getscheduler(thread) & ~SCHED_RESET_ON_FORK) == SCHED_FIFO &&
             ::sched_getparam(thread, &priority) == 0 && priority.sched_priority == 1;
  }
  return count;
}

TEST(ExecWatcher, WaitsAtRealTimePriorityAndListsEveryProcessAtOrdinaryPriority) {
  // Root, which the notices need, may also raise a thread to real time.
  if (!test::process_connector_available()) GTEST_SKIP() << test::kNoProcessConnector;
  test::BlockerEnvironment environment;
  ServiceShared shared;
  auto orders = std::make_shared<KillOrders>();
  tallowen::blocking::add_order_names(orders->executables, std::vector<std::string>{"tallowen-watch-priority"}, 0u);
  {
    std::lock_guard lock(shared.kill_orders->mutex);
    shared.kill_orders->value = orders;
  }
  ASSERT_EQ(real_time_threads(), 0);
  ListingPolicies table;
  std::jthread watcher = spawn_exec_watcher(shared, table);
  // Its first listing (the catch-up after subscribing) is done, then it waits for notices.
  EXPECT_TRUE(within_10_s([&] { return !table.policies().empty() && real_time_threads() == 1; }));
  watcher = {};
  EXPECT_THAT(table.policies(), Each(Eq(SCHED_OTHER)));
  EXPECT_EQ(real_time_threads(), 0);
}

}  // namespace
}  // namespace tallowen::blocker
