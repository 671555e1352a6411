// The Settings dialog, the focus sounds and the global shortcuts through the real window: every switch kept
// across a restart, the player reaching "playing" against the local sound files, sign-out through the
// confirmation, and key presses synthesised on the X server. Screenshots go to <build>/artifacts/web2/.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "store/kv.hpp"
#include "support/real_window.hpp"
#include "support/x_keys.hpp"

namespace tallowen::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class SettingsWindow : public RealWindow {
 protected:
  SettingsWindow() { artifacts_ = "web2"; }

  // The settings record the application stored, read from its database.
  json stored(const std::string& key) {
    auto store = tallowen::store::open_db_at(database().string());
    if (!store) return nullptr;
    const tallowen::store::DbLock lock = tallowen::store::lock_db(*store);
    return tallowen::store::kv_get_json(lock.connection(), key);
  }

  // Polls the stored record until the check holds.
  bool stored_until(const std::string& key, const std::function<bool(const json&)>& check, std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (check(stored(key))) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  void open_settings(WebDriverSession& window) {
    ASSERT_TRUE(ok(window.click_css("button[aria-label='Settings']")));
    ASSERT_TRUE(ok(window.wait_for(".set-dialog")));
  }

  std::string checked(WebDriverSession& window, const std::string& setting) {
    auto value = window.execute(fmt::format("return document.querySelector(\"[data-setting='{}']\")?.getAttribute('aria-checked');", setting));
    return value && value->is_string() ? value->get<std::string>() : "missing";
  }

  // Everything the application logged so far.
  std::string log_text() {
    std::string text;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home_ / "state")) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path());
      std::stringstream content;
      content << in.rdbuf();
      text += content.str();
    }
    return text;
  }
};

