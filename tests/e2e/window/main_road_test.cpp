// The main road through the real window, with the blocker service running in a temporary system root that the
// program is pointed at: a blocklist, a session started from the Start Focus dialog, the program and the site
// blocked, a break, added time, the end, and the week's figures. A second run holds the hard lock. Screenshots
// of each step, light and dark, go to <build>/artifacts/web3/.
#include <gtest/gtest.h>

#include <regex>

#include "blocking/hosts.hpp"
#include "e2e/window/blocker_window.hpp"
#include "e2e/window/blocklist_steps.hpp"
#include "support/dummy_process.hpp"

namespace tallowen::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The window's site rule refuses "example-blocked.test" (a reserved top-level name); a name under example.com
// is the blocked site of this road.
constexpr const char* kMainRoadSite = "example-blocked.example.com";

class MainRoad : public BlockerWindow {
 protected:
  void SetUp() override {
    artifacts_ = "web3";
    BlockerWindow::SetUp();
    // The dummy program, listed as an installed application for the wizard's app picker.
    install_dummy_app(home_ / "data", programs_.path(), dummy_, "Road Dummy");
  }

  // Stores one blocklist holding the dummy program and the site through the page's own bridge, as the
  // blocklist wizard would, then reloads so the home screen reads it.
  void seed_blocklist(WebDriverSession& window) {
    const json blocklist = {{"id", "bl_mainroad"},
                            {"name", "Main road"},
                            {"count", "1 app & 1 site blocked"},
                            {"bg", "#dce8f3"},
                            {"fg", "#5a7db8"},
                            {"label", "M"},
                            {"apps", json::array({{{"label", "T"}, {"fg", "#1a1714"}, {"chipBg", "#e6ddcd"}},
                                                  {{"label", "E"}, {"domain", kMainRoadSite}, {"fg", "#7a7164"}, {"chipBg", "#e6ddcd"}}})},
                            {"color", "blue"},
                            {"appIds", json::array({dummy_ + ".exe"})},
                            {"sites", json::array({kMainRoadSite})}};
    ASSERT_TRUE(ok(save_through_page(window, "db_save_blocklists", {{"value", json::array({blocklist})}})));
    ASSERT_TRUE(ok(window.execute("location.reload(); return true;")));
    ASSERT_TRUE(ok(window.wait_for("[data-home-blocklist='0']", 60s)));
    // The row's text as the page holds it (the element text of a clipped line can leave the name out).
    EXPECT_TRUE(ok(window.wait_until(
        "return document.querySelector(\"[data-home-blocklist='0']\").textContent.startsWith('Main road');", 10s)));
  }

  // Opens the Start Focus dialog (unless it is open), sets the minutes, the switches as asked, and starts.
  void start_from_dialog(WebDriverSession& window, const std::string& minutes, bool hard_lock, bool breaks) {
    if (!window.find("[data-dialog='start-focus']").value_or(std::nullopt)) {
      ASSERT_TRUE(ok(window.click_css("[data-action='start-focus']")));
    }
    ASSERT_TRUE(ok(window.wait_for("[data-dialog='start-focus']")));
    ASSERT_TRUE(ok(window.type_css("input[aria-label='Minutes']", minutes)));
    if (!hard_lock) {
      ASSERT_TRUE(ok(window.click_css("[data-dialog='start-focus'] .ov-hardcard button[role='switch']")));
    }
    if (breaks) {
      ASSERT_TRUE(ok(window.click_css("button[role='switch'][aria-label='Allow breaks']")));
      ASSERT_TRUE(ok(window.wait_for("input[aria-label='Break length']")));
    }
    shot(window, "start-focus-dialog");
    dark_shot(window, "start-focus-dialog");
    ASSERT_TRUE(ok(window.click_css("[data-dialog='start-focus'] [data-action='start']")));
    ASSERT_TRUE(ok(window.wait_for("[data-focus-page][data-phase='running']", 30s)));
  }

