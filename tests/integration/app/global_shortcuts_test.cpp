// Global shortcuts from the stored Settings: the defaults in order, the master switch, empty and unknown
// combinations, refused grabs, re-registration, and what a press does.
#include "app/global_shortcuts.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/commands.hpp"
#include "app_env.hpp"
#include "support/log_capture.hpp"

namespace tallowen::app::test {
namespace {

using Calls = std::vector<std::string>;

class GlobalShortcuts : public AppTest {
 protected:
  void SetUp() override {
    open_store();
    const std::scoped_lock lock(registered_shortcuts().mutex);
    registered_shortcuts().unavailable_said = false;
  }
  // The shell calls about shortcuts, in order.
  Calls shortcut_calls() const {
    Calls found;
    for (const std::string& call : shell.calls()) {
      if (call.find("shortcut") != std::string::npos) found.push_back(call);
    }
    return found;
  }
  std::vector<std::pair<std::string, std::string>> pairs() {
    const std::scoped_lock lock(registered_shortcuts().mutex);
    return registered_shortcuts().pairs;
  }
};

TEST_F(GlobalShortcuts, DefaultsRegisterInTableOrder) {
  register_shortcuts(app);
  EXPECT_EQ(shortcut_calls(), (Calls{"parse_shortcut Ctrl+Shift+L", "register_shortcut Ctrl+Shift+L",
                                     "parse_shortcut Ctrl+Shift+H", "register_shortcut Ctrl+Shift+H",
                                     "parse_shortcut Ctrl+Shift+M", "register_shortcut Ctrl+Shift+M"}));
  EXPECT_EQ(pairs(), (std::vector<std::pair<std::string, std::string>>{
                         {"Ctrl+Shift+L", "start-focus"}, {"Ctrl+Shift+H", "show-hide"}, {"Ctrl+Shift+M", "pause-sounds"}}));
}

TEST_F(GlobalShortcuts, SwitchOffUnregistersAllAndBackOnRegistersAgain) {
  const Router router = build_router();
  register_shortcuts(app);
  set_kv("settings", {{"hotkeys", false}});
  auto answer = invoke(router, "refresh_shortcuts", nlohmann::json::object());
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(**answer, "null");
  EXPECT_TRUE(shell.registered_shortcuts().empty());
  EXPECT_TRUE(pairs().empty());
  set_kv("settings", {{"hotkeys", true}, {"scStartFocus", "Ctrl+Alt+K"}});
  ASSERT_TRUE(invoke(router, "refresh_shortcuts", nlohmann::json::object()));
  EXPECT_EQ(shell.registered_shortcuts(), (std::set<std::string>{"Ctrl+Alt+K", "Ctrl+Shift+H", "Ctrl+Shift+M"}));
}

TEST_F(GlobalShortcuts, EmptyMemberSkipsSilentlyOtherTypesMeanTheDefault) {
  tallowen::test::LogCapture log;
  set_kv("settings", {{"scShowHide", "  "}, {"scPauseSounds", 7}, {"hotkeys", "no"}});
  register_shortcuts(app);
  EXPECT_EQ(shell.registered_shortcuts(), (std::set<std::string>{"Ctrl+Shift+L", "Ctrl+Shift+M"}));
  EXPECT_TRUE(log.messages(tallowen::platform::LogLevel::warn, "tallowen::app").empty());
}

TEST_F(GlobalShortcuts, UnparsableAndRefusedCombinationsAreLoggedAndSkipped) {
  tallowen::test::LogCapture log;
  set_kv("settings", {{"scStartFocus", "Ctrl+Blorp"}});
  shell.fail("parse_shortcut Ctrl+Blorp", "unknown key \"Blorp\"");
  shell.fail("register_shortcut Ctrl+Shift+H", "Ctrl+Shift+H is taken by another program");
  register_shortcuts(app);
  EXPECT_EQ(shell.registered_shortcuts(), (std::set<std::string>{"Ctrl+Shift+M"}));
  EXPECT_EQ(log.messages(tallowen::platform::LogLevel::warn, "tallowen::app"),
            (Calls{"parse shortcut 'Ctrl+Blorp' (start-focus) failed: unknown key \"Blorp\"",
                   "register shortcut 'Ctrl+Shift+H' (show-hide) failed: Ctrl+Shift+H is taken by another program"}));
}

TEST_F(GlobalShortcuts, WhereKeysCannotBeGrabbedNoneRegisterAndTheLogSaysWhyOnce) {
  tallowen::test::LogCapture log;
  const Router router = build_router();
  const auto available = [&] {
    auto answer = invoke(router, "shortcuts_available", nlohmann::json::object());
    return answer && *answer ? **answer : std::string("<not answered>");
  };
  register_shortcuts(app);
  EXPECT_EQ(available(), "true");
  ASSERT_EQ(shell.registered_shortcuts().size(), 3u);

  shell.fail("shortcuts_available", "this is a Wayland session");
  EXPECT_EQ(available(), "false");
  // Switched off, nothing is wanted: nothing to say yet. Back on, and on every later refresh, nothing registers
  // and the reason is logged the first time only.
  set_kv("settings", {{"hotkeys", false}});
  ASSERT_TRUE(invoke(router, "refresh_shortcuts", nlohmann::json::object()));
  EXPECT_TRUE(log.messages(tallowen::platform::LogLevel::warn, "tallowen::app").empty());
  set_kv("settings", {{"hotkeys", true}});
  for (int refresh = 0; refresh < 3; ++refresh)
    ASSERT_TRUE(invoke(router, "refresh_shortcuts", nlohmann::json::object()));
  EXPECT_TRUE(shell.registered_shortcuts().empty());
  EXPECT_TRUE(pairs().empty());
  const Calls calls = shell.calls();
  EXPECT_EQ(std::ranges::count_if(calls, [](const std::string& call) { return call.starts_with("register_"); }), 3);
  EXPECT_EQ(log.messages(tallowen::platform::LogLevel::warn, "tallowen::app"),
            (Calls{"global shortcuts are not available in this session: this is a Wayland session"}));
  // A press of a combination registered before does nothing now.
  on_global_shortcut(app, "Ctrl+Shift+L", runtime::ShortcutState::pressed);
  EXPECT_TRUE(shell.events().empty());
}

TEST_F(GlobalShortcuts, PressRunsTheActionReleaseDoesNothing) {
  register_shortcuts(app);
  // Show-hide before the window was ever created does nothing.
  on_global_shortcut(app, "Ctrl+Shift+H", runtime::ShortcutState::pressed);
  EXPECT_FALSE(shell.main_window_exists());
  // Start-focus shows the window, then emits the event.
  on_global_shortcut(app, "Ctrl+Shift+L", runtime::ShortcutState::released);
  EXPECT_TRUE(shell.events().empty());
  on_global_shortcut(app, "Ctrl+Shift+L", runtime::ShortcutState::pressed);
  ASSERT_EQ(shell.events().size(), 1u);
  EXPECT_EQ(shell.events()[0].name, "shortcut");
  EXPECT_EQ(shell.events()[0].payload, "start-focus");
  ASSERT_EQ(shell.window_visible(), true);
  // Show-hide hides a visible window, then shows it again.
  on_global_shortcut(app, "Ctrl+Shift+H", runtime::ShortcutState::pressed);
  EXPECT_EQ(shell.window_visible(), false);
  on_global_shortcut(app, "Ctrl+Shift+H", runtime::ShortcutState::pressed);
  EXPECT_EQ(shell.window_visible(), true);
  // An unregistered combination does nothing.
  on_global_shortcut(app, "Ctrl+Q", runtime::ShortcutState::pressed);
  EXPECT_EQ(shell.events().size(), 1u);
}

}  // namespace
}  // namespace tallowen::app::test
