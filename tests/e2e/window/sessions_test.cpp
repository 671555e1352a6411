// Session presets through the real window: a preset made with the session wizard, a blocklist edited through
// its gear (renamed, a site added and one removed, saved in the store), a preset's timer rules edited, the
// discard question, and "Activate today" writing today's override that the schedule runner then starts, with
// the blocker service running in a temporary system root; in French, the famous presets' titles and the lists'
// counts. Screenshots, light and dark, English and French, go to <build>/artifacts/sessions/.
#include <gtest/gtest.h>

#include <functional>

#include "blocking/hosts.hpp"
#include "e2e/window/blocker_window.hpp"
#include "support/test_env.hpp"

namespace tallowen::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kSessionsSite = "sessions-blocked.example.com";

class SessionsWindow : public BlockerWindow {
 protected:
  void SetUp() override {
    artifacts_ = "sessions";
    // A block activated for today ends at midnight at the latest: it is midday in the program's zone.
    use_midday_zone();
    BlockerWindow::SetUp();
  }

  // Stores one blocklist that blocks `kSessionsSite` (and presets when given), then reloads the home screen.
  void seed(WebDriverSession& window, const json& presets = json()) {
    const json blocklist = {{"id", "bl_sessions"},     {"name", "Evenings"},
                            {"count", "1 site blocked"}, {"bg", "#dce8f3"},
                            {"fg", "#5a7db8"},           {"label", "E"},
                            {"apps", json::array()},     {"color", "blue"},
                            {"appIds", json::array()},   {"sites", json::array({kSessionsSite})}};
    auto saved = save_through_page(window, "db_save_blocklists", {{"value", json::array({blocklist})}});
    ASSERT_TRUE(saved) << saved.error();
    if (!presets.is_null()) {
      auto stored = save_through_page(window, "db_save_sessions", {{"value", presets}});
      ASSERT_TRUE(stored) << stored.error();
    }
    ASSERT_TRUE(ok(window.execute("location.reload(); return true;")));
    ASSERT_NO_FATAL_FAILURE(wait_after_reload(window, "[data-home-blocklist='0']"));
  }

  // Replaces a field's text as typing over its selected text does (the field keeps focus and selection, so
  // the keys replace what it held).
  void retype(WebDriverSession& window, const std::string& css, const std::string& text) {
    ASSERT_TRUE(ok(window.wait_for(css)));
    ASSERT_TRUE(ok(window.execute("const field = document.querySelector(arguments[0]); field.focus(); field.select(); return true;",
                                  json::array({css}))));
    ASSERT_TRUE(ok(window.type_css(css, text)));
  }

  // Waits for `css` on the page a reload brings; a query that lands while the old page unloads is repeated.
  void wait_after_reload(WebDriverSession& window, const std::string& css) {
    Result<std::string> found = std::unexpected(std::string("not tried"));
    for (int attempt = 0; attempt < 20 && !found; ++attempt) {
      found = window.wait_for(css, 5s);
      if (!found) std::this_thread::sleep_for(300ms);
    }
    ASSERT_TRUE(found) << found.error();
  }

  // Waits for the edit dialog titled `title` and for its program list, whose arrival moves the sections below it.
  void wait_for_edit(WebDriverSession& window, const std::string& title) {
    ASSERT_TRUE(ok(window.wait_for("[data-dialog='edit'] [data-edit-title]", 10s, title)));
    ASSERT_TRUE(
        ok(window.wait_until("return !document.querySelector(\"[data-dialog='edit'] [aria-busy='true']\");", 30s)));
  }

  json stored(WebDriverSession& window, const std::string& key) {
    auto loaded = invoke_through_page(window, "db_load");
    return loaded ? loaded->value(key, json::array()) : json::array();
  }

  // Waits until the stored list `key` satisfies `check`; answers the last list read.
  json wait_stored(WebDriverSession& window, const std::string& key, const std::function<bool(const json&)>& check) {
    json list = stored(window, key);
    for (int attempt = 0; attempt < 100 && !check(list); ++attempt) {
      std::this_thread::sleep_for(100ms);
      list = stored(window, key);
    }
    return list;
  }

