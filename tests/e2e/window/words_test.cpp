// Words, help and accessibility through the real window: the help and the Home tutorial are pages shipped with the
// program and open inside the window without the network, a default build says in French that its updates are
// not set up, a first start on a French desktop speaks French, and axe-core's whole rule set finds nothing on any
// screen a user meets (onboarding, sign-up, verification, sign-in, the main screens, the focus page, the dialogs)
// in both themes and both languages. Screenshots of every screen go to <build>/artifacts/web6/.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <map>

#include "e2e/window/axe_check.hpp"
#include "e2e/window/blocker_window.hpp"

namespace tallowen::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Whether every resource the current document loaded came from the program's own scheme.
constexpr const char* kOnlyLocalResources =
    "return performance.getEntriesByType('resource').every((entry) => entry.name.startsWith('tallowen:'))"
    " && location.href.startsWith('tallowen:');";

class WordsWindow : public BlockerWindow {
 protected:
  void SetUp() override {
    artifacts_ = "web6";
    BlockerWindow::SetUp();
  }

  // Every rule of axe-core on the screen as drawn, in both themes: the violations are kept under `where` and
  // the screen's picture is saved in each theme. Screens before sign-in are not `themed` (they stay light).
  void check(WebDriverSession& window, const std::string& where, bool themed = true) {
    for (const std::string theme : {"light", "dark"}) {
      ASSERT_TRUE(ok(set_theme(window, theme)));
      ASSERT_TRUE(ok(wait_still(window)));
      shot(window, fmt::format("{}-{}", where, theme));
      const auto found = axe_violations(window, theme == "dark", themed);
      if (!found.empty()) violations_[fmt::format("{} {}", where, theme)] = found;
    }
    ASSERT_TRUE(ok(set_theme(window, "light")));
  }

  // Every violation found, as one failure per screen.
  void report() {
    for (const auto& [where, lines] : violations_) {
      std::string text;
      for (const std::string& line : lines) text += "\n  " + line;
      ADD_FAILURE() << where << ":" << text;
    }
  }

  // Restarts the page in `language`, on Home, keeping this run's sign-in.
  void reload_in(WebDriverSession& window, const std::string& language) {
    ASSERT_TRUE(ok(window.execute("localStorage.setItem('orvane.lang.v1', arguments[0]); location.hash = '#/';"
                                  "location.reload(); return true;",
                                  json::array({language}))));
    std::this_thread::sleep_for(200ms);  // the old document may still answer for a moment
    ASSERT_TRUE(ok(window.wait_for("[data-testid='home-greeting'], [data-focus-page]", 60s)));
  }

  // Stores what the main screens show: a blocklist, a weekly block and a few finished sessions.
  void seed(WebDriverSession& window) {
    const json blocklist = {{"id", "bl_words"},          {"name", "Deep work"},
                            {"count", "1 app & 2 sites blocked"}, {"bg", "#dce8f3"},
                            {"fg", "#5a7db8"},             {"label", "D"},
                            {"apps", json::array()},       {"color", "blue"},
                            {"appIds", json::array({"tallowen-words-dummy.exe"})},
                            {"sites", json::array({"reddit.com", "youtube.com"})}};
    ASSERT_TRUE(ok(save_through_page(window, "db_save_blocklists", {{"value", json::array({blocklist})}})));
    // A weekly block three days from today: it never runs during the test (a block running now would cover Home
    // with its focus page).
    const std::time_t now_time = std::time(nullptr);
    std::tm local{};
    localtime_r(&now_time, &local);
    const json block = {{"id", "ev_words"}, {"title", "Morning"}, {"bl", "bl_words"}, {"hard", false},
                        {"day", (local.tm_wday + 3) % 7}, {"start", 540}, {"end", 660}};
    ASSERT_TRUE(ok(save_through_page(window, "db_save_schedules", {{"schedules", json::array({block})}, {"active", true}})));
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    for (int day = 1; day <= 3; ++day) {
      const int64_t start = now - day * 86'400'000LL;
      const json event = {{"name", "Deep work"}, {"started_at_ms", start}, {"ended_at_ms", start + 1'500'000},
                          {"planned_seconds", 1500}, {"completed", day != 2}, {"hard_lock", false}, {"killed_total", day}};
      ASSERT_TRUE(ok(invoke_through_page(window, "db_record_focus", {{"event", event}})));
    }
    ASSERT_TRUE(ok(window.execute("localStorage.setItem('orvane.tuto.schedules.v1', '1'); return true;")));
  }