  // The same view in the dark theme, then back to light.
  void dark_shot(WebDriverSession& window, const std::string& step) {
    ASSERT_TRUE(ok(window.execute("document.documentElement.setAttribute('data-theme', 'dark'); return true;")));
    shot(window, step + "-dark");
    ASSERT_TRUE(ok(window.execute("document.documentElement.setAttribute('data-theme', 'light'); return true;")));
  }

  // The seconds the ring shows as remaining (H:MM:SS).
  int remaining_seconds(WebDriverSession& window) {
    auto element = window.wait_for("[data-testid='remaining']");
    if (!element) return -1;
    auto text = window.text(*element);
    std::smatch parts;
    if (!text || !std::regex_match(*text, parts, std::regex("([0-9]+):([0-9]{2}):([0-9]{2})"))) return -1;
    return std::stoi(parts[1]) * 3600 + std::stoi(parts[2]) * 60 + std::stoi(parts[3]);
  }

  // The planned length of the running session, as the session engine records it (0 when none runs).
  uint32_t running_total_seconds(WebDriverSession& window) {
    const json sessions = invoke_through_page(window, "get_sessions").value_or(json::array());
    for (const json& session : sessions) {
      if (session.value("active", false)) return session.value("total_seconds", 0u);
    }
    return 0;
  }

  // A script that is true once the element's text is no longer the given one.
  static std::string changed_from(const std::string& css, const std::string& text) {
    return fmt::format("const shown = document.querySelector({})?.textContent ?? ''; return shown !== '' && shown !== {};",
                       json(css).dump(), json(text).dump());
  }
  static std::string changed_from(const std::string& css, int seconds) {
    return fmt::format("const shown = document.querySelector({})?.textContent ?? '';"
                       "const [h, m, s] = shown.split(':').map(Number); return shown !== '' && h * 3600 + m * 60 + s !== {};",
                       json(css).dump(), seconds);
  }

  std::string hosts() const { return read_file(sysroot_.hosts_path()); }
  bool site_blocked() const {
    const std::string text = hosts();
    return text.find(tallowen::blocking::BEGIN_MARKER) != std::string::npos &&
           text.find(std::string(" ") + kMainRoadSite + "\n") != std::string::npos &&
           text.find(std::string(" www.") + kMainRoadSite + "\n") != std::string::npos;
  }

  // A copy of /bin/sleep started now under the blocked name: true when it is ended within 2 s.
  bool dummy_dies_within_two_seconds() {
    DummyProcess blocked(programs_.path(), dummy_);
    return before(std::chrono::steady_clock::now() + 2s, [&] { return blocked.ended(); });
  }

  TempDir programs_;
  const std::string dummy_ = DummyProcess::unique_name();
};