  void theme(WebDriverSession& window, const std::string& name) {
    ASSERT_TRUE(ok(window.execute("document.documentElement.setAttribute('data-theme', arguments[0]); return true;",
                                  json::array({name}))));
  }

  // The same view in the dark theme, then back to light.
  void dark_shot(WebDriverSession& window, const std::string& step) {
    theme(window, "dark");
    shot(window, step + "-dark");
    theme(window, "light");
  }

  // Restarts the page in French (and the given theme), keeping this run's sign-in.
  void reload_in(WebDriverSession& window, const std::string& language, const std::string& theme_name) {
    ASSERT_TRUE(ok(window.execute("localStorage.setItem('orvane.lang.v1', arguments[0]);"
                                  "localStorage.setItem('orvane.theme.v1', arguments[1]); location.reload(); return true;",
                                  json::array({language, theme_name}))));
    ASSERT_NO_FATAL_FAILURE(wait_after_reload(window, "[data-home-blocklist='0']"));
  }

  bool site_blocked() const {
    const std::string text = read_file(sysroot_.hosts_path());
    return text.find(tallowen::blocking::BEGIN_MARKER) != std::string::npos &&
           text.find(std::string(" ") + kSessionsSite + "\n") != std::string::npos;
  }

};

static std::string in_dialog(const std::string& dialog, const std::string& tail) {
  return fmt::format("//div[@data-dialog='{}']{}", dialog, tail);
}