  // Shows one of the main screens and waits until it has read what it shows.
  void show(WebDriverSession& window, const std::string& screen) {
    if (screen == "settings") {
      ASSERT_TRUE(ok(window.execute("location.hash = '#/'; return true;")));
      ASSERT_TRUE(ok(window.wait_for("[data-testid='home-greeting'], [data-focus-page]", 20s)));
      ASSERT_TRUE(ok(window.execute("document.querySelector('.ov-foot').click(); return true;")));
      ASSERT_TRUE(ok(window.wait_for(".set-dialog .set-update", 20s)));
      return;
    }
    if (screen == "notifications") {
      ASSERT_NO_FATAL_FAILURE(show(window, "home"));
      ASSERT_TRUE(ok(window.click_css("button[aria-controls='notification-panel']")));
      ASSERT_TRUE(ok(window.wait_for("#notification-panel", 20s)));
      return;
    }
    const std::map<std::string, std::pair<std::string, std::string>> routes = {
        {"home", {"/", "[data-home-blocklist='0']"}},
        {"focus", {"/", "[data-focus-page]"}},
        {"schedules", {"/schedules", "[data-screen='schedules'][data-loaded] [data-event-id='ev_words']"}},
        {"insights", {"/insights", "[data-testid='history-shown']"}},
        {"devices", {"/devices", "[data-testid='device-row']"}},
        {"profile", {"/profile", "[data-testid='danger-zone']"}},
        {"study-room", {"/study-room", ".sr-page .sr-entry"}},
    };
    const auto& [route, ready] = routes.at(screen);
    ASSERT_TRUE(ok(window.execute(fmt::format("location.hash = '#{}'; return true;", route))));
    auto shown = window.wait_for(ready, 30s);
    ASSERT_TRUE(shown) << screen << ": " << shown.error();
  }

  // Closes the dialog or popover on top with Escape, as the keyboard does.
  void escape(WebDriverSession& window, const std::string& css) {
    ASSERT_TRUE(ok(window.press_keys({"\uE00C"})));
    ASSERT_TRUE(ok(window.wait_until(fmt::format("return !document.querySelector({});", json(css).dump()), 10s)));
  }

  // The frame's document: moves the commands into the frame element matching `css`.
  void enter(WebDriverSession& window, const std::string& css) {
    auto frame = window.wait_for(css, 20s);
    ASSERT_TRUE(frame) << frame.error();
    ASSERT_TRUE(ok(window.enter_frame(*frame)));
  }

  // What axe-core found, by screen and theme.
  std::map<std::string, std::vector<std::string>> violations_;
};

TEST_F(WordsWindow, HelpOpensAPageShippedWithTheProgramInsideTheWindow) {
  auto window = launch();
  ASSERT_TRUE(window);
  ASSERT_TRUE(ok(window->wait_for("[data-stage-step='intro']")));
  // Every command the page sends from now on is noted, to see that none hands a link to a browser.
  ASSERT_TRUE(ok(window->execute(
      "const handler = window.webkit.messageHandlers.tallowen; const send = handler.postMessage.bind(handler);"
      "window.__commands = []; handler.postMessage = (message) => { window.__commands.push(message.command); return send(message); };"
      "return true;")));
  ASSERT_TRUE(ok(window->click_css("button[aria-label='Help']")));
  ASSERT_TRUE(ok(window->wait_until(
      "const frame = document.querySelector('iframe.ov-help-frame');"
      "return !!frame && frame.src === 'tallowen://app/help/en.html?theme=light' && frame.getAttribute('sandbox') === 'allow-scripts';",
      20s)));
  ASSERT_NO_FATAL_FAILURE(enter(*window, "iframe.ov-help-frame"));
  auto heading = window->wait_for("[data-help-page='en'] h1", 20s, "Tallowen help");
  ASSERT_TRUE(heading) << heading.error();
  // Its own style sheet is there, and nothing came from anywhere but the program.
  EXPECT_TRUE(ok(window->wait_until("return getComputedStyle(document.querySelector('main')).maxWidth === '720px';", 10s)));
  EXPECT_TRUE(ok(window->wait_until(kOnlyLocalResources, 10s)));
  auto sections = window->execute("return [...document.querySelectorAll('h2[id]')].map((h) => h.id);");
  ASSERT_TRUE(sections);
  EXPECT_EQ(*sections, json::array({"start", "sites", "schedules", "friends", "shortcuts", "privacy", "faq"}));
  ASSERT_TRUE(ok(window->leave_frames()));
  shot(*window, "help-onboarding");
  ASSERT_TRUE(ok(window->click_css(".ov-help-close")));
  ASSERT_TRUE(ok(window->wait_until("return !document.querySelector('iframe.ov-help-frame');", 10s)));
  // Nothing was handed to a browser outside the window.
  auto commands = window->execute("return window.__commands;");
  ASSERT_TRUE(commands) << commands.error();
  for (const json& command : *commands) EXPECT_NE(command, "open_url");
}

