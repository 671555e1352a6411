// Shared set-up of the application tests: the user's folders (data, state, home) inside a temporary folder,
// a test clock whose local time is UTC, a recording shell with the application handle, and helpers to sign
// an account in and to call commands.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/global_shortcuts.hpp"
#include "app/main_window.hpp"
#include "runtime/app.hpp"
#include "runtime/recording_shell.hpp"
#include "app/router.hpp"
#include "store/kv.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace tallowen::app::test {

// The error text of a failed answer; "" for a success.
template <class T>
std::string error_of(const tallowen::Result<T>& result) {
  return result ? std::string() : result.error();
}

class AppTest : public ::testing::Test {
 protected:
  AppTest() {
    env.set("XDG_DATA_HOME", (temp / "data").string());
    env.set("XDG_STATE_HOME", (temp / "state").string());
    env.set("HOME", (temp / "home").string());
    // The session engine's blocker socket and hosts file live under this root, never the machine's.
    env.set("TALLOWEN_SYSROOT", (temp / "root").string());
    clock->set_fixed_utc_offset(0);
    tallowen::runtime::TRAY_READY = false;
    tallowen::runtime::APP_EXITING = false;
    TRAY_COMING = false;
    CLOSE_WAITS_FOR_TRAY = false;
    CLOSE_WITHOUT_TRAY = CloseWithoutTray::ask;
    forget_registered_shortcuts();
  }
  ~AppTest() override {
    forget_registered_shortcuts();
    tallowen::platform::set_log_sink(nullptr);
    tallowen::runtime::TRAY_READY = false;
    tallowen::runtime::APP_EXITING = false;
    TRAY_COMING = false;
    CLOSE_WAITS_FOR_TRAY = false;
    CLOSE_WITHOUT_TRAY = CloseWithoutTray::ask;
  }

  // The process-wide list of registered shortcuts starts empty in every test.
  static void forget_registered_shortcuts() {
    const std::scoped_lock lock(registered_shortcuts().mutex);
    registered_shortcuts().pairs.clear();
  }

  // Opens a store in the temporary data folder and registers it.
  const store::Db& open_store() {
    auto opened = store::open_db_in(temp / "data" / "store");
    if (!opened) throw std::runtime_error(opened.error());
    app.manage("tallowen::store::Db", *opened);
    return *app.state<store::Db>();
  }
  void sign_in(const std::string& user_id) {
    const store::DbLock lock = store::lock_db(*app.state<store::Db>());
    ASSERT_TRUE(store::save_account_row(lock.connection(), user_id, user_id + "@example.org"));
  }
  void sign_out() {
    const store::DbLock lock = store::lock_db(*app.state<store::Db>());
    ASSERT_TRUE(store::delete_account_row(lock.connection()));
  }
  void set_kv(const std::string& key, const nlohmann::json& value) {
    const store::DbLock lock = store::lock_db(*app.state<store::Db>());
    ASSERT_TRUE(store::kv_set_json(lock.connection(), key, value));
  }
  nlohmann::json kv(const std::string& key) {
    const store::DbLock lock = store::lock_db(*app.state<store::Db>());
    return store::kv_get_json(lock.connection(), key);
  }

  // Routes one call from the main thread and waits for its answer; none when the name is not routed.
  std::optional<runtime::CommandReply> invoke(const Router& router, const std::string& name, nlohmann::json payload) {
    auto promise = std::make_shared<std::promise<runtime::CommandReply>>();
    auto future = promise->get_future();
    if (!router.invoke_handler(app, runtime::Invocation{name, std::move(payload), [promise](runtime::CommandReply reply) {
                                                 promise->set_value(std::move(reply));
                                               }}))
      return std::nullopt;
    // runtime::Task commands may hand work to the main thread (the picker's dialog): this thread runs it.
    while (future.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) shell.run_pending_main_work();
    return future.get();
  }

  tallowen::test::TempDir temp;
  tallowen::test::ScopedEnvironment env;
  std::shared_ptr<tallowen::platform::TestClock> clock = std::make_shared<tallowen::platform::TestClock>(1768809600000);
  runtime::RecordingShell shell;
  runtime::App app{shell, {}};
  tallowen::test::ScopedClock clock_guard{clock};
};

}  // namespace tallowen::app::test
