// The window while another program holds the store's database file (a database browser's BEGIN EXCLUSIVE) for
// 30 s: key presses keep being drawn at once, Home and Schedules say they could not read this computer's data
// and offer Try again, nothing is saved or sent to the account service meanwhile, and once the other program
// lets go, Try again reads everything. Prints the figures measured. Screenshots go to <build>/artifacts/held_store/.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "support/held_database.hpp"
#include "support/real_window.hpp"

namespace tallowen::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kHeldFor = 30s;


double ms(Clock::duration span) { return std::chrono::duration<double, std::milli>(span).count(); }

class HeldStoreWindow : public RealWindow {
 protected:
  void SetUp() override {
    artifacts_ = "held_store";
    RealWindow::SetUp();
  }

  // Notes, for every key press the page receives, when the frame after it was drawn.
  static void watch_key_paints(WebDriverSession& window) {
    ASSERT_TRUE(ok(window.execute(
        "window.__keyPaints = 0;"
        "window.addEventListener('keydown', () => requestAnimationFrame(() => requestAnimationFrame(() => {"
        "  window.__keyPaints += 1; })), true);"
        "return true;")));
  }

  // Presses Tab and answers how long it took, as the user sees it, until the page drew the frame after it.
  static Clock::duration key_press_drawn(WebDriverSession& window) {
    const json before = window.execute("return window.__keyPaints;").value_or(json(0));
    const auto pressed = Clock::now();
    EXPECT_TRUE(ok(window.press_keys({"\uE004"})));
    EXPECT_TRUE(ok(window.execute_async(
        "const done = arguments[arguments.length - 1]; const seen = arguments[0];"
        "const check = () => (window.__keyPaints > seen ? done(true) : requestAnimationFrame(check)); check();",
        json::array({before}))));
    return Clock::now() - pressed;
  }
};