TEST_F(WordsWindow, TheHomeTutorialPlaysFromThePageShippedWithTheProgram) {
  auto window = launch();
  ASSERT_TRUE(window);
  ASSERT_NO_FATAL_FAILURE(register_and_verify(*window, "tutorial@example.test", "Sam", /*keep_home_tutorial=*/true));
  // A new user's first Home opens its tutorial by itself.
  ASSERT_TRUE(ok(window->wait_until(
      "const frame = document.querySelector('iframe.ov-tuto-frame');"
      "return !!frame && frame.src === 'tallowen://app/tutorials/home.html?lang=en&theme=light';",
      20s)));
  ASSERT_NO_FATAL_FAILURE(enter(*window, "iframe.ov-tuto-frame"));
  ASSERT_TRUE(ok(window->wait_for("[data-tutorial='home']", 20s)));
  // It plays: the pointer, the rings and the captions run their animations, and a caption is showing.
  EXPECT_TRUE(ok(window->wait_until(
      "return document.getAnimations().filter((a) => a.playState === 'running').length >= 7;", 10s)));
  EXPECT_TRUE(ok(window->wait_until(
      "return [...document.querySelectorAll('.caption')].some((c) => Number(getComputedStyle(c).opacity) > 0.5"
      " && getComputedStyle(c.querySelector('.en')).display !== 'none');",
      20s)));
  EXPECT_TRUE(ok(window->wait_until(kOnlyLocalResources, 10s)));
  ASSERT_TRUE(ok(window->leave_frames()));
  shot(*window, "home-tutorial");
  ASSERT_NO_FATAL_FAILURE(close_tutorial(*window));
  // Devices and Insights carry no tutorial.
  for (const char* route : {"/devices", "/insights"}) {
    ASSERT_TRUE(ok(window->execute(fmt::format("location.hash = '#{}'; return true;", route))));
    ASSERT_TRUE(ok(window->wait_for(fmt::format("[data-screen='{}']", std::string(route).substr(1)), 20s)));
    EXPECT_FALSE(window->find(".ov-tuto").value_or(std::nullopt)) << route;
  }
}

TEST_F(WordsWindow, SettingsOfADefaultBuildSayInFrenchThatUpdatesAreNotSetUp) {
  auto window = launch();
  ASSERT_TRUE(window);
  ASSERT_NO_FATAL_FAILURE(register_and_verify(*window, "updates@example.test"));
  ASSERT_TRUE(ok(window->click_css("button[aria-label='Settings']")));
  ASSERT_TRUE(ok(window->wait_for(".set-dialog")));
  ASSERT_TRUE(ok(window->click_css("button.set-lang")));
  ASSERT_TRUE(ok(window->click_css("[data-lang='fr']")));
  auto line = window->wait_for(".set-update-line", 20s, "Les mises à jour ne sont pas configurées pour cette version.");
  ASSERT_TRUE(line) << line.error() << " " << window->text(".set-update-line").value_or("");
  EXPECT_FALSE(window->find(".set-update-error").value_or(std::nullopt));
  EXPECT_FALSE(window->find(".set-update-badge").value_or(std::nullopt));
  EXPECT_FALSE(window->find(".set-check").value_or(std::nullopt));
  // No developer's text anywhere in the section.
  auto section = window->execute("return document.querySelector('.set-update').textContent;");
  ASSERT_TRUE(section && section->is_string());
  EXPECT_EQ(section->get<std::string>().find("key"), std::string::npos) << *section;
  shot(*window, "settings-updates-not-set-up-fr");
}

