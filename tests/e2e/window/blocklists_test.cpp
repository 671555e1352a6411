// The new-blocklist wizard through the real window: a program listed by a desktop entry shows in the app
// picker, the site rule refuses and accepts typed websites, and the created list lands in the local store.
// Screenshots of each step go to <build>/artifacts/web3/.
#include <gtest/gtest.h>

#include <unistd.h>

#include "blocklist_steps.hpp"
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

}  // namespace
}  // namespace tallowen::test
