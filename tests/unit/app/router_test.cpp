// The router's mechanics with stand-in bodies: exact-name dispatch, where main-thread and task commands run,
// when they settle, the bytes-payload refusal and the edge that catches what a body throws.
#include "app/router.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "runtime/app.hpp"
#include "runtime/recording_shell.hpp"
#include "records/command_args.hpp"

namespace {

using tallowen::runtime::App;
using tallowen::runtime::CommandReply;
using tallowen::runtime::Invocation;
using tallowen::runtime::RecordingShell;
using tallowen::app::Router;

// Collects the one reply of a call.
struct Reply {
  std::promise<CommandReply> promise;
  std::future<CommandReply> future = promise.get_future();
  int calls = 0;
  std::function<void(CommandReply)> resolver() {
    return [this](CommandReply reply) {
      ++calls;
      promise.set_value(std::move(reply));
    };
  }
  bool settled() const { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
};

Invocation call(std::string name, nlohmann::json payload, Reply& reply) {
  return Invocation{std::move(name), std::move(payload), reply.resolver()};
}

class RouterTest : public ::testing::Test {
 protected:
  RecordingShell shell;
  App app{shell, {}};
};

TEST_F(RouterTest, AcceptsOnlyTableNamesOnce) {
  Router router;
  EXPECT_TRUE(router.add("db_stats", [](App&, const nlohmann::json&) -> CommandReply { return "1"; }));
  EXPECT_EQ(router.add("db_stats", [](App&, const nlohmann::json&) -> CommandReply { return "2"; }).error(),
            "add command db_stats: added twice");
  EXPECT_EQ(router.add("db_statz", [](App&, const nlohmann::json&) -> CommandReply { return "3"; }).error(),
            "add command db_statz: not in the command table");
  ASSERT_EQ(router.registered().size(), 1u);
  EXPECT_EQ(router.registered()[0].name, "db_stats");
}

TEST_F(RouterTest, UnknownAndCaseChangedNamesAreNotFound) {
  Router router;
  bool ran = false;
  ASSERT_TRUE(router.add("db_stats", [&](App&, const nlohmann::json&) -> CommandReply {
    ran = true;
    return "{}";
  }));
  for (const char* name : {"db_stat", "DB_STATS", "Db_stats", "db_stats ", "", "db_statsx"}) {
    Reply reply;
    EXPECT_FALSE(router.invoke_handler(app, call(name, nlohmann::json::object(), reply))) << name;
    EXPECT_EQ(reply.calls, 0) << name;
    Reply rejected;
    tallowen::app::dispatch(router, app, call(name, nlohmann::json::object(), rejected));
    ASSERT_TRUE(rejected.settled()) << name;
    EXPECT_EQ(rejected.future.get().error(), std::string("Command ") + name + " not found");
  }
  EXPECT_FALSE(ran);
}

TEST_F(RouterTest, MainThreadCommandSettlesOnTheMainThreadBeforeInvokeReturns) {
  Router router;
  std::thread::id ran_on;
  ASSERT_TRUE(router.add("get_device_name", [&](App&, const nlohmann::json&) -> CommandReply {
    ran_on = std::this_thread::get_id();
    return R"({"sessions_count":0})";
  }));
  Reply reply;
  EXPECT_TRUE(router.invoke_handler(app, call("get_device_name", nlohmann::json::object(), reply)));
  ASSERT_TRUE(reply.settled());
  EXPECT_EQ(reply.future.get().value(), R"({"sessions_count":0})");
  EXPECT_EQ(reply.calls, 1);
  EXPECT_EQ(ran_on, shell.main_thread());
}

TEST_F(RouterTest, MainThreadCommandFromAnotherThreadWaitsForTheMainLoop) {
  Router router;
  std::thread::id ran_on;
  ASSERT_TRUE(router.add("desktop_language", [&](App&, const nlohmann::json&) -> CommandReply {
    ran_on = std::this_thread::get_id();
    return "null";
  }));
  Reply reply;
  std::thread([&] {
    EXPECT_TRUE(router.invoke_handler(app, call("desktop_language", nlohmann::json::object(), reply)));
  }).join();
  EXPECT_FALSE(reply.settled());
  EXPECT_EQ(shell.run_pending_main_work(), 1u);
  ASSERT_TRUE(reply.settled());
  EXPECT_EQ(ran_on, shell.main_thread());
}

TEST_F(RouterTest, TaskCommandsRunOffTheMainThreadAndOverlap) {
  Router router;
  std::mutex mutex;
  std::condition_variable changed;
  int arrived = 0;
  // Each body waits until both are inside: with one at a time the first would never see the second.
  auto meet = [&](App&, const nlohmann::json&) -> CommandReply {
    std::unique_lock lock(mutex);
    ++arrived;
    changed.notify_all();
    const bool met = changed.wait_for(lock, std::chrono::seconds(30), [&] { return arrived == 2; });
    const bool off_main = std::this_thread::get_id() != shell.main_thread();
    return met && off_main ? std::string("true") : std::string("false");
  };
  ASSERT_TRUE(router.add("get_sessions", meet));
  ASSERT_TRUE(router.add("list_installed_apps", meet));
  Reply first;
  Reply second;
  EXPECT_TRUE(router.invoke_handler(app, call("get_sessions", nlohmann::json::object(), first)));
  EXPECT_TRUE(router.invoke_handler(app, call("list_installed_apps", nlohmann::json::object(), second)));
  EXPECT_EQ(first.future.get().value(), "true");
  EXPECT_EQ(second.future.get().value(), "true");
}

TEST_F(RouterTest, BytesPayloadIsRefusedForTheFirstKey) {
  Router router;
  bool ran = false;
  ASSERT_TRUE(router.add("db_focus_history_period", [&](App&, const nlohmann::json&) -> CommandReply {
    ran = true;
    return "null";
  }));
  ASSERT_TRUE(router.add("db_stats", [&](App&, const nlohmann::json& args) -> CommandReply {
    return args.is_object() && args.empty() ? std::string("empty") : std::string("other");
  }));
  Reply refused;
  router.invoke_handler(app, Invocation{"db_focus_history_period", std::string("\x01\x02"), refused.resolver()});
  EXPECT_EQ(refused.future.get().error(),
            "invalid args `startMs` for command `db_focus_history_period`: command db_focus_history_period expected "
            "a value for key startMs but the IPC call used a bytes payload");
  EXPECT_FALSE(ran);
  // A command without payload keys does not care.
  Reply accepted;
  router.invoke_handler(app, Invocation{"db_stats", std::string("bytes"), accepted.resolver()});
  EXPECT_EQ(accepted.future.get().value(), "empty");
}

TEST_F(RouterTest, WhatABodyThrowsBecomesItsErrorText) {
  Router router;
  ASSERT_TRUE(
      router.add("db_stats", [](App&, const nlohmann::json&) -> CommandReply { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(router.add(
      "get_sessions", [](App&, const nlohmann::json&) -> CommandReply { return nlohmann::json::parse("{").dump(); }));
  Reply in_store_queue;
  router.invoke_handler(app, call("db_stats", nlohmann::json::object(), in_store_queue));
  EXPECT_EQ(in_store_queue.future.get().error(), "command db_stats failed: boom");
  Reply task;
  router.invoke_handler(app, call("get_sessions", nlohmann::json::object(), task));
  EXPECT_TRUE(task.future.get().error().starts_with("command get_sessions failed: "));
}

}  // namespace