TEST_F(SettingsWindow, EverySwitchIsKeptAcrossARestart) {
  {
    auto window = launch();
    ASSERT_TRUE(window);
    ASSERT_NO_FATAL_FAILURE(register_and_verify(*window, "grace@example.test"));
    ASSERT_NO_FATAL_FAILURE(open_settings(*window));
    shot(*window, "general-light");
    ASSERT_TRUE(ok(window->click_css("[data-setting='launch']")));
    ASSERT_TRUE(ok(window->click_css("[data-theme-choice='dark']")));
    shot(*window, "general-dark");

    ASSERT_TRUE(ok(window->click_css("[data-tab='not']")));
    for (const char* setting : {"nStart", "nHalf", "nLast5", "nDone", "nStudyRoom", "nWeekly"}) {
      ASSERT_TRUE(ok(window->click_css(fmt::format("[data-setting='{}']", setting)))) << setting;
    }
    ASSERT_TRUE(ok(window->click_css("[data-sound-choice='chime']")));
    shot(*window, "notifications-dark");

    ASSERT_TRUE(ok(window->click_css("[data-tab='sho']")));
    ASSERT_TRUE(ok(window->click_css("button[data-shortcut='scPauseSounds']")));
    ASSERT_TRUE(ok(window->wait_for("input.set-kbd-rec")));
    shot(*window, "shortcut-recording");
    // Control, Alt, then P (WebDriver's modifier keys stay down until the end of the sequence).
    ASSERT_TRUE(ok(window->type_css("input.set-kbd-rec", "\uE009\uE00Ap")));
    ASSERT_TRUE(ok(window->wait_until("return [...document.querySelectorAll(\"[data-shortcut='scPauseSounds'] kbd\")].map(k => k.textContent).join('+') === 'Ctrl+Alt+P';", 10s)));
    ASSERT_TRUE(ok(window->click_css("[data-setting='hotkeys']")));
    shot(*window, "shortcuts-dark");

    ASSERT_TRUE(ok(window->click_css("[data-tab='gen']")));
    ASSERT_TRUE(ok(window->click_css("button.set-lang")));
    ASSERT_TRUE(ok(window->click_css("[data-lang='fr']")));
    ASSERT_TRUE(ok(window->wait_for("[data-tab='gen']", 5s, "Général")));
    shot(*window, "general-dark-french");
    ASSERT_TRUE(ok(window->click_css("[data-tab='not']")));
    shot(*window, "notifications-dark-french");
    ASSERT_TRUE(ok(window->click_css("[data-tab='sho']")));
    shot(*window, "shortcuts-dark-french");
    ASSERT_TRUE(ok(window->click_css("[data-tab='acc']")));
    shot(*window, "account-dark-french");

    ASSERT_TRUE(stored_until("settings", [](const json& value) {
      return value.is_object() && value.value("hotkeys", true) == false && value.value("scPauseSounds", "") == "Ctrl+Alt+P" &&
             value.value("sound", "") == "chime";
    })) << stored("settings").dump();
    ASSERT_TRUE(ok(window->click_css("button.set-close")));
    EXPECT_FALSE(window->find(".set-dialog").value_or(std::nullopt));
  }

  const json expected = {{"launch", false},       {"nStart", false},          {"nHalf", true},
                         {"nLast5", false},       {"nDone", false},           {"nStudyRoom", false},
                         {"nWeekly", false},      {"sound", "chime"},         {"hotkeys", false},
                         {"scStartFocus", "Ctrl+Shift+L"}, {"scShowHide", "Ctrl+Shift+H"}, {"scPauseSounds", "Ctrl+Alt+P"}};
  json kept = stored("settings");
  ASSERT_TRUE(kept.is_object()) << kept.dump();
  EXPECT_GT(kept.value("nStudyRoomChangedAt", int64_t{0}), 0);
  kept.erase("nStudyRoomChangedAt");
  EXPECT_EQ(kept, expected);

  auto window = launch();
  ASSERT_TRUE(window);
  // Without a secret store the sign-in lasts one run: sign in again, in the French kept from the last run.
  if (!window->wait_for(".app-root", 5s)) {
    ASSERT_NO_FATAL_FAILURE(open_sign_in(*window, "Connecte-toi"));
    ASSERT_TRUE(ok(window->type_css("#sign-in-email", "grace@example.test")));
    ASSERT_TRUE(ok(window->type_css("#sign-in-password", kPassword)));
    ASSERT_TRUE(ok(window->click_css(xpath_button("Se connecter"))));
  }
  ASSERT_TRUE(ok(window->wait_until("return document.documentElement.getAttribute('data-theme') === 'dark' && !!document.querySelector('.app-root');", 60s)));
  ASSERT_TRUE(ok(window->click_css("button[aria-label='Paramètres']")));
  ASSERT_TRUE(ok(window->wait_for("[data-tab='gen']", 10s, "Général")));
  // The dialog shows the stored settings once the page has read them back after the sign-in.
  EXPECT_TRUE(ok(window->wait_until(
      "return document.querySelector(\"[data-setting='launch']\")?.getAttribute('aria-checked') === 'false';", 10s)));
  ASSERT_TRUE(ok(window->click_css("[data-tab='not']")));
  for (const auto& [setting, value] : {std::pair{"nStart", "false"}, {"nHalf", "true"}, {"nLast5", "false"}, {"nDone", "false"}, {"nStudyRoom", "false"}, {"nWeekly", "false"}}) {
    EXPECT_EQ(checked(*window, setting), value) << setting;
  }
  EXPECT_TRUE(window->find("[data-sound-choice='chime'][aria-checked='true']").value_or(std::nullopt));
  ASSERT_TRUE(ok(window->click_css("[data-tab='sho']")));
  EXPECT_EQ(checked(*window, "hotkeys"), "false");
  shot(*window, "shortcuts-after-restart");
}

TEST_F(SettingsWindow, SignOutThroughTheConfirmation) {
  auto window = launch();
  ASSERT_TRUE(window);
  ASSERT_NO_FATAL_FAILURE(register_and_verify(*window, "hedy@example.test"));
  ASSERT_NO_FATAL_FAILURE(open_settings(*window));
  ASSERT_TRUE(ok(window->click_css("[data-tab='acc']")));
  ASSERT_TRUE(ok(window->wait_for(".set-email", 10s, "hedy@example.test")));
  ASSERT_TRUE(ok(window->wait_until("return !document.querySelector('button.set-signout').disabled;", 10s)));
  shot(*window, "account");
  ASSERT_TRUE(ok(window->click_css("button.set-signout")));
  ASSERT_TRUE(ok(window->wait_for("[role='alertdialog']")));
  ASSERT_TRUE(ok(window->wait_until("return document.activeElement?.textContent === 'Cancel';", 5s)));
  shot(*window, "sign-out-confirmation");
  ASSERT_TRUE(ok(window->click_css("button.ov-signout-confirm")));
  auto signed_out = window->wait_for("[data-screen='sign-in'], [data-step='account']", 30s);
  ASSERT_TRUE(signed_out) << signed_out.error();
  shot(*window, "signed-out");
}

