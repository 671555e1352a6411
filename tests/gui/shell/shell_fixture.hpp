// The fixture of the shell's GUI tests: a private desktop session, the GTK shell built with the application's
// own hooks around the real command router and database, and a front end made for the test (the bridge page)
// or the embedded one.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/app.hpp"
#include "app/commands.hpp"
#include "app/main_window.hpp"
#include "app/startup.hpp"
#include "store/database.hpp"
#include "shell/gtk_shell.hpp"
#include "support/shell_harness.hpp"
#include "support/test_env.hpp"

namespace tallowen::test {

class ShellFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!find_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    const std::optional<std::string> why = session_.start();
    ASSERT_FALSE(why) << "no desktop session for the shell: " << why.value_or("");
    tallowen::runtime::TRAY_READY.store(false);
    tallowen::runtime::APP_EXITING.store(false);
    tallowen::app::TRAY_COMING.store(false);
    tallowen::app::CLOSE_WAITS_FOR_TRAY.store(false);
    tallowen::app::CLOSE_WITHOUT_TRAY.store(tallowen::app::CloseWithoutTray::ask);
  }

  // Builds the shell with the application's hooks; commands go through the real router (and are recorded).
  // The store is opened in the session's data folder so that the account commands answer.
  void build_shell(std::span<const tallowen::runtime::EmbeddedAsset> assets,
                   std::vector<std::string> arguments = {}) {
    shell_ = std::make_unique<tallowen::shell::GtkShell>();
    app_ = std::make_unique<tallowen::runtime::App>(*shell_, std::move(arguments));
    auto store = tallowen::store::open_db();
    ASSERT_TRUE(store) << store.error();
    app_->manage("tallowen::store::Db", *store);
    router_ = std::make_unique<tallowen::app::Router>(tallowen::app::build_router());
    tallowen::runtime::Assembly assembly = tallowen::app::assemble(*app_, *router_);
    auto route = assembly.hooks.invoke;
    assembly.hooks.invoke = [this, route](tallowen::runtime::Invocation invocation) {
      {
        std::lock_guard lock(invoked_mutex_);
        invoked_.push_back(invocation.command);
      }
      return route(std::move(invocation));
    };
    assembly.context = tallowen::runtime::AppContext{"tallowen", "app.tallowen.desktop", "0.3.53", assets};
    auto built = shell_->build(assembly);
    ASSERT_TRUE(built) << built.error();
    ASSERT_EQ(*built, tallowen::runtime::BuildOutcome::primary);
  }

  // Opens the main window the way the application does and waits for its page.
  void open_window() {
    tallowen::app::show_main_window(*app_);
    ASSERT_NE(shell_->web_view(), nullptr);
    ASSERT_TRUE(wait_for_app_page(shell_->web_view()));
  }

  Result<nlohmann::json> js(const std::string& body) { return call_js(shell_->web_view(), body); }

  std::vector<std::string> invoked() {
    std::lock_guard lock(invoked_mutex_);
    return invoked_;
  }

  static std::string bridge_page() { return read_file(fixture_path("shell/bridge_page.html")); }

  DesktopSession session_;
  std::unique_ptr<tallowen::shell::GtkShell> shell_;
  std::unique_ptr<tallowen::runtime::App> app_;
  std::unique_ptr<tallowen::app::Router> router_;
  std::mutex invoked_mutex_;
  std::vector<std::string> invoked_;
};

}  // namespace tallowen::test