TEST_F(WordsWindow, InFrenchTheInstitutionsNameTheirCountriesAndTheShockStepPlaysItsScene) {
  auto window = launch();
  ASSERT_TRUE(window);
  ASSERT_NO_FATAL_FAILURE(wait_for_onboarding_step(*window, "intro"));
  ASSERT_TRUE(ok(window->click_css("//button[contains(normalize-space(), 'Click to continue')]")));
  ASSERT_NO_FATAL_FAILURE(wait_for_onboarding_step(*window, "name"));
  ASSERT_TRUE(ok(window->wait_until("return document.activeElement?.getAttribute('aria-label') === 'Your name';", 10s)));
  ASSERT_TRUE(ok(window->type_css("[data-step='name'] input", "Léa\uE007")));
  ASSERT_NO_FATAL_FAILURE(wait_for_onboarding_step(*window, "age"));
  ASSERT_TRUE(ok(window->wait_until("return document.querySelector(\"[data-step='age']\")?.dataset.phase === 'input';", 10s)));
  for (const char* key : {"2", "2", "Enter"}) ASSERT_NO_FATAL_FAILURE(press_key(*window, key));
  ASSERT_NO_FATAL_FAILURE(wait_for_onboarding_step(*window, "profile"));
  ASSERT_TRUE(ok(window->click_css(xpath_button("Postgraduate"))));
  ASSERT_NO_FATAL_FAILURE(wait_for_onboarding_step(*window, "university"));
  // The three featured rows, their countries in the page's language.
  ASSERT_TRUE(ok(window->click_css(xpath_button("FR"))));
  ASSERT_TRUE(ok(window->wait_until(
      "const list = document.querySelector('[data-institution-list]')?.innerText ?? '';"
      "return ['\u00c9tats-Unis', 'Suisse', 'Royaume-Uni'].every((country) => list.includes(country));",
      15s)));
  EXPECT_EQ(window->execute("return document.querySelectorAll('[data-institution-list] button').length;").value_or(json()), 3);
  shot(*window, "institutions-fr");
  ASSERT_TRUE(ok(window->click_css("//button[.//span[normalize-space()='Imperial College London']]")));
  ASSERT_TRUE(ok(window->click_css("//div[@data-step='university']//button[normalize-space()='Continuer']")));
  ASSERT_NO_FATAL_FAILURE(wait_for_onboarding_step(*window, "screentime"));
  ASSERT_NO_FATAL_FAILURE(
      leave_onboarding_step(*window, "screentime", "//div[@data-step='screentime']//button[normalize-space()='Continuer']"));
  // The shock step: its scene plays (spot, rings, particles, the startled figure shaking once the text shows).
  ASSERT_NO_FATAL_FAILURE(wait_for_onboarding_step(*window, "shock"));
  ASSERT_TRUE(ok(window->wait_for("[data-step='shock'] .onb-shock-shaking", 10s)));
  auto playing = window->execute(
      "return [...new Set(document.getAnimations().filter((a) => a.playState === 'running').map((a) => a.animationName))].sort();");
  ASSERT_TRUE(playing) << playing.error();
  for (const char* name : {"onb-float", "onb-gasp", "onb-ring", "onb-spot", "onb-tremble"}) {
    EXPECT_NE(std::ranges::find(*playing, json(name)), playing->end()) << name << " in " << playing->dump();
  }
  EXPECT_EQ(window->execute("return document.querySelectorAll('[data-step=\"shock\"] .onb-shock-ring').length;").value_or(json()), 2);
  EXPECT_EQ(window->execute("return document.querySelectorAll('[data-step=\"shock\"] .onb-shock-particle').length;").value_or(json()), 4);
  EXPECT_FALSE(window->find("[data-step='shock'] video").value_or(std::nullopt));
  shot(*window, "shock-fr");
}

// A language switch of the onboarding and sign-in screens, pressed from the page (the focus stays where it is).
constexpr const char* kSwitchLanguage =
    "const button = document.querySelector(`[data-lang='${arguments[0]}']`); button?.click(); return !!button;";

