// The new-blocklist wizard through the real window: a program listed by a desktop entry shows in the app
// picker, the site rule refuses and accepts typed websites, and the created list lands in the local store. Lists
// a damaged store cannot give are said so on Home and read again on request. Screenshots of each step go to
// <build>/artifacts/web3/.
#include <gtest/gtest.h>

#include <unistd.h>

#include "blocklist_steps.hpp"
#include "damaged_page.hpp"
#include "support/real_window.hpp"

namespace tallowen::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class BlocklistWindow : public RealWindow {
 protected:
  void SetUp() override {
    artifacts_ = "web3";
    RealWindow::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    program_name_ = fmt::format("tallowen-dummy-{}", ::getpid());
    install_dummy_app(home_ / "data", home_ / "bin", program_name_, "Dummy Focus Breaker");
  }

  // Opens the wizard from the home screen's "Add blocklist" link.
  void open_wizard(WebDriverSession& window) {
    ASSERT_TRUE(ok(window.wait_for("[data-screen='home'] [data-action='add-blocklist']", 30s)));
    ASSERT_TRUE(ok(window.click_css("[data-screen='home'] [data-action='add-blocklist']")));
  }

  std::string program_name_;
};

TEST_F(BlocklistWindow, AListedProgramAndATypedSiteMakeAStoredBlocklist) {
  auto window = launch();
  ASSERT_TRUE(window);
  ASSERT_NO_FATAL_FAILURE(register_and_verify(*window, "bella@example.test"));
  ASSERT_NO_FATAL_FAILURE(open_wizard(*window));
  ASSERT_NO_FATAL_FAILURE(create_blocklist_through_wizard(*window, "Deep Work", "Dummy Focus Breaker",
                                                          "example-blocked.example.com",
                                                          [&](const std::string& step) { shot(*window, step); }));
  shot(*window, "after-create");

  json stored;
  for (int attempt = 0; attempt < 50 && stored.empty(); ++attempt) {
    stored = stored_blocklists(*window);
    if (stored.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(stored.size(), 1u) << stored.dump();
  EXPECT_EQ(stored[0].value("name", ""), "Deep Work");
  EXPECT_EQ(stored[0].value("appIds", json::array()), json::array({program_name_ + ".exe"}));
  EXPECT_EQ(stored[0].value("sites", json::array()), json::array({"example-blocked.example.com"}));
  EXPECT_EQ(stored[0].value("count", ""), "1 app & 1 site blocked");
}

TEST_F(BlocklistWindow, TheSiteRuleRefusesARegistryInTheWindowAndTheWizardReadsInFrenchAndDark) {
  auto window = launch();
  ASSERT_TRUE(window);
  ASSERT_NO_FATAL_FAILURE(register_and_verify(*window, "chloe@example.test"));
  // A reload keeps this run's sign-in and starts the page in the stored language and theme.
  ASSERT_TRUE(ok(window->execute(
      "localStorage.setItem('orvane.theme.v1', 'dark'); localStorage.setItem('orvane.lang.v1', 'fr');"
      "location.reload(); return true;")));
  ASSERT_NO_FATAL_FAILURE(open_wizard(*window));
  ASSERT_TRUE(ok(window->wait_for("[role='dialog'][aria-label='Nouvelle liste de blocage']", 30s)));
  ASSERT_TRUE(ok(window->type_css("input[aria-label='Nom de la liste']", "Révisions")));
  shot(*window, "wizard-name-fr-dark");
  ASSERT_TRUE(ok(window->click_css("//button[normalize-space()='Continuer']")));
  ASSERT_TRUE(ok(window->wait_for("button[title='Dummy Focus Breaker']", 60s)));
  shot(*window, "wizard-apps-fr-dark");
  ASSERT_TRUE(ok(window->click_css("//button[normalize-space()='Continuer']")));
  ASSERT_TRUE(ok(window->type_css("input[aria-label='Site web à bloquer']", "example-blocked.test")));
  ASSERT_TRUE(ok(window->click_css("//button[normalize-space()='Ajouter']")));
  auto refused = window->wait_for("[role='alert']", 10s, "C\u2019est un registre");
  ASSERT_TRUE(refused) << refused.error();
  shot(*window, "wizard-websites-refused-fr-dark");
  ASSERT_TRUE(ok(window->click_css("//button[@aria-pressed and starts-with(normalize-space(), 'Sport')]")));
  ASSERT_TRUE(ok(window->wait_for("[data-site='espn.com']", 10s)));
  shot(*window, "wizard-websites-fr-dark");
}

// A store whose page holding the blocklists is damaged (the rest of it readable): Home says its lists could not
// be read and offers nothing to build on them; once the page is whole again, Try again shows them, and nothing
// was saved over them meanwhile.
TEST_F(BlocklistWindow, ListsTheDamagedStoreCannotGiveAreSaidSoOnHomeAndReadAgainOnceRepaired) {
  auto window = launch();
  ASSERT_TRUE(window);
  ASSERT_NO_FATAL_FAILURE(register_and_verify(*window, "home-damaged@example.test"));
  // A blocklist long enough that its stored value runs over several pages, one of them marked.
  const json blocklist = {{"id", "bl_home"}, {"name", "Deep work"}, {"count", "1 app blocked"}, {"bg", "#ddefdc"},
                          {"appIds", json::array({program_name_ + ".exe"})}, {"sites", json::array()},
                          {"notes", text_over_marked_page()}};
  ASSERT_TRUE(ok(save_through_page(*window, "db_save_blocklists", {{"value", json::array({blocklist})}})));

  for (const bool french : {false, true}) {
    // The page starts again in the language on another screen (its old document gone), then the page is damaged
    // and Home opens.
    ASSERT_TRUE(ok(window->execute("window.__oldDocument = true; localStorage.setItem('orvane.lang.v1', arguments[0]);"
                                   "location.hash = '#/devices'; location.reload(); return true;",
                                   json::array({french ? "fr" : "en"}))));
    ASSERT_TRUE(ok(window->wait_until("return !window.__oldDocument && !!document.querySelector(\"[data-screen='devices']\");", 60s)));
    const std::string link = relink_marked_page(database(), kBrokenLink);
    ASSERT_EQ(link.size(), 4u);
    ASSERT_TRUE(ok(window->execute("location.hash = '#/'; return true;")));
    const std::string said = french ? "Impossible de lire tes listes de blocage et tes sessions sur cet ordinateur."
                                    : "Your blocklists and sessions couldn\u2019t be read from this computer.";
    ASSERT_TRUE(ok(window->wait_for("[data-screen='home'] [data-load-failed]", 30s, said)));
    EXPECT_EQ(window->execute("return [document.querySelector(\"[data-action='start-focus']\").disabled,"
                              "        !!document.querySelector(\"[data-action='add-blocklist'], [data-action='add-session'], [data-home-blocklist]\")];")
                  .value_or(json()),
              json::array({true, false}))
        << "Home offers to start or to add over lists it could not read";
    const std::string step = french ? "home-damaged-fr" : "home-damaged";
    shot(*window, step);
    ASSERT_TRUE(ok(window->execute("document.documentElement.setAttribute('data-theme', 'dark'); return true;")));
    shot(*window, step + "-dark");
    ASSERT_TRUE(ok(window->execute("document.documentElement.setAttribute('data-theme', 'light'); return true;")));

    ASSERT_EQ(relink_marked_page(database(), link), kBrokenLink);
    ASSERT_TRUE(ok(window->click_css("[data-screen='home'] [data-action='retry-load']")));
    ASSERT_TRUE(ok(window->wait_for("[data-home-blocklist='0']", 30s, "Deep work")));
    EXPECT_EQ(window->execute("return document.activeElement.textContent;").value_or(json()),
              french ? "Mes listes de blocage" : "My Blocklists")
        << "the keyboard is not on the lists that replaced Try again";
    EXPECT_EQ(window->execute("return !!document.querySelector(\"[data-action='start-focus']:not(:disabled)\");").value_or(json()), true);
  }
  const json stored = invoke_through_page(*window, "db_load").value_or(json::object());
  EXPECT_EQ(stored.value("blocklists", json::array()), json::array({blocklist}));
}

}  // namespace
}  // namespace tallowen::test
