// The program-start watcher on its own, with no pass running: a blocked program that started before the watcher
// subscribed is ended as soon as it is subscribed, and one that starts later is ended by its notice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bin/tallowen-blocker/exec_watcher.hpp"
#include "bin/tallowen-blocker/service_shared.hpp"
#include "blocker_env.hpp"
#include "blocking/process.hpp"
#include "support/dummy_process.hpp"
#include "support/process_connector.hpp"

namespace tallowen::blocker {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;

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

}  // namespace
}  // namespace tallowen::blocker