TEST_F(SessionsWindow, TheWizardCreatesAPresetWhoseTimerRulesAreEditedAndWhoseUnsavedEditsAreDiscarded) {
  auto window = launch();
  ASSERT_TRUE(window);
  ASSERT_NO_FATAL_FAILURE(register_and_verify(*window, "nora@example.test"));
  ASSERT_NO_FATAL_FAILURE(seed(*window));

  // The wizard: a name and a category, the saved blocklist, then an hour.
  ASSERT_TRUE(ok(window->click_css("[data-action='add-session']")));
  ASSERT_TRUE(ok(window->wait_for("[role='dialog'][aria-label='New focus session']")));
  ASSERT_TRUE(ok(window->type_css("input[aria-label='Session name']", "Evening reading")));
  ASSERT_TRUE(ok(window->click_css("[data-dialog='session-wizard'] [data-category='reading']")));
  shot(*window, "wizard-name");
  dark_shot(*window, "wizard-name");
  ASSERT_TRUE(ok(window->click_css("[data-action='wizard-continue']")));
  ASSERT_TRUE(ok(window->click_css("[data-wizard-blocklist='0']")));
  ASSERT_TRUE(ok(window->wait_for("[data-target-summary]", 10s, "1 site")));
  shot(*window, "wizard-block");
  ASSERT_TRUE(ok(window->click_css("[data-action='wizard-continue']")));
  ASSERT_TRUE(ok(window->click_css(in_dialog("session-wizard", "//button[@data-quick='1h']"))));
  shot(*window, "wizard-timer");
  dark_shot(*window, "wizard-timer");
  ASSERT_TRUE(ok(window->click_css("[data-action='save-without']")));
  ASSERT_TRUE(ok(window->wait_until("return !document.querySelector(\"[data-dialog='session-wizard']\");", 10s)));

  json presets = wait_stored(*window, "sessions", [](const json& list) { return list.size() == 4; });
  ASSERT_EQ(presets.size(), 4u) << presets.dump();
  EXPECT_EQ(presets[3].value("title", ""), "Evening reading");
  EXPECT_EQ(presets[3].value("catKey", ""), "reading");
  EXPECT_EQ(presets[3].value("duration", ""), "1 hour");
  EXPECT_EQ(presets[3].value("selBl", -1), 0);
  ASSERT_TRUE(ok(window->wait_for("[data-preset='3']", 10s, "Evening reading")));
  shot(*window, "home-with-preset");

  // The gear: two hours and breaks, saved.
  ASSERT_TRUE(ok(window->click_css("[data-preset='3'] [data-action='edit-session']")));
  ASSERT_NO_FATAL_FAILURE(wait_for_edit(*window, "Edit Evening reading"));
  ASSERT_TRUE(ok(window->click_css("[data-dialog='edit'] [data-rail='2']")));
  ASSERT_TRUE(ok(window->click_css(in_dialog("edit", "//button[@data-quick='2h']"))));
  ASSERT_TRUE(ok(window->click_css("[data-dialog='edit'] button[role='switch'][aria-label='Allow breaks']")));
  ASSERT_TRUE(ok(window->wait_for("[data-dialog='edit'] [data-rail='2'] [data-edited]")));
  ASSERT_TRUE(ok(window->wait_for("[data-dialog='edit'] [data-unsaved]")));
  shot(*window, "edit-session-timer");
  dark_shot(*window, "edit-session-timer");
  ASSERT_TRUE(ok(window->click_css("[data-dialog='edit'] [data-action='save-changes']")));
  ASSERT_TRUE(ok(window->wait_until("return !document.querySelector(\"[data-dialog='edit']\");", 10s)));
  presets = wait_stored(*window, "sessions", [](const json& list) {
    return list.size() == 4 && list[3].value("hh", "") == "02";
  });
  ASSERT_EQ(presets.size(), 4u);
  EXPECT_EQ(presets[3].value("hh", ""), "02");
  EXPECT_EQ(presets[3].value("mm", ""), "00");
  EXPECT_EQ(presets[3].value("duration", ""), "2 hours");
  EXPECT_EQ(presets[3].value("breaksOn", false), true);

  // Unsaved edits: Escape asks, Discard leaves the stored preset as it was.
  ASSERT_TRUE(ok(window->click_css("[data-preset='3'] [data-action='edit-session']")));
  ASSERT_NO_FATAL_FAILURE(wait_for_edit(*window, "Edit Evening reading"));
  ASSERT_NO_FATAL_FAILURE(retype(*window, "[data-dialog='edit'] input[aria-label='Session name']", "Renamed"));
  ASSERT_TRUE(ok(window->type_css("[data-dialog='edit'] input[aria-label='Session name']", "\uE00C")));
  ASSERT_TRUE(ok(window->wait_for("[data-discard]", 10s, "Discard changes?")));
  ASSERT_TRUE(ok(window->wait_for("[data-discard]", 10s, "You have unsaved edits to Renamed.")));
  shot(*window, "discard-question");
  dark_shot(*window, "discard-question");
  ASSERT_TRUE(ok(window->click_css("[data-action='discard']")));
  ASSERT_TRUE(ok(window->wait_until("return !document.querySelector(\"[data-dialog='edit']\");", 10s)));
  std::this_thread::sleep_for(500ms);
  presets = stored(*window, "sessions");
  ASSERT_EQ(presets.size(), 4u);
  EXPECT_EQ(presets[3].value("title", ""), "Evening reading");

  // The French wizard and edit dialog, light and dark.
  ASSERT_NO_FATAL_FAILURE(reload_in(*window, "fr", "light"));
  ASSERT_TRUE(ok(window->click_css("[data-preset='3'] [data-action='edit-session']")));
  ASSERT_NO_FATAL_FAILURE(wait_for_edit(*window, "Modifier Evening reading"));
  shot(*window, "edit-session-fr");
  dark_shot(*window, "edit-session-fr");
  ASSERT_TRUE(ok(window->click_css("[data-dialog='edit'] button[aria-label='Fermer']")));
  ASSERT_TRUE(ok(window->click_css("[data-action='add-session']")));
  ASSERT_TRUE(ok(window->wait_for("[role='dialog'][aria-label='Nouvelle session']")));
  shot(*window, "wizard-fr");
  dark_shot(*window, "wizard-fr");
}