TEST_F(WordsWindow, EveryScreenBeforeSignInPassesAxeCoreInBothLanguages) {
  auto window = launch();
  ASSERT_TRUE(window);
  // Every onboarding step that waits for the user, in English and in French: the timed scenes (the shock and the
  // analysis) move on by themselves within seconds and are checked on their own in the front end's tests.
  const auto both_languages = [&](WebDriverSession& shown, const std::string& where) {
    for (const std::string language : {"en", "fr"}) {
      ASSERT_TRUE(ok(shown.execute(kSwitchLanguage, json::array({language}))));
      ASSERT_TRUE(ok(shown.wait_until(fmt::format("return document.documentElement.lang === '{}';", language), 10s)));
      ASSERT_NO_FATAL_FAILURE(check(shown, fmt::format("{}-{}", where, language), /*themed=*/false));
    }
    ASSERT_TRUE(ok(shown.execute(kSwitchLanguage, json::array({"en"}))));
  };
  visit_onboarding_step_ = [&](WebDriverSession& shown, const std::string& step) { both_languages(shown, "onboarding-" + step); };
  ASSERT_NO_FATAL_FAILURE(answer_onboarding(*window, "Sam", "22", "Postgraduate", "imperial", "Imperial College London"));
  visit_onboarding_step_ = nullptr;

  // The sign-in screen, reached from the account step, and back to the account step to sign up.
  ASSERT_TRUE(ok(window->click_css(xpath_button("Login"))));
  ASSERT_TRUE(ok(window->wait_for("[data-screen='sign-in']", 30s)));
  ASSERT_NO_FATAL_FAILURE(both_languages(*window, "sign-in"));
  ASSERT_TRUE(ok(window->click_css(xpath_button("Create one"))));
  ASSERT_NO_FATAL_FAILURE(wait_for_onboarding_step(*window, "account"));
  ASSERT_TRUE(ok(window->type_css("[data-step='account'] input[type='email']", "before@example.test")));
  ASSERT_TRUE(ok(window->type_css("[data-step='account'] input[type='password']", kPassword)));
  ASSERT_TRUE(ok(window->click_css(xpath_button("Create my account"))));
  ASSERT_TRUE(ok(window->wait_for("[data-step='verify'] p", 30s, "before@example.test")));
  ASSERT_TRUE(ok(window->wait_until("return document.activeElement?.getAttribute('aria-label') === 'Digit 1 of 6';", 20s)));
  ASSERT_NO_FATAL_FAILURE(both_languages(*window, "verification"));
  report();
}

TEST_F(WordsWindow, EveryMainScreenPassesAxeCoreInBothThemesAndLanguages) {
  auto window = launch();
  ASSERT_TRUE(window);
  ASSERT_NO_FATAL_FAILURE(register_and_verify(*window, "screens@example.test"));
  ASSERT_NO_FATAL_FAILURE(seed(*window));
  for (const std::string language : {"en", "fr"}) {
    ASSERT_NO_FATAL_FAILURE(reload_in(*window, language));
    for (const std::string screen : {"home", "notifications", "schedules", "insights", "devices", "profile", "study-room", "settings"}) {
      ASSERT_NO_FATAL_FAILURE(show(*window, screen));
      ASSERT_NO_FATAL_FAILURE(check(*window, fmt::format("{}-{}", screen, language)));
      if (screen == "notifications") {
        ASSERT_NO_FATAL_FAILURE(escape(*window, "#notification-panel"));
      }
      if (screen == "settings") {
        // The other tabs of the dialog as well.
        for (const std::string tab : {"not", "sho", "acc"}) {
          ASSERT_TRUE(ok(window->click_css(fmt::format("[data-tab='{}']", tab))));
          ASSERT_TRUE(ok(window->wait_until(fmt::format("return document.querySelector(\"[data-tab='{}']\").getAttribute('aria-selected') === 'true';", tab), 10s)));
          ASSERT_NO_FATAL_FAILURE(check(*window, fmt::format("settings-{}-{}", tab, language)));
        }
        ASSERT_NO_FATAL_FAILURE(escape(*window, ".set-dialog"));
      }
    }
  }
  // The focus page, over Home while a session runs.
  const json input = {{"name", "Deep work"}, {"total_seconds", 3600}, {"executables", json::array({"tallowen-words-dummy.exe"})},
                      {"hard_lock", false}};
  ASSERT_TRUE(ok(save_through_page(*window, "start_session", {{"input", input}})));
  for (const std::string language : {"en", "fr"}) {
    ASSERT_NO_FATAL_FAILURE(reload_in(*window, language));
    ASSERT_NO_FATAL_FAILURE(show(*window, "focus"));
    ASSERT_NO_FATAL_FAILURE(check(*window, "focus-" + language));
  }
  report();
}

