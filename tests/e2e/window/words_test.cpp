// Words, help and accessibility through the real window: the help and the Home tutorial are pages shipped with the
// program and open inside the window without the network, a default build says in French that its updates are
// not set up, a first start on a French desktop speaks French, and axe-core's whole rule set finds nothing on any
// screen a user meets (onboarding, sign-up, verification, sign-in and its password reset, the main screens, Profile
// while a session runs, the focus page, the dialogs)
// in both themes and both languages, with a study room open, unread notices, at the smallest window, on the
// completion screen and inside the help and tutorial pages. Screenshots of every screen go to
// <build>/artifacts/web6/.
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

  // A dialog holding a framed page (the help, a tutorial), in each theme: it is opened by `opener` (the page
  // takes the theme it is opened in), the window is checked with the dialog over it, then the page inside its
  // frame `frame`, with its looping animation held still on its first step. Escape closes it again.
  void check_framed(WebDriverSession& window, const std::string& where, const std::string& opener, const std::string& frame) {
    for (const std::string theme : {"light", "dark"}) {
      ASSERT_TRUE(ok(set_theme(window, theme)));
      ASSERT_TRUE(ok(window.execute(fmt::format("document.querySelector({}).click(); return true;", json(opener).dump()))));
      ASSERT_NO_FATAL_FAILURE(enter(window, frame));
      ASSERT_TRUE(ok(window.wait_for("main h1", 20s)));
      ASSERT_TRUE(ok(window.execute("document.getAnimations().forEach((a) => { a.pause(); a.currentTime = 1000; }); return true;")));
      // The page draws its own theme (no filter over it) and holds a dozen elements.
      const auto inside = axe_violations(window, /*dark=*/false, /*themed=*/false, /*least_passes=*/10);
      if (!inside.empty()) violations_[fmt::format("{} page {}", where, theme)] = inside;
      ASSERT_TRUE(ok(window.leave_frames()));
      ASSERT_TRUE(ok(wait_still(window)));
      shot(window, fmt::format("{}-{}", where, theme));
      const auto over = axe_violations(window, theme == "dark", /*themed=*/true);
      if (!over.empty()) violations_[fmt::format("{} {}", where, theme)] = over;
      ASSERT_NO_FATAL_FAILURE(escape(window, frame));
    }
    ASSERT_TRUE(ok(set_theme(window, "light")));
  }

  // A study room's lobby for the signed-in account: every other page shows the way back to it.
  void open_room(WebDriverSession& window) {
    const json input = {{"name", "Maths"}, {"durationMinutes", 30}, {"hardLock", false}, {"displayName", "Sam"}};
    ASSERT_TRUE(ok(invoke_through_page(window, "friend_focus_create", {{"input", input}})));
    ASSERT_TRUE(ok(window.execute("location.hash = '#/'; return true;")));
    ASSERT_TRUE(ok(window.wait_for(".sr-resume-bar", 20s)));
  }

  // Two unread notices in the signed-in account's inbox, shown by the bell's badge.
  void seed_notices(WebDriverSession& window) {
    const std::string owner = page_account_scope(window).value("userId", "");
    ASSERT_FALSE(owner.empty());
    auto opened = tallowen::store::open_db_at(database().string());
    ASSERT_TRUE(opened) << opened.error();
    const auto notice = [](std::string id, std::string title, int64_t at) {
      return tallowen::records::Notice{std::move(id), std::move(title), "Your focus session has ended.", "info", at, false, {}};
    };
    {
      const auto lock = tallowen::store::lock_db(*opened);
      const tallowen::records::Inbox inbox{owner, {notice("n2", "Session complete", 1'765'700'000'000), notice("n1", "Halfway there", 1'765'600'000'000)}, {}};
      ASSERT_TRUE(tallowen::runtime::inbox_save(lock.connection(), inbox));
    }
    ASSERT_TRUE(ok(window.execute("window.__tallowenEmit('notification-inbox-changed', null); return true;")));
    ASSERT_TRUE(ok(window.wait_for(".notification-badge", 10s, "2")));
  }

  // The study room's strip sits in a landmark of its own below the page, beside no control: nothing of the
  // title bar, the sidebar or the page lies under it, and the page's bottom is above its top.
  void expect_banner_clear(WebDriverSession& window, const std::string& where) {
    ASSERT_TRUE(ok(wait_still(window)));
    auto found = window.execute(R"(
      const bar = document.querySelector('.sr-resume-bar');
      if (!bar) return 'no banner';
      if (bar.tagName !== 'ASIDE' || !bar.getAttribute('aria-label')) return 'the banner is in no labelled landmark';
      const b = bar.getBoundingClientRect();
      if (b.bottom > innerHeight + 0.5 || b.right > innerWidth + 0.5) return 'the banner is cut by the window';
      const overlaps = ['main', '.app-root nav', '.app-root header']
        .flatMap((css) => [...document.querySelectorAll(css)])
        .filter((e) => { const r = e.getBoundingClientRect(); return r.width > 0 && r.left < b.right - 0.5 && r.right > b.left + 0.5 && r.top < b.bottom - 0.5 && r.bottom > b.top + 0.5; })
        .map((e) => e.tagName + '.' + e.className);
      if (overlaps.length) return 'the banner lies over ' + overlaps.join(', ');
      const link = bar.querySelector('a');
      const r = link.getBoundingClientRect();
      return document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2)?.closest('a') === link ? '' : 'something covers the banner';
    )");
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, "") << where;
  }

  // The week grid shows its seven days whole, without a sideways scroll.
  void expect_whole_week(WebDriverSession& window, const std::string& where) {
    auto found = window.execute(R"(
      const grid = document.querySelector('[data-week-grid]');
      const box = grid.getBoundingClientRect();
      const days = [...grid.querySelectorAll('[data-day-header]')].map((d) => d.getBoundingClientRect());
      return { scrolls: grid.scrollWidth > grid.clientWidth + 1, days: days.length,
               outside: days.filter((d) => d.left < box.left - 0.5 || d.right > box.right + 0.5).length };
    )");
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, json({{"scrolls", false}, {"days", 7}, {"outside", 0}})) << where;
  }

  // Every main screen with a study room open and two unread notices, in both languages and themes: the bell
  // says the count, the room's strip lies clear of the page, Schedules shows its whole week, and axe-core's rules
  // hold. The shots are named after `where`.
  void check_screens_with_room(WebDriverSession& window, const std::string& where) {
    for (const std::string language : {"en", "fr"}) {
      ASSERT_NO_FATAL_FAILURE(reload_in(window, language));
      const std::string count = language == "fr" ? "2 notifications non lues" : "2 unread notifications";
      auto bell = window.wait_until(
          fmt::format("return document.querySelector(\"button[aria-controls='notification-panel']\")?.getAttribute('aria-label') === {};",
                      json(count).dump()),
          20s);
      EXPECT_TRUE(bell) << bell.error();
      for (const std::string screen : {"home", "schedules", "insights", "devices", "profile", "settings"}) {
        ASSERT_NO_FATAL_FAILURE(show(window, screen));
        const std::string shown = fmt::format("{}-{}-{}", where, screen, language);
        // (The settings dialog covers the whole window, the strip too.)
        if (screen != "settings") {
          ASSERT_NO_FATAL_FAILURE(expect_banner_clear(window, shown));
        }
        if (screen == "schedules") {
          ASSERT_NO_FATAL_FAILURE(expect_whole_week(window, shown));
        }
        ASSERT_NO_FATAL_FAILURE(check(window, shown));
        if (screen == "settings") {
          ASSERT_NO_FATAL_FAILURE(escape(window, ".set-dialog"));
        }
      }
    }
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

TEST_F(WordsWindow, HelpIsOpenToTheKeyboardInsideItsPageAndEscapeClosesItFromThere) {
  auto window = launch();
  ASSERT_TRUE(window);
  ASSERT_TRUE(ok(window->wait_for("[data-stage-step='intro']")));
  ASSERT_TRUE(ok(window->click_css("button[aria-label='Help']")));
  ASSERT_NO_FATAL_FAILURE(enter(*window, "iframe.ov-help-frame"));
  ASSERT_TRUE(ok(window->wait_for("[data-help-page='en'] nav a", 20s)));
  ASSERT_TRUE(ok(window->leave_frames()));
  // The driver's visit of the page gave it the focus: a click on the dialog's title gives the keys back to the
  // window, as the dialog has them when it opens.
  ASSERT_TRUE(ok(window->click_css("[role='dialog'] h2")));
  // Where the window's keyboard is: a control of the dialog, the help page (whose document then has the keys), or
  // outside the dialog. The page's own document is looked into only at the end: the driver's visit moves the focus.
  const auto focus_in_window = [&] {
    return window->execute("const f = document.activeElement; return f?.closest('[role=dialog]') ? f.className : 'outside';")
        .value_or(json("?"));
  };

  // Tab goes from the close button into the page, through its seven section links, and back round to the close
  // button: it never leaves the dialog.
  std::vector<json> stops;
  for (int press = 1; press <= 12 && std::ranges::count(stops, json("ov-help-close")) < 2; ++press) {
    ASSERT_TRUE(ok(window->press_keys({"\uE004"})));
    stops.push_back(focus_in_window());
    ASSERT_NE(stops.back(), "outside") << "Tab number " << press << " left the dialog";
  }
  ASSERT_EQ(stops.front(), "ov-help-close") << json(stops).dump();
  ASSERT_EQ(stops.back(), "ov-help-close") << "Tab never came back round to the close button: " << json(stops).dump();
  EXPECT_EQ(std::ranges::count(stops, json("ov-help-frame")), 7) << "one Tab stop per section link: " << json(stops).dump();
  // From the close button one Tab puts the keys on the page's first section link.
  ASSERT_TRUE(ok(window->press_keys({"\uE004"})));
  ASSERT_NO_FATAL_FAILURE(enter(*window, "iframe.ov-help-frame"));
  EXPECT_EQ(window->execute("return document.activeElement?.getAttribute('href');").value_or(json("?")), "#start");
  ASSERT_TRUE(ok(window->leave_frames()));
  shot(*window, "help-keyboard");

  // A click inside the page gives it the keys; Escape there still closes the dialog.
  ASSERT_NO_FATAL_FAILURE(enter(*window, "iframe.ov-help-frame"));
  ASSERT_TRUE(ok(window->click_css("h2#schedules")));
  ASSERT_TRUE(ok(window->press_keys({"\uE00C"})));
  ASSERT_TRUE(ok(window->leave_frames()));
  auto closed = window->wait_until("return !document.querySelector('iframe.ov-help-frame');", 10s);
  EXPECT_TRUE(closed) << "Escape in the help page left the dialog open: " << closed.error();
}

TEST_F(WordsWindow, TheHomeTutorialPlaysFromThePageShippedWithTheProgram) {
  let_animations_play();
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
  let_animations_play();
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
  // The password-reset panel. On the account service kept on this computer it says at once that no link can be
  // sent and what to do instead, with nothing to send; on another service it offers the send, and after it this
  // service's refusal, or (made to answer 202) the sent text. Each send needs a fresh sign-in screen, whose panel
  // keeps what its send came to.
  const bool local_service = window->execute("return window.__TALLOWEN__?.localAccountService === true;").value_or(json()) == true;
  const auto back_to_sign_in = [&] {
    ASSERT_TRUE(ok(window->click_css(xpath_button("Create one"))));
    ASSERT_NO_FATAL_FAILURE(wait_for_onboarding_step(*window, "account"));
    ASSERT_TRUE(ok(window->click_css(xpath_button("Login"))));
    ASSERT_TRUE(ok(window->wait_for("[data-screen='sign-in']", 30s)));
  };
  const auto reset = [&](const std::string& outcome) {
    ASSERT_TRUE(ok(window->click_css(xpath_button("Forgot your password?"))));
    ASSERT_TRUE(ok(window->wait_until("return document.activeElement?.getAttribute('aria-describedby') === 'reset-hint';", 10s)));
    if (outcome == "unavailable") {
      ASSERT_NO_FATAL_FAILURE(both_languages(*window, "reset-panel"));
    }
    ASSERT_TRUE(ok(window->type_css("input[aria-describedby='reset-hint']", "forgot@example.test")));
    ASSERT_TRUE(ok(window->click_css(xpath_button("Send the link"))));
    ASSERT_TRUE(ok(window->wait_for(fmt::format("[data-reset-outcome='{}']", outcome), 20s)));
    ASSERT_NO_FATAL_FAILURE(both_languages(*window, "reset-" + outcome));
  };
  if (local_service) {
    ASSERT_TRUE(ok(window->click_css(xpath_button("Forgot your password?"))));
    ASSERT_TRUE(ok(window->wait_for("[data-reset-local]", 10s,
                                    "Your account is kept on this computer, and its account service can't reset passwords, "
                                    "so no reset link can be sent.")));
    ASSERT_TRUE(ok(window->wait_until("return document.activeElement?.textContent === 'Back to sign in';", 10s)));
    EXPECT_FALSE(window->find("[data-reset-local] input").value_or(std::nullopt)) << "an address is asked for nothing";
    EXPECT_EQ(window->execute("return document.querySelector('[data-reset-local]').textContent.includes('Send the link');").value_or(json()), false);
    ASSERT_NO_FATAL_FAILURE(both_languages(*window, "reset-local"));
    ASSERT_TRUE(ok(window->execute(kSwitchLanguage, json::array({"fr"}))));
    ASSERT_TRUE(ok(window->wait_for("[data-reset-local]", 10s, "aucun lien ne peut être envoyé")));
    EXPECT_EQ(window->execute("return document.querySelector('[data-reset-local]').textContent.includes('Envoyer le lien');").value_or(json()), false);
    ASSERT_TRUE(ok(window->execute(kSwitchLanguage, json::array({"en"}))));
    ASSERT_TRUE(ok(window->click_css(xpath_button("Back to sign in"))));
    ASSERT_TRUE(ok(window->wait_for(xpath_button("Forgot your password?"), 10s)));
    ASSERT_NO_FATAL_FAILURE(back_to_sign_in());
  } else {
    ASSERT_NO_FATAL_FAILURE(reset("unavailable"));
    ASSERT_NO_FATAL_FAILURE(back_to_sign_in());
    service_->set_override("POST", "/auth/password/reset-request", tallowen::account_service::RouteOverride{202, "", {}, {}, false});
    ASSERT_NO_FATAL_FAILURE(reset("sent"));
    service_->clear_overrides();
  }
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
    // Profile, which then says why neither sign-out nor deletion can be used.
    ASSERT_NO_FATAL_FAILURE(show(*window, "profile"));
    ASSERT_TRUE(ok(window->wait_for("#ov-signout-refusal + [data-testid='danger-zone'] [data-testid='delete-refusal']", 20s)));
    ASSERT_NO_FATAL_FAILURE(check(*window, "profile-session-" + language));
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

TEST_F(WordsWindow, TheWindowWithARoomOpenUnreadNoticesAndAtItsSmallestPassesAxeCore) {
  auto window = launch();
  ASSERT_TRUE(window);
  ASSERT_NO_FATAL_FAILURE(register_and_verify(*window, "states@example.test"));
  ASSERT_NO_FATAL_FAILURE(seed(*window));
  ASSERT_NO_FATAL_FAILURE(open_room(*window));
  ASSERT_NO_FATAL_FAILURE(seed_notices(*window));
  ASSERT_NO_FATAL_FAILURE(check_screens_with_room(*window, "room"));
  // The smallest window the program allows.
  ASSERT_TRUE(ok(window->resize_window(1080, 700)));
  auto smallest = window->wait_until("return innerWidth === 1080 && innerHeight === 700;", 10s);
  ASSERT_TRUE(smallest) << smallest.error() << " " << window->execute("return [innerWidth, innerHeight];").value_or(json()).dump();
  ASSERT_NO_FATAL_FAILURE(check_screens_with_room(*window, "smallest"));
  report();
}

TEST_F(WordsWindow, HelpTutorialsAndTheCompletionScreenPassAxeCoreInsideTheirPagesToo) {
  auto window = launch();
  ASSERT_TRUE(window);
  ASSERT_NO_FATAL_FAILURE(register_and_verify(*window, "frames@example.test"));
  ASSERT_NO_FATAL_FAILURE(seed(*window));
  for (const std::string language : {"en", "fr"}) {
    ASSERT_NO_FATAL_FAILURE(reload_in(*window, language));
    ASSERT_NO_FATAL_FAILURE(show(*window, "home"));
    ASSERT_NO_FATAL_FAILURE(check_framed(*window, "help-" + language, ".ov-foot + .ov-foot", "iframe.ov-help-frame"));
    ASSERT_NO_FATAL_FAILURE(check_framed(*window, "home-tutorial-" + language, ".ov-tuto", "iframe.ov-tuto-frame"));
    ASSERT_NO_FATAL_FAILURE(show(*window, "schedules"));
    ASSERT_NO_FATAL_FAILURE(check_framed(*window, "schedules-tutorial-" + language, ".ov-tuto", "iframe.ov-tuto-frame"));
    // The tutorial's page speaks the window's language, its title included.
    ASSERT_TRUE(ok(window->click_css(".ov-tuto")));
    ASSERT_NO_FATAL_FAILURE(enter(*window, "iframe.ov-tuto-frame"));
    auto title = window->wait_until(
        fmt::format("return document.documentElement.lang === '{}' && document.title === {};", language,
                    json(language == "fr" ? "Tutoriel des plannings \u2014 Tallowen" : "Schedules tutorial \u2014 Tallowen").dump()),
        10s);
    EXPECT_TRUE(title) << title.error() << " " << window->execute("return document.title;").value_or(json()).dump();
    ASSERT_TRUE(ok(window->leave_frames()));
    ASSERT_NO_FATAL_FAILURE(escape(*window, "iframe.ov-tuto-frame"));

    // A session that ends in three seconds, started with Home shown (whose pager must see it run): its completion
    // screen, whose streak counts it.
    ASSERT_NO_FATAL_FAILURE(show(*window, "home"));
    const json input = {{"name", "Deep work"}, {"total_seconds", 3}, {"executables", json::array({"tallowen-words-dummy.exe"})},
                        {"hard_lock", false}};
    ASSERT_TRUE(ok(save_through_page(*window, "start_session", {{"input", input}})));
    ASSERT_TRUE(ok(window->wait_for("[data-focus-page][data-phase='completed'] h1", 30s)));
    const json stats = invoke_through_page(*window, "db_stats").value_or(json::object());
    ASSERT_GE(stats.value("day_streak", 0), 1) << stats.dump();
    auto streak = window->wait_for("[data-figure='streak']", 10s, std::to_string(stats.value("day_streak", 0)));
    EXPECT_TRUE(streak) << "the streak shown leaves out the session just finished: " << window->text("[data-figure='streak']").value_or("?");
    ASSERT_NO_FATAL_FAILURE(check(*window, "completion-" + language));
    ASSERT_TRUE(ok(window->click_css("[data-focus-page][data-phase='completed'] button:last-of-type")));
    ASSERT_TRUE(ok(window->wait_for("[data-testid='home-greeting']", 20s)));
  }
  report();
}

// The program on a small screen (its size as Xvfb's -screen option writes it, without the depth).
class SmallScreen : public WordsWindow, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    screen_ = std::string(GetParam()) + "x24";
    WordsWindow::SetUp();
  }
};