TEST_F(SessionsWindow, TheGearRenamesABlocklistAndChangesItsSitesInTheStore) {
  auto window = launch();
  ASSERT_TRUE(window);
  ASSERT_NO_FATAL_FAILURE(register_and_verify(*window, "omar@example.test"));
  ASSERT_NO_FATAL_FAILURE(seed(*window));

  ASSERT_TRUE(ok(window->click_css("[data-home-blocklist='0'] [data-action='edit-blocklist']")));
  ASSERT_NO_FATAL_FAILURE(wait_for_edit(*window, "Edit Evenings"));
  shot(*window, "edit-blocklist");
  dark_shot(*window, "edit-blocklist");
  ASSERT_NO_FATAL_FAILURE(retype(*window, "[data-dialog='edit'] input[aria-label='Blocklist name']", "Nights"));
  ASSERT_TRUE(ok(window->type_css("[data-dialog='edit'] input[aria-label='Website to add']", "https://www.news.example.org/today")));
  ASSERT_TRUE(ok(window->click_css("[data-action='edit-add-site']")));
  ASSERT_TRUE(ok(window->wait_for("[data-edit-site='news.example.org']")));
  ASSERT_TRUE(ok(window->click_css(fmt::format("button[aria-label='Remove {}']", kSessionsSite))));
  const Status removed =
      window->wait_until(fmt::format("return !document.querySelector(\"[data-edit-site='{}']\");", kSessionsSite), 10s);
  if (!removed) shot(*window, "remove-site-failed");
  ASSERT_TRUE(ok(removed)) << "sites listed: "
                           << window->execute("return [...document.querySelectorAll('[data-edit-site]')]"
                                              ".map((row) => row.dataset.editSite);")
                                  .value_or(json())
                                  .dump();
  ASSERT_TRUE(ok(window->wait_for("[data-dialog='edit'] [data-rail='0'] [data-edited]")));
  ASSERT_TRUE(ok(window->wait_for("[data-dialog='edit'] [data-rail='2'] [data-edited]")));
  shot(*window, "edit-blocklist-changed");
  dark_shot(*window, "edit-blocklist-changed");
  ASSERT_TRUE(ok(window->click_css("[data-dialog='edit'] [data-action='save-changes']")));
  ASSERT_TRUE(ok(window->wait_until("return !document.querySelector(\"[data-dialog='edit']\");", 10s)));

  const json lists = wait_stored(*window, "blocklists", [](const json& list) {
    return list.size() == 1 && list[0].value("name", "") == "Nights";
  });
  ASSERT_EQ(lists.size(), 1u) << lists.dump();
  EXPECT_EQ(lists[0].value("id", ""), "bl_sessions");
  EXPECT_EQ(lists[0].value("name", ""), "Nights");
  EXPECT_EQ(lists[0].value("label", ""), "N");
  EXPECT_EQ(lists[0].value("sites", json::array()), json::array({"news.example.org"}));
  EXPECT_EQ(lists[0].value("count", ""), "1 site blocked");
  ASSERT_TRUE(ok(window->wait_for("[data-home-blocklist='0']", 10s, "Nights")));

  ASSERT_NO_FATAL_FAILURE(reload_in(*window, "fr", "dark"));
  ASSERT_TRUE(ok(window->click_css("[data-home-blocklist='0'] [data-action='edit-blocklist']")));
  ASSERT_NO_FATAL_FAILURE(wait_for_edit(*window, "Modifier Nights"));
  shot(*window, "edit-blocklist-fr-dark");
  theme(*window, "light");
  shot(*window, "edit-blocklist-fr");
}