TEST_F(WordsWindow, EveryDialogPassesAxeCoreInBothThemesAndLanguages) {
  auto window = launch();
  ASSERT_TRUE(window);
  ASSERT_NO_FATAL_FAILURE(register_and_verify(*window, "dialogs@example.test"));
  ASSERT_NO_FATAL_FAILURE(seed(*window));
  // Each dialog: where it opens, what opens it and what shows it is there.
  struct Dialog {
    std::string name, screen, opener, shown;
  };
  const std::vector<Dialog> dialogs = {
      {"start-focus", "home", "[data-action='start-focus']", "[data-dialog='start-focus']"},
      {"blocklist-wizard", "home", "[data-action='add-blocklist']", "[data-dialog='blocklist-wizard']"},
      {"session-wizard", "home", "[data-action='add-session']", "[data-dialog='session-wizard']"},
      {"edit-dialog", "home", "[data-home-blocklist='0'] button", "[data-dialog='edit']"},
      {"focus-sounds", "home", ".fsl-card-row", "[data-dialog='focus-sounds'] .fsl-category"},
      {"schedule-editor", "schedules", "[data-event-id='ev_words']", "[data-schedule-editor='edit']"},
      {"account-deletion", "profile", "[data-testid='delete-account']", "#ov-delacct-word"},
      {"sign-out", "profile", "[data-testid='logout-unpair']", "[data-dialog='sign-out']"},
  };
  for (const std::string language : {"en", "fr"}) {
    ASSERT_NO_FATAL_FAILURE(reload_in(*window, language));
    for (const Dialog& dialog : dialogs) {
      ASSERT_NO_FATAL_FAILURE(show(*window, dialog.screen));
      ASSERT_TRUE(ok(window->click_css(dialog.opener))) << dialog.name;
      ASSERT_TRUE(ok(window->wait_for(dialog.shown, 20s))) << dialog.name;
      if (dialog.name == "focus-sounds") {
        EXPECT_TRUE(ok(window->wait_for(dialog.shown, 10s, language == "fr" ? "Musique de concentration" : "Focus Music")))
            << "the sound categories are not named in the interface's language";
      }
      ASSERT_NO_FATAL_FAILURE(check(*window, fmt::format("{}-{}", dialog.name, language)));
      ASSERT_NO_FATAL_FAILURE(escape(*window, "[aria-modal='true']"));
    }
  }
  report();
}

// The first start of the program on a French desktop, nothing chosen yet.
class FrenchDesktop : public WordsWindow {
 protected:
  void SetUp() override {
    program_env_["LANG"] = "fr_FR.UTF-8";
    program_env_["LC_MESSAGES"] = "";
    program_env_["LC_ALL"] = "";
    WordsWindow::SetUp();
  }
};

TEST_F(FrenchDesktop, AFirstStartSpeaksTheDesktopsLanguageUntilTheUserPicksOne) {
  auto window = launch();
  ASSERT_TRUE(window);
  ASSERT_NO_FATAL_FAILURE(wait_for_onboarding_step(*window, "intro"));
  auto french = window->wait_for("[data-step='intro'] button", 20s, "Clique pour continuer");
  EXPECT_TRUE(french) << french.error();
  EXPECT_EQ(window->execute("return document.documentElement.lang;").value_or(json()), "fr");
  // Nothing is stored: the desktop's language is not a choice of the user's.
  EXPECT_EQ(window->execute("return localStorage.getItem('orvane.lang.v1');").value_or(json("?")), json());
  shot(*window, "first-start-french-desktop");
  // The user picks English: it holds after a restart of the page, whatever the desktop speaks.
  ASSERT_TRUE(ok(window->execute(kSwitchLanguage, json::array({"en"}))));
  ASSERT_TRUE(ok(window->wait_for("[data-step='intro'] button", 20s, "Click to continue")));
  ASSERT_TRUE(ok(window->execute("location.reload(); return true;")));
  std::this_thread::sleep_for(200ms);  // the old document may still answer for a moment
  ASSERT_NO_FATAL_FAILURE(wait_for_onboarding_step(*window, "intro"));
  EXPECT_TRUE(ok(window->wait_for("[data-step='intro'] button", 20s, "Click to continue")));
  EXPECT_EQ(window->execute("return document.documentElement.lang;").value_or(json()), "en");
}

}  // namespace
}  // namespace tallowen::test