TEST_F(HeldStoreWindow, ADatabaseHeldByAnotherProgramLeavesTheWindowAnsweringAndTryAgainReadsItAfterward) {
  auto window = launch();
  ASSERT_TRUE(window);
  ASSERT_NO_FATAL_FAILURE(register_and_verify(*window, "held-store@example.test"));
  const json blocklist = {{"id", "bl_held"}, {"name", "Deep work"}, {"count", "1 site blocked"}, {"bg", "#ddefdc"},
                          {"appIds", json::array()}, {"sites", json::array({"news.example"})}};
  const json week = json::array({{{"id", "e_held"}, {"title", "Reading"}, {"bl", "bl_held"}, {"hard", false},
                                  {"day", 1}, {"start", 600}, {"end", 660}}});
  ASSERT_TRUE(ok(save_through_page(*window, "db_save_blocklists", {{"value", json::array({blocklist})}})));
  ASSERT_TRUE(ok(save_through_page(*window, "db_save_schedules", {{"schedules", week}, {"active", true}})));
  ASSERT_TRUE(ok(window->execute("localStorage.setItem('orvane.tuto.schedules.v1', '1');"
                                 "location.hash = '#/schedules'; location.reload(); return true;")));
  ASSERT_TRUE(ok(window->wait_for("[data-screen='schedules'][data-loaded] [data-event-id='e_held']", 60s)));
  ASSERT_TRUE(ok(window->execute("location.hash = '#/'; return true;")));
  ASSERT_TRUE(ok(window->wait_for("[data-home-blocklist]", 30s, "Deep work")));
  ASSERT_NO_FATAL_FAILURE(watch_key_paints(*window));
  const auto unheld = key_press_drawn(*window);
  const std::vector<std::string> stored_before = {
      invoke_through_page(*window, "db_load").value_or(json()).dump(),
      invoke_through_page(*window, "db_load_schedules").value_or(json()).dump()};
  service_->clear_requests();

  // The other program takes the file; the user opens Schedules, then Home, and keeps pressing keys.
  std::optional<HeldDatabase> other;
  other.emplace(database());
  const auto held_at = Clock::now();
  ASSERT_TRUE(ok(window->execute("location.hash = '#/schedules'; return true;")));
  auto shown_at = held_at;
  std::optional<Clock::duration> schedules_failed;
  std::optional<Clock::duration> home_failed;
  std::vector<Clock::duration> drawn;
  while (Clock::now() - held_at < kHeldFor) {
    drawn.push_back(key_press_drawn(*window));
    if (!schedules_failed && window->find("[data-screen='schedules'] [data-load-failed]").value_or(std::nullopt)) {
      schedules_failed = Clock::now() - shown_at;
      shot(*window, "schedules-held");
      ASSERT_TRUE(ok(window->execute("location.hash = '#/'; return true;")));
      shown_at = Clock::now();
    } else if (schedules_failed && !home_failed &&
               window->find("[data-screen='home'] [data-load-failed]").value_or(std::nullopt)) {
      home_failed = Clock::now() - shown_at;
      shot(*window, "home-held");
      // Try again while the file is still held: the panel comes back, the window keeps answering.
      ASSERT_TRUE(ok(window->click_css("[data-screen='home'] [data-action='retry-load']")));
    }
    std::this_thread::sleep_for(200ms);
  }
  // The read Try again asked for has answered (with the failure again) while the file was still held.
  const bool retry_answered =
      window->find("[data-screen='home'] [data-load-failed] [data-action='retry-load']:not([aria-busy])")
          .value_or(std::nullopt)
          .has_value();
  other->let_go();
  other.reset();

  std::vector<Clock::duration> sorted = drawn;
  std::sort(sorted.begin(), sorted.end());
  const auto median = sorted.empty() ? Clock::duration() : sorted[sorted.size() / 2];
  const auto slowest = sorted.empty() ? Clock::duration() : sorted.back();
  std::printf("[ figures  ] key press to drawn frame: %.0f ms with the file free; with it held %.0f s: %zu presses, "
              "median %.0f ms, slowest %.0f ms\n",
              ms(unheld), std::chrono::duration<double>(kHeldFor).count(), drawn.size(), ms(median), ms(slowest));
  std::printf("[ figures  ] failure panel after the screen was opened: Schedules %.0f ms, Home %.0f ms\n",
              schedules_failed ? ms(*schedules_failed) : -1.0, home_failed ? ms(*home_failed) : -1.0);
  ASSERT_TRUE(schedules_failed) << "Schedules never said it could not read the week";
  ASSERT_TRUE(home_failed) << "Home never said it could not read the lists";
  EXPECT_LT(*schedules_failed, 8s);
  EXPECT_LT(*home_failed, 8s);
  EXPECT_TRUE(retry_answered) << "Try again while the file was held did not answer before it was let go";
  EXPECT_GE(drawn.size(), 20u);
  // Generous: a window that waits for the file stays frozen for seconds at a time.
  EXPECT_LT(slowest, 2s);

  // The other program let go: Try again reads the lists, and Schedules reads the week.
  ASSERT_TRUE(ok(window->click_css("[data-screen='home'] [data-action='retry-load']")));
  ASSERT_TRUE(ok(window->wait_for("[data-home-blocklist]", 30s, "Deep work")));
  shot(*window, "home-read-again");
  ASSERT_TRUE(ok(window->execute("location.hash = '#/schedules'; return true;")));
  ASSERT_TRUE(ok(window->wait_for("[data-screen='schedules'][data-loaded] [data-event-id='e_held']", 30s)));
  EXPECT_FALSE(window->find("[data-load-failed]").value_or(std::nullopt));
  shot(*window, "schedules-read-again");

  // Nothing was saved over the stored data nor sent to the account service meanwhile.
  EXPECT_EQ(invoke_through_page(*window, "db_load").value_or(json()).dump(), stored_before[0]);
  EXPECT_EQ(invoke_through_page(*window, "db_load_schedules").value_or(json()).dump(), stored_before[1]);
  for (const auto& request : service_->requests()) {
    EXPECT_FALSE(request.method == "POST" && request.target.starts_with("/sync/push")) << "pushed: " << request.target;
  }
}

}  // namespace
}  // namespace tallowen::test