TEST_F(SessionsWindow, InFrenchTheFamousPresetsTheirActivationAndTheListCountsAreFrench) {
  auto window = launch();
  ASSERT_TRUE(window);
  ASSERT_NO_FATAL_FAILURE(register_and_verify(*window, "lea@example.test"));
  ASSERT_NO_FATAL_FAILURE(seed(*window));
  ASSERT_NO_FATAL_FAILURE(reload_in(*window, "fr", "light"));
  ASSERT_TRUE(ok(window->wait_for("[data-preset='0'] h3", 10s, "Routine du matin")));
  ASSERT_TRUE(ok(window->wait_for("[data-preset='2'] h3", 10s, "Blocage toute la journée")));
  ASSERT_TRUE(ok(window->wait_for("[data-home-blocklist='0']", 10s, "Bloque 1 site")));
  shot(*window, "home-presets-fr");
  dark_shot(*window, "home-presets-fr");

  ASSERT_TRUE(ok(window->click_css("[data-preset='0'] [data-action='activate-preset']")));
  ASSERT_TRUE(ok(window->wait_for("[data-dialog='activate-preset'] h2", 10s, "Routine du matin")));
  ASSERT_TRUE(ok(window->wait_for("[data-dialog='activate-preset'] [data-activation-blocklist='0']", 10s, "Bloque 1 site")));
  shot(*window, "activate-dialog-fr");
  dark_shot(*window, "activate-dialog-fr");
}

TEST_F(SessionsWindow, ActivateTodayWritesTodaysBlockThatTheRunnerStarts) {
  auto window = launch();
  ASSERT_TRUE(window);
  ASSERT_NO_FATAL_FAILURE(register_and_verify(*window, "ines@example.test"));
  // A preset of half an hour: activated, its window starts now, so the runner's next pass starts it.
  const json preset = {{"category", "Work"}, {"title", "Half hour"}, {"duration", "30 min"},
                       {"tagBg", "#dce8f3"}, {"tagFg", "#5a7db8"},   {"catKey", "work"},
                       {"selBl", 0},         {"hh", "00"},           {"mm", "30"},
                       {"breaksOn", false},  {"breakLen", "5"},      {"breakEvery", "60"},
                       {"hardLock", false},  {"devices", {{"desktop", true}, {"phone", false}, {"tablet", false}}}};
  ASSERT_NO_FATAL_FAILURE(seed(*window, json::array({preset})));
  ASSERT_TRUE(ok(window->wait_for("[data-preset='0']", 10s, "Half hour")));
  shot(*window, "home-presets");
  dark_shot(*window, "home-presets");

  ASSERT_TRUE(ok(window->click_css("[data-preset='0'] [data-action='activate-preset']")));
  ASSERT_TRUE(ok(window->wait_for("[data-dialog='activate-preset'] [data-activation-blocklist='0']")));
  ASSERT_TRUE(ok(window->wait_for("[data-dialog='activate-preset'] [data-action='confirm-activation']", 10s, "Activate")));
  shot(*window, "activate-dialog");
  dark_shot(*window, "activate-dialog");
  EXPECT_FALSE(site_blocked());
  ASSERT_TRUE(ok(window->click_css("[data-action='confirm-activation']")));

  auto schedules = invoke_through_page(*window, "db_load_schedules");
  ASSERT_TRUE(schedules) << schedules.error();
  const json override_block = schedules->value("todayOverride", json());
  ASSERT_TRUE(override_block.is_object()) << schedules->dump();
  EXPECT_EQ(override_block.value("title", ""), "Half hour");
  EXPECT_EQ(override_block.value("bl", ""), "bl_sessions");
  EXPECT_EQ(override_block.value("hard", true), false);
  EXPECT_EQ(override_block.value("end", 0) - override_block.value("start", 0), 30);
  EXPECT_EQ(override_block.value("id", "").rfind("famous-", 0), 0u);

  // The runner passes every few seconds: the session starts by itself and the focus page covers the home.
  auto running = window->wait_for("[data-focus-page][data-phase='running']", 60s);
  ASSERT_TRUE(running) << running.error();
  EXPECT_TRUE(before(std::chrono::steady_clock::now() + 10s, [&] { return site_blocked(); }));
  shot(*window, "runner-started");
  dark_shot(*window, "runner-started");
}

}  // namespace
}  // namespace tallowen::test