TEST_P(SmallScreen, TheWindowOpensWithinTheScreenAndEveryScreenStaysWholeThere) {
  auto window = launch();
  ASSERT_TRUE(window);
  // The first size fits the screen: the whole window is on it, the title bar's close button included.
  auto placed = window->execute(
      "const close = document.querySelector('.win-close')?.getBoundingClientRect();"
      "return { fits: screenX >= 0 && screenY >= 0 && screenX + outerWidth <= screen.availWidth"
      "               && screenY + outerHeight <= screen.availHeight,"
      "         filled: outerWidth === screen.availWidth, close: !!close && screenX + close.right <= screen.availWidth };");
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_EQ(*placed, json({{"fits", true}, {"filled", true}, {"close", true}}))
      << window->execute("return [screenX, screenY, outerWidth, outerHeight, screen.availWidth, screen.availHeight];").value_or(json()).dump();
  ASSERT_NO_FATAL_FAILURE(register_and_verify(*window, "small@example.test"));
  ASSERT_NO_FATAL_FAILURE(seed(*window));
  ASSERT_NO_FATAL_FAILURE(open_room(*window));
  ASSERT_NO_FATAL_FAILURE(seed_notices(*window));
  ASSERT_NO_FATAL_FAILURE(check_screens_with_room(*window, "room"));
  report();
}

INSTANTIATE_TEST_SUITE_P(Screens, SmallScreen, ::testing::Values("1024x768", "1080x768"),
                         [](const ::testing::TestParamInfo<const char*>& shown) { return std::string(shown.param); });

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