TEST_F(SettingsWindow, AFocusSoundPlaysAndItsVolumeIsKept) {
  {
    auto window = launch();
    ASSERT_TRUE(window);
    ASSERT_NO_FATAL_FAILURE(register_and_verify(*window, "joan@example.test"));
    // The home screen, with its focus-sound card, is loaded a moment after the signed-in layout shows.
    auto card = window->wait_for(".fsl-card-row", 30s);
    ASSERT_TRUE(card) << card.error();
    ASSERT_TRUE(ok(window->click_css(".fsl-card-row")));
    ASSERT_TRUE(ok(window->wait_for(".fsl-dialog")));
    ASSERT_TRUE(ok(window->click_css("button.fsl-category")));
    ASSERT_TRUE(ok(window->click_css("button.fsl-sound[data-sound='coffee/athens']")));
    auto playing = window->wait_for(".fsl-now-status", 30s, "Coffee Shops · Playing");
    ASSERT_TRUE(playing) << playing.error() << " " << window->text(".fsl-now-status").value_or("");
    shot(*window, "playing");
    // Setting a range input's value the way React hears it.
    ASSERT_TRUE(ok(window->execute(
        "const input = document.querySelector('input.fsl-volume');"
        "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, '30');"
        "input.dispatchEvent(new Event('input', { bubbles: true })); return true;")));
    ASSERT_TRUE(stored_until("focus_sound", [](const json& value) {
      return value.is_object() && value.value("sound", "") == "coffee/athens" && value.value("volume", 0.0) == 0.3;
    })) << stored("focus_sound").dump();
  }
  auto window = launch();
  ASSERT_TRUE(window);
  if (!window->wait_for(".app-root", 5s)) {
    // Without a secret store the sign-in lasts one run: sign in again.
    ASSERT_NO_FATAL_FAILURE(open_sign_in(*window, "Login"));
    ASSERT_NO_FATAL_FAILURE(sign_in(*window, "joan@example.test", kPassword));
    ASSERT_TRUE(ok(window->wait_for("button[aria-controls='notification-panel']", 60s)));
  }
  shot(*window, "after-restart");
  ASSERT_TRUE(ok(window->wait_until("return document.querySelector('.fsl-card-status')?.textContent === 'Coffee Shops';", 10s)));
  ASSERT_TRUE(ok(window->click_css(".fsl-card-row")));
  ASSERT_TRUE(ok(window->wait_until("return document.querySelector('.fsl-now-status')?.textContent === 'Coffee Shops · Paused';", 10s)));
  EXPECT_TRUE(ok(window->wait_until("return document.querySelector('input.fsl-volume').value === '30';", 10s)));
  shot(*window, "restored");
}

