// The application handle: states by type in registration order, task threads, and loops that stop with it.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "runtime/app.hpp"
#include "runtime/recording_shell.hpp"

namespace {

using tallowen::runtime::App;
using tallowen::runtime::RecordingShell;

struct First {
  int value = 0;
};
struct Second {
  std::string text;
};

TEST(AppHandle, StatesByTypeInRegistrationOrder) {
  RecordingShell shell;
  App app(shell, {"--autostart"});
  EXPECT_EQ(app.arguments(), std::vector<std::string>{"--autostart"});
  EXPECT_EQ(app.state<First>(), nullptr);
  app.manage("First", First{7});
  app.manage("Second", Second{"s"});
  app.manage("First again", First{8});  // a state is registered once
  ASSERT_NE(app.state<First>(), nullptr);
  EXPECT_EQ(app.state<First>()->value, 7);
  EXPECT_EQ(app.state<Second>()->text, "s");
  EXPECT_EQ(app.managed_states(), (std::vector<std::string>{"First", "Second"}));
  EXPECT_EQ(tallowen::runtime::state_not_managed("tallowen::store::Db"), "state tallowen::store::Db is not managed yet");
}

TEST(AppHandle, TasksRunOnTheirOwnThreads) {
  RecordingShell shell;
  App app(shell, {});
  std::promise<std::thread::id> ran_on;
  app.spawn_task([&] { ran_on.set_value(std::this_thread::get_id()); });
  EXPECT_NE(ran_on.get_future().get(), std::this_thread::get_id());
}

TEST(AppHandle, LoopsStopWhenTheAppGoes) {
  RecordingShell shell;
  std::atomic<bool> stopped{false};
  std::promise<void> running;
  {
    App app(shell, {});
    app.spawn_loop("waiting loop", [&](std::stop_token stop) {
      running.set_value();
      std::mutex mutex;
      std::condition_variable_any wake;
      std::unique_lock lock(mutex);
      wake.wait(lock, stop, [] { return false; });
      stopped = true;
    });
    running.get_future().wait();
    EXPECT_EQ(app.started_loops(), std::vector<std::string>{"waiting loop"});
  }
  EXPECT_TRUE(stopped);
}

}  // namespace