TEST_F(MainRoad, ASessionStartedFromTheDialogBlocksPausesGrowsEndsAndIsCounted) {
  auto window = launch();
  ASSERT_TRUE(window);
  ASSERT_NO_FATAL_FAILURE(register_and_verify(*window, "road@example.test"));
  ASSERT_TRUE(ok(window->wait_for("[data-action='start-focus']", 30s, "Add a blocklist and start focus")));
  ASSERT_TRUE(ok(window->wait_for("[data-testid='stats-sessions']", 10s, "0")));
  shot(*window, "home-first-run");
  dark_shot(*window, "home-first-run");

  // With no blocklist the button opens the wizard; the list it makes is selected in the Start Focus dialog.
  ASSERT_TRUE(ok(window->click_css("[data-action='start-focus']")));
  ASSERT_NO_FATAL_FAILURE(create_blocklist_through_wizard(*window, "Main road", "Road Dummy", kMainRoadSite, [&](const std::string& step) {
    shot(*window, step);
    dark_shot(*window, step);
  }));
  // Element texts leave out clipped lines: the row is read from the page.
  ASSERT_TRUE(ok(window->wait_until(
      "const row = document.querySelector(\"[data-dialog='start-focus'] [data-blocklist='0']\");"
      "return !!row && row.textContent.startsWith('Main road') && row.textContent.includes('\u2713');",
      30s)));
  const json stored = stored_blocklists(*window);
  ASSERT_EQ(stored.size(), 1u) << stored.dump();
  EXPECT_EQ(stored[0].at("appIds"), json::array({dummy_ + ".exe"}));
  EXPECT_EQ(stored[0].at("sites"), json::array({kMainRoadSite}));

  ASSERT_NO_FATAL_FAILURE(start_from_dialog(*window, "02", false, true));
  EXPECT_TRUE(dummy_dies_within_two_seconds()) << "the blocked program still runs";
  EXPECT_TRUE(eventually([&] { return site_blocked(); })) << hosts();

  // The ring counts down.
  const int first = remaining_seconds(*window);
  EXPECT_GT(first, 100);
  EXPECT_LE(first, 120);
  EXPECT_TRUE(ok(window->wait_until(changed_from("[data-testid='remaining']", first), 5s)));
  EXPECT_LT(remaining_seconds(*window), first);
  shot(*window, "active-running");
  dark_shot(*window, "active-running");

  // A break lifts the block until focus resumes.
  ASSERT_TRUE(ok(window->click_css(xpath_button("Take a break"))));
  ASSERT_TRUE(ok(window->wait_for("[data-focus-page][data-phase='break']")));
  EXPECT_TRUE(eventually([&] { return !site_blocked(); })) << hosts();
  shot(*window, "active-break");
  dark_shot(*window, "active-break");
  ASSERT_TRUE(ok(window->click_css(xpath_button("Resume focus"))));
  ASSERT_TRUE(ok(window->wait_for("[data-focus-page][data-phase='running']")));
  EXPECT_TRUE(eventually([&] { return site_blocked(); })) << hosts();

  // Five more minutes: the session record grows by exactly 300 s, the ring and the end move, and the ring keeps
  // the added time once the page's grace is over (a disagreeing engine would have set it back below where it
  // stood before).
  const uint32_t total_before = running_total_seconds(*window);
  ASSERT_GT(total_before, 0u);
  const int before_adding = remaining_seconds(*window);
  auto ends = window->wait_for("[data-testid='ends-at']");
  ASSERT_TRUE(ends);
  const std::string ends_before = window->text(*ends).value_or("");
  ASSERT_TRUE(ok(window->click_css(xpath_button("Add time"))));
  ASSERT_TRUE(ok(window->click_css("//button[@role='menuitem'][normalize-space()='+ 5 min']")));
  ASSERT_TRUE(ok(window->wait_until(changed_from("[data-testid='ends-at']", ends_before), 5s)));
  uint32_t total_after = total_before;
  const auto recorded_by = std::chrono::steady_clock::now() + 30s;
  while (total_after == total_before && std::chrono::steady_clock::now() < recorded_by) {
    std::this_thread::sleep_for(100ms);
    total_after = running_total_seconds(*window);
  }
  EXPECT_EQ(total_after, total_before + 300);
  EXPECT_GT(remaining_seconds(*window), before_adding);
  std::this_thread::sleep_for(4500ms);  // past the page's 3.5 s grace
  EXPECT_GT(remaining_seconds(*window), before_adding);
  shot(*window, "active-time-added");

  ASSERT_TRUE(ok(window->click_css(xpath_button("End session"))));
  ASSERT_TRUE(ok(window->click_css("[data-action='confirm-end']")));
  ASSERT_TRUE(ok(window->wait_for("[data-action='start-focus']", 30s, "Start Focus")));
  EXPECT_TRUE(ok(window->wait_for("[data-testid='stats-sessions']", 30s, "1")));
  EXPECT_TRUE(eventually([&] { return !site_blocked(); })) << hosts();
  shot(*window, "home-counted");
  dark_shot(*window, "home-counted");
}

