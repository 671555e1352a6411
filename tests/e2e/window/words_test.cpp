// Words, help and contrast through the real window: the help and the Home tutorial are pages shipped with the
// program and open inside the window without the network, a default build says in French that its updates are
// not set up, and axe-core finds no text below its contrast ratio on the main screens in both themes and both
// languages. Screenshots of every main screen, in French, light and dark, go to <build>/artifacts/web6/.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "e2e/window/blocker_window.hpp"

namespace tallowen::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Whether every resource the current document loaded came from the program's own scheme.
constexpr const char* kOnlyLocalResources =
    "return performance.getEntriesByType('resource').every((entry) => entry.name.startsWith('tallowen:'))"
    " && location.href.startsWith('tallowen:');";

// Runs axe-core's contrast rule on the page; answers one line per failing element and how many texts it found
// readable.
constexpr const char* kAxeContrast = R"(
const done = arguments[arguments.length - 1];
axe.run(document, { runOnly: { type: 'rule', values: ['color-contrast'] } })
  .then((result) => done({
    failures: result.violations.flatMap((rule) => rule.nodes.map((node) =>
      `${node.target.join(' ')}: ${node.any.map((check) => check.message).join(' ')} [${node.html.slice(0, 160)}]`)),
    passed: result.passes.reduce((sum, rule) => sum + rule.nodes.length, 0) }))
  .catch((error) => done({ failures: [`axe-core failed: ${error}`], passed: 0 }));
)";

// axe-core reads colours, not filters; the dark theme is the light design drawn through a filter on the
// signed-in layout (CSS filter functions: exact colour matrices). This writes, on every element of the layout,
// the colour and background the filter draws, then takes the filter away, so that axe-core measures what is on
// the screen. Pictures and framed pages, drawn through the counter-filter, keep their own colours. The second
// script puts everything back.
constexpr const char* kFlattenDarkTheme = R"(
const root = document.querySelector('.app-root');
const filter = getComputedStyle(root).filter;
const steps = [...filter.matchAll(/([a-z-]+)\(([^)]*)\)/g)].map((m) => [m[1], parseFloat(m[2]) * (m[2].trim().endsWith('%') ? 0.01 : 1)]);
const clamp = (v) => Math.min(1, Math.max(0, v));
const through = (rgb) => {
  let v = rgb;
  for (const [name, amount] of steps) {
    if (name === 'invert') v = v.map((x) => clamp(amount * (1 - x) + (1 - amount) * x));
    else if (name === 'contrast') v = v.map((x) => clamp((x - 0.5) * amount + 0.5));
    else if (name === 'brightness') v = v.map((x) => clamp(x * amount));
    else if (name === 'hue-rotate') {
      const a = (amount * Math.PI) / 180, c = Math.cos(a), s = Math.sin(a);
      const m = [[0.213 + c * 0.787 - s * 0.213, 0.715 - c * 0.715 - s * 0.715, 0.072 - c * 0.072 + s * 0.928],
                 [0.213 - c * 0.213 + s * 0.143, 0.715 + c * 0.285 + s * 0.14, 0.072 - c * 0.072 - s * 0.283],
                 [0.213 - c * 0.213 - s * 0.787, 0.715 - c * 0.715 + s * 0.715, 0.072 + c * 0.928 + s * 0.072]];
      v = m.map((row) => clamp(row[0] * v[0] + row[1] * v[1] + row[2] * v[2]));
    } else throw new Error(`a filter function this check does not know: ${name}`);
  }
  return v;
};
const convert = (text) => {
  const m = /rgba?\(([^)]+)\)/.exec(text);
  if (!m) return null;
  const parts = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
  const alpha = parts.length > 3 ? parts[3] : 1;
  if (alpha === 0) return null;
  const [r, g, b] = through(parts.slice(0, 3).map((x) => x / 255)).map((x) => Math.round(x * 255));
  return `rgba(${r}, ${g}, ${b}, ${alpha})`;
};
const pictures = 'img, canvas, iframe, [style*="background-image"]';
// Every colour is read before any is written: a child inherits its parent's colour as written.
const drawn = [root, ...root.querySelectorAll('*')]
  .filter((element) => element instanceof HTMLElement && !element.closest(pictures))
  .map((element) => {
    const style = getComputedStyle(element);
    return [element, element.style.cssText, convert(style.color), convert(style.backgroundColor)];
  });
