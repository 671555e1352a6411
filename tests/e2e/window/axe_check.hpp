// axe-core's whole rule set on the real window's page, as the user sees it: every rule runs (a rule is left out
// only with its reason written beside it), once the screen's entrance animations have ended. The dark theme is
// the light design drawn through a filter on the signed-in layout; axe-core reads colours, not filters, so the
// check writes on every element of the layout the colours the filter draws for the time of the run.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/real_window.hpp"
#include "support/webdriver.hpp"

namespace tallowen::test {

// Rules left out of the run, each with its reason. (None: every rule of axe-core runs.)
inline const std::vector<std::string> kAxeRulesLeftOut = {};

// Runs axe-core on the page; answers one line per violating element and how many checks passed.
inline constexpr const char* kAxeRun = R"(
const done = arguments[arguments.length - 1];
const leftOut = Object.fromEntries(arguments[0].map((rule) => [rule, { enabled: false }]));
axe.run(document, { rules: leftOut, resultTypes: ['violations'] })
  .then((result) => done({
    failures: result.violations.flatMap((rule) => rule.nodes.map((node) =>
      `${rule.id} (${rule.impact}) ${node.target.join(' ')}: ${node.failureSummary.replace(/\s+/g, ' ')} [${node.html.slice(0, 160)}]`)),
    passed: result.passes.reduce((sum, rule) => sum + rule.nodes.length, 0) }))
  .catch((error) => done({ failures: [`axe-core failed: ${error}`], passed: 0 }));
)";

// Writes, on every element of the signed-in layout, the colour and background the dark theme's filter draws
// (CSS filter functions are exact colour matrices), then takes the filter away; pictures and framed pages, drawn
// through the counter-filter, keep their own colours. Answers how many filter functions it applied. The second
// script puts everything back.
inline constexpr const char* kFlattenDarkTheme = R"(
const root = document.querySelector('.app-root');
if (!root) return 0;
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
inline constexpr const char* kRestoreDarkTheme = R"(
for (const [element, text] of window.__flattened ?? []) element.style.cssText = text;
window.__flattened = [];
return true;
)";

// axe-core's own script, from the front end's packages (./x installs it).
inline std::string axe_source() {
  std::ifstream in(source_path("web/node_modules/axe-core/axe.min.js"));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits until no finite animation of opacity or colour runs (an entrance fade would lower every contrast).
// Others may run all the time: the focus ring moves by a one-second transition every second.
inline Status wait_still(WebDriverSession& window) {
  return window.wait_until(
      "const shading = ['opacity', 'color', 'background-color', 'backgroundColor', 'filter', 'visibility'];"
      "return document.getAnimations().every((a) => {"
      "  if (a.playState !== 'running' || a.effect?.getComputedTiming().iterations === Infinity) return true;"
      "  const changed = a.transitionProperty ? [a.transitionProperty]"
      "                                       : (a.effect?.getKeyframes?.() ?? []).flatMap((k) => Object.keys(k));"
      "  return !changed.some((property) => shading.includes(property));"
      "});",
      std::chrono::seconds(20));
}

// Puts the page in `theme` ("light" or "dark") as the Settings dialog does, without reloading.
inline Status set_theme(WebDriverSession& window, const std::string& theme) {
  auto set = window.execute("localStorage.setItem('orvane.theme.v1', arguments[0]);"
                            "document.documentElement.setAttribute('data-theme', arguments[0]); return true;",
                            nlohmann::json::array({theme}));
  if (!set) return fail(set.error());
  return {};
}

// The violations of every rule on the page as drawn now. `dark` flattens the dark theme's filter first; a
// signed-in screen (`themed`) must draw through it, the screens before sign-in stay light in both themes. A
// screen passes fewer than `least_passes` checks only when nothing of it was looked at (a small page, such as
// one shown in a frame, names a smaller figure).
inline std::vector<std::string> axe_violations(WebDriverSession& window, bool dark, bool themed, int least_passes = 20) {
  auto present = window.execute("return typeof axe === 'object';");
  if (!present) return {"axe-core could not be looked for: " + present.error()};
  if (*present != true) {
    static const std::string source = axe_source();
    if (source.empty()) return {"axe-core is not installed under web/node_modules (run ./x or npm install in web/)"};
    auto loaded = window.execute(source + "\nreturn typeof axe;");
    if (!loaded) return {"axe-core did not load: " + loaded.error()};
  }
  if (auto still = wait_still(window); !still) return {"the screen never stopped moving: " + still.error()};
  if (dark) {
    auto flattened = window.execute(kFlattenDarkTheme);
    if (!flattened) return {"the dark theme could not be flattened: " + flattened.error()};
    if (themed && *flattened == 0) return {"the dark theme draws through no filter"};
    if (!themed && *flattened != 0) return {"a screen before sign-in is drawn dark"};
  }
  auto found = window.execute_async(kAxeRun, nlohmann::json::array({kAxeRulesLeftOut}));
  if (dark) static_cast<void>(window.execute(kRestoreDarkTheme));
  if (!found) return {"axe-core did not answer: " + found.error()};
  std::vector<std::string> failures;
  for (const nlohmann::json& line : found->at("failures")) failures.push_back(line.get<std::string>());
  // The screen was looked at (a check of nothing would pass).
  const int passed = found->value("passed", 0);
  if (passed < least_passes) failures.push_back(fmt::format("axe-core found only {} passing checks", passed));
  return failures;
}

}  // namespace tallowen::test