TEST_F(MainRoad, AHardLockedSessionCannotBeEndedFromThePageNorShortenedAtTheService) {
  auto window = launch();
  ASSERT_TRUE(window);
  ASSERT_NO_FATAL_FAILURE(register_and_verify(*window, "locked@example.test"));
  ASSERT_TRUE(ok(window->wait_for("[data-action='start-focus']", 30s, "Add a blocklist and start focus")));
  // This run is in French: the same road, its texts checked in the other language.
  ASSERT_TRUE(ok(window->execute("localStorage.setItem('orvane.lang.v1', 'fr'); return true;")));
  ASSERT_NO_FATAL_FAILURE(seed_blocklist(*window));
  ASSERT_TRUE(ok(window->wait_for("[data-action='start-focus']", 30s, "Lancer une session")));
  shot(*window, "home-french");
  ASSERT_NO_FATAL_FAILURE(start_from_dialog(*window, "01", true, false));
  EXPECT_TRUE(eventually([&] { return site_blocked(); })) << hosts();
  shot(*window, "active-running-french");

  // No way out on the page: no end button, and Escape shows the notice.
  EXPECT_FALSE(window->find(xpath_button("Terminer la session")).value_or(std::nullopt));
  ASSERT_TRUE(ok(window->wait_for("[data-focus-page]")));
  ASSERT_TRUE(ok(window->execute(
      "document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })); return true;")));
  ASSERT_TRUE(ok(window->wait_for("[role='alertdialog']", 5s, "Le verrouillage strict est activé")));
  shot(*window, "hard-lock-notice");
  dark_shot(*window, "hard-lock-notice");

  // An order that would end the session's block now is merged with the hard lock, which stays.
  auto page = window->execute("return Number(document.querySelector('[data-focus-page]').dataset.focusPage);");
  ASSERT_TRUE(page);
  const uint64_t session_id = page->get<uint64_t>();
  const auto now_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const auto reply = send_request(
      sysroot_, tallowen::records::request::SetApps{{tallowen::records::AppEnforceEntry{{}, {}, 0, now_ms + 1, session_id, false}}});
  ASSERT_TRUE(reply) << reply.error();
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(site_blocked()) << hosts();
  EXPECT_TRUE(dummy_dies_within_two_seconds()) << "the shortened order ended the hard lock";

  // The session completes by itself; its page says so until "Back to home".
  ASSERT_TRUE(ok(window->wait_for("[data-focus-page][data-phase='completed']", 90s)));
  EXPECT_TRUE(ok(window->wait_for("[data-testid='completed-total']", 5s, "1\u00a0min")));
  shot(*window, "active-completed");
  dark_shot(*window, "active-completed");

  // The share card, saved: one PNG of the card's size (302 × 330 drawn at three times), in the Pictures folder.
  ASSERT_TRUE(ok(window->click_css(xpath_button("Partager ma session"))));
  ASSERT_TRUE(ok(window->wait_for("[role='dialog'] canvas", 10s)));
  shot(*window, "share-card");
  dark_shot(*window, "share-card");
  ASSERT_TRUE(ok(window->click_css(xpath_button("Enregistrer l’image"))));
  auto told = window->wait_for("[role='status']", 10s, "Enregistrée sous");
  EXPECT_TRUE(told) << told.error();
  std::vector<std::filesystem::path> saved;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home_ / "home")) {
    if (entry.path().extension() == ".png") saved.push_back(entry.path());
  }
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].parent_path(), home_ / "home" / "Pictures");
  // The message names the file it wrote.
  EXPECT_EQ(window->execute("return document.querySelector(\"[role='dialog'] [role='status']\")?.textContent;").value_or(json()),
            "Enregistrée sous " + saved[0].string());
  const std::string png = read_file(saved[0]);
  ASSERT_GE(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  const auto big_endian = [&](std::size_t at) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(png[at])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(png[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(png[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(png[at + 3]));
  };
  EXPECT_EQ(big_endian(16), 906u);
  EXPECT_EQ(big_endian(20), 990u);
  ASSERT_TRUE(ok(window->click_css("button[aria-label='Fermer']")));
  ASSERT_TRUE(ok(window->click_css(xpath_button("Retour à l’accueil"))));
  ASSERT_TRUE(ok(window->wait_for("[data-action='start-focus']", 30s, "Lancer une session")));
  EXPECT_TRUE(ok(window->wait_for("[data-testid='stats-sessions']", 30s, "1")));
}

}  // namespace
}  // namespace tallowen::test