window.__flattened = drawn.map(([element, text]) => [element, text]);
for (const [element, , color, background] of drawn) {
  if (color) element.style.setProperty('color', color, 'important');
  if (background) element.style.setProperty('background-color', background, 'important');
}
root.style.setProperty('filter', 'none', 'important');
return steps.length;
)";
constexpr const char* kRestoreDarkTheme = R"(
for (const [element, text] of window.__flattened ?? []) element.style.cssText = text;
window.__flattened = [];
return true;
)";

class WordsWindow : public BlockerWindow {
 protected:
  void SetUp() override {
    artifacts_ = "web6";
    BlockerWindow::SetUp();
  }

  // axe-core's own script, from the front end's packages (./x installs it).
  static std::string axe_source() {
    std::ifstream in(std::filesystem::path(TALLOWEN_SOURCE_DIR) / "web" / "node_modules" / "axe-core" / "axe.min.js");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Loads axe-core into the page unless it is there (a reload drops it).
  void inject_axe(WebDriverSession& window) {
    auto present = window.execute("return typeof axe === 'object';");
    ASSERT_TRUE(present) << present.error();
    if (*present == true) return;
    static const std::string source = axe_source();
    ASSERT_FALSE(source.empty()) << "axe-core is not installed under web/node_modules (run ./x or npm install in web/)";
    ASSERT_TRUE(ok(window.execute(source + "\nreturn typeof axe;")));
  }

  // Waits until no finite animation of opacity or colour runs (an entrance fade would lower every contrast).
  // Others may run all the time: the focus ring moves by a one-second transition every second.
  void wait_still(WebDriverSession& window) {
    ASSERT_TRUE(ok(window.wait_until(
        "const shading = ['opacity', 'color', 'background-color', 'backgroundColor', 'filter', 'visibility'];"
        "return document.getAnimations().every((a) => {"
        "  if (a.playState !== 'running' || a.effect?.getComputedTiming().iterations === Infinity) return true;"
        "  const changed = a.transitionProperty ? [a.transitionProperty]"
        "                                       : (a.effect?.getKeyframes?.() ?? []).flatMap((k) => Object.keys(k));"
        "  return !changed.some((property) => shading.includes(property));"
        "});",
        20s)));
  }

  // The contrast failures axe-core finds on the page as it is drawn, in the current theme.
  std::vector<std::string> contrast_failures(WebDriverSession& window, bool dark) {
    std::vector<std::string> failures;
    inject_axe(window);
    wait_still(window);
    if (dark) {
      auto flattened = window.execute(kFlattenDarkTheme);
      if (!flattened) return {"the dark theme could not be flattened: " + flattened.error()};
      if (*flattened == 0) return {"the dark theme draws through no filter"};
    }
    auto found = window.execute_async(kAxeContrast);
    if (dark) static_cast<void>(window.execute(kRestoreDarkTheme));
    if (!found) return {"axe-core did not answer: " + found.error()};
    for (const json& line : found->at("failures")) failures.push_back(line.get<std::string>());
    // A screen's texts were measured at all (a check of nothing would pass).
    const int passed = found->value("passed", 0);
    if (passed < 5) failures.push_back(fmt::format("axe-core found only {} readable texts", passed));
    return failures;
  }

  void set_theme(WebDriverSession& window, const std::string& theme) {
    ASSERT_TRUE(ok(window.execute("localStorage.setItem('orvane.theme.v1', arguments[0]);"
                                  "document.documentElement.setAttribute('data-theme', arguments[0]); return true;",
                                  json::array({theme}))));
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
    const json block = {{"id", "ev_words"}, {"title", "Morning"}, {"bl", "bl_words"}, {"hard", false},
                        {"day", 3},         {"start", 540},       {"end", 660}};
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
    const std::map<std::string, std::pair<std::string, std::string>> routes = {
        {"home", {"/", "[data-home-blocklist='0']"}},
        {"focus", {"/", "[data-focus-page]"}},
        {"schedules", {"/schedules", "[data-screen='schedules'][data-loaded] [data-event-id='ev_words']"}},
        {"insights", {"/insights", "[data-testid='history-shown']"}},
        {"profile", {"/profile", "[data-testid='danger-zone']"}},
    };
    const auto& [route, ready] = routes.at(screen);
    ASSERT_TRUE(ok(window.execute(fmt::format("location.hash = '#{}'; return true;", route))));
    auto shown = window.wait_for(ready, 30s);
    ASSERT_TRUE(shown) << screen << ": " << shown.error();
  }

  void close_settings(WebDriverSession& window) {
    ASSERT_TRUE(ok(window.click_css("button.set-close")));
    ASSERT_TRUE(ok(window.wait_until("return !document.querySelector('.set-dialog');", 10s)));
  }

  // The frame's document: moves the commands into the frame element matching `css`.
  void enter(WebDriverSession& window, const std::string& css) {
    auto frame = window.wait_for(css, 20s);
    ASSERT_TRUE(frame) << frame.error();
    ASSERT_TRUE(ok(window.enter_frame(*frame)));
  }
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

TEST_F(WordsWindow, TheMainScreensPassAxeCoreContrastInBothThemesAndLanguages) {
  auto window = launch();
  ASSERT_TRUE(window);
  ASSERT_NO_FATAL_FAILURE(register_and_verify(*window, "contrast@example.test"));
  ASSERT_NO_FATAL_FAILURE(seed(*window));

  std::map<std::string, std::vector<std::string>> failures;
  const auto check = [&](const std::string& language, const std::string& theme, const std::string& screen) {
    ASSERT_NO_FATAL_FAILURE(show(*window, screen));
    ASSERT_NO_FATAL_FAILURE(set_theme(*window, theme));
    ASSERT_NO_FATAL_FAILURE(wait_still(*window));
    shot(*window, fmt::format("{}-{}-{}", screen, language, theme));
    const auto found = contrast_failures(*window, theme == "dark");
    if (!found.empty()) failures[fmt::format("{} {} {}", screen, language, theme)] = found;
    if (screen == "settings") {
      ASSERT_NO_FATAL_FAILURE(close_settings(*window));
    }
  };
  for (const std::string language : {"en", "fr"}) {
    ASSERT_NO_FATAL_FAILURE(reload_in(*window, language));
    for (const std::string theme : {"light", "dark"}) {
      for (const std::string screen : {"home", "schedules", "insights", "profile", "settings"}) {
        ASSERT_NO_FATAL_FAILURE(check(language, theme, screen));
      }
    }
  }
  // The focus page, over Home while a session runs.
  const json input = {{"name", "Deep work"}, {"total_seconds", 3600}, {"executables", json::array({"tallowen-words-dummy.exe"})},
                      {"hard_lock", false}};
  ASSERT_TRUE(ok(save_through_page(*window, "start_session", {{"input", input}})));
  for (const std::string language : {"en", "fr"}) {
    ASSERT_NO_FATAL_FAILURE(reload_in(*window, language));
    for (const std::string theme : {"light", "dark"}) ASSERT_NO_FATAL_FAILURE(check(language, theme, "focus"));
  }
  ASSERT_NO_FATAL_FAILURE(set_theme(*window, "light"));
  for (const auto& [where, lines] : failures) {
    std::string text;
    for (const std::string& line : lines) text += "\n  " + line;
    ADD_FAILURE() << where << ":" << text;
  }
}

}  // namespace
}  // namespace tallowen::test