TEST_F(SettingsWindow, GlobalShortcutsReachThePageAndAHeldCombinationIsReported) {
  XKeys other(xvfb_->display());
  ASSERT_TRUE(other.connected());
  // Another client holds Ctrl+Shift+L (start-focus) before the application starts.
  ASSERT_TRUE(other.grab('l', XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT));
  auto window = launch();
  ASSERT_TRUE(window);
  ASSERT_NO_FATAL_FAILURE(register_and_verify(*window, "katherine@example.test"));
  EXPECT_NE(log_text().find("register shortcut 'Ctrl+Shift+L' (start-focus) failed"), std::string::npos) << log_text();

  ASSERT_TRUE(ok(window->execute("window.__pauses = 0; window.addEventListener('ov:pause-sounds', () => window.__pauses++); return true;")));
  XKeys keys(xvfb_->display());
  ASSERT_TRUE(keys.press({kKeyControl, kKeyShift, 'm'}));
  ASSERT_TRUE(ok(window->wait_until("return window.__pauses === 1;", 10s)));

  // Changed in Settings: the old combination stops, the new one reaches the page.
  ASSERT_NO_FATAL_FAILURE(open_settings(*window));
  ASSERT_TRUE(ok(window->click_css("[data-tab='sho']")));
  ASSERT_TRUE(ok(window->click_css("button[data-shortcut='scPauseSounds']")));
  ASSERT_TRUE(ok(window->type_css("input.set-kbd-rec", "\uE009\uE00Ap")));
  ASSERT_TRUE(stored_until("settings", [](const json& value) { return value.is_object() && value.value("scPauseSounds", "") == "Ctrl+Alt+P"; }));
  // The re-registration follows the save: press the new combination until it arrives.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  bool arrived = false;
  while (!arrived && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(keys.press({kKeyControl, kKeyAlt, 'p'}));
    arrived = window->wait_until("return window.__pauses >= 2;", 500ms).has_value();
  }
  ASSERT_TRUE(arrived);
  auto before = window->execute("return window.__pauses;");
  ASSERT_TRUE(before && before->is_number());
  // The X server delivers in order: the old combination (ignored) before the new one (counted).
  ASSERT_TRUE(keys.press({kKeyControl, kKeyShift, 'm'}));
  ASSERT_TRUE(keys.press({kKeyControl, kKeyAlt, 'p'}));
  ASSERT_TRUE(ok(window->wait_until(fmt::format("return window.__pauses >= {};", before->get<int>() + 1), 10s)));
  auto after = window->execute("return window.__pauses;");
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, before->get<int>() + 1);
}

// A Wayland session: the program runs on the X server (as it would through XWayland) but its keys would never
// reach an X11 grab, so no shortcut is registered, the log says why once, and Settings says so in both languages.
TEST_F(SettingsWindow, InAWaylandSessionSettingsSaysTheShortcutsAreNotAvailable) {
  auto wayland = start_driver(home_.path(), {{"WAYLAND_DISPLAY", "wayland-tallowen-test"}, {"GDK_BACKEND", "x11"}});
  ASSERT_TRUE(wayland) << wayland.error();
  auto window = launch_on(wayland->port, home_.path());
  ASSERT_TRUE(window);
  ASSERT_NO_FATAL_FAILURE(register_and_verify(*window, "mary@example.test"));
  ASSERT_NO_FATAL_FAILURE(open_settings(*window));
  ASSERT_TRUE(ok(window->click_css("[data-tab='sho']")));
  auto notice = window->wait_for("[data-shortcuts='unavailable']", 10s, "Global shortcuts are not available in this session");
  ASSERT_TRUE(notice) << notice.error();
  EXPECT_EQ(checked(*window, "hotkeys"), "true");
  shot(*window, "shortcuts-unavailable");
  // Switched off and on again: each refresh registers nothing and says nothing more.
  ASSERT_TRUE(ok(window->click_css("[data-setting='hotkeys']")));
  ASSERT_TRUE(stored_until("settings", [](const json& value) { return value.is_object() && value.value("hotkeys", true) == false; }));
  ASSERT_TRUE(ok(window->click_css("[data-setting='hotkeys']")));
  ASSERT_TRUE(stored_until("settings", [](const json& value) { return value.is_object() && value.value("hotkeys", false) == true; }));

  ASSERT_TRUE(ok(window->click_css("[data-tab='gen']")));
  ASSERT_TRUE(ok(window->click_css("button.set-lang")));
  ASSERT_TRUE(ok(window->click_css("[data-lang='fr']")));
  ASSERT_TRUE(ok(window->click_css("[data-tab='sho']")));
  ASSERT_TRUE(ok(window->wait_for("[data-shortcuts='unavailable']", 10s, "Les raccourcis globaux ne sont pas disponibles dans cette session")));
  shot(*window, "shortcuts-unavailable-french");

  const std::string log = log_text();
  const std::string line = "global shortcuts are not available in this session: this is a Wayland session";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << log;
  EXPECT_EQ(log.find("register shortcut"), std::string::npos) << log;
}

}  // namespace
}  // namespace tallowen::test
