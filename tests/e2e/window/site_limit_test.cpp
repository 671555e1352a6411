// A list of sites past what the blocker service takes, through the real window with the service in a temporary
// system root: the pasted list becomes one site each, the wizard says the list passes what one session can
// block, and a session asking for it is refused whole with a notice that nothing of it is blocked and why; the
// hosts file holds none of its sites. Screenshots go to <build>/artifacts/limit/.
#include <gtest/gtest.h>

#include <string>

#include "e2e/window/blocker_window.hpp"
#include "e2e/window/blocklist_steps.hpp"

namespace tallowen::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// One order may name at most 4,096 sites, whoever sends it; one more is refused whole.
constexpr int kSites = 4'097;

class SiteLimitWindow : public BlockerWindow {
 protected:
  void SetUp() override {
    artifacts_ = "limit";
    BlockerWindow::SetUp();
  }

  static std::string site(int i) { return fmt::format("limit{}.example.com", i); }
};

// Pastes `text` into the field `css` as the desktop's clipboard does: one paste event carrying the text, line
// breaks included.
constexpr const char* kPaste =
    "const field = document.querySelector(arguments[0]); const data = new DataTransfer();"
    "data.setData('text/plain', arguments[1]); field.focus();"
    "field.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));"
    "return true;";

TEST_F(SiteLimitWindow, AListOverTheLimitIsSaidSoInTheWizardAndItsRefusalSaysNothingIsBlocked) {
  auto window = launch();
  ASSERT_TRUE(window);
  ASSERT_NO_FATAL_FAILURE(register_and_verify(*window, "lima@example.test"));

  std::string pasted;
  for (int i = 0; i < kSites; ++i) pasted += site(i) + (i % 3 == 0 ? "\n" : i % 3 == 1 ? ", " : "; ");

  ASSERT_TRUE(ok(window->wait_for("[data-screen='home'] [data-action='add-blocklist']", 30s)));
  ASSERT_TRUE(ok(window->click_css("[data-screen='home'] [data-action='add-blocklist']")));
  ASSERT_TRUE(ok(window->wait_for("[role='dialog'][aria-label='New blocklist']", 30s)));
  ASSERT_TRUE(ok(window->type_css("input[aria-label='Blocklist name']", "Everything")));
  ASSERT_TRUE(ok(window->click_css(in_wizard("//button[normalize-space()='Continue']"))));
  ASSERT_TRUE(ok(window->click_css(in_wizard("//button[normalize-space()='Continue']"))));
  ASSERT_TRUE(ok(window->wait_for("input[aria-label='Website to block']", 10s)));
  ASSERT_TRUE(ok(window->execute(kPaste, json::array({"input[aria-label='Website to block']", pasted}))));
  ASSERT_TRUE(ok(window->wait_for("[data-site-notice='added']", 20s, "4,097 sites added.")));
  EXPECT_EQ(window->execute("return document.querySelectorAll('[data-site]').length;").value_or(json()), kSites);
  auto limit = window->wait_for("[data-site-limit]", 10s,
                                "This list has 4,097 sites, more than the 2,048 one session can block: a session with it "
                                "would block nothing, not even its apps. Split it into lists of 2,048 sites or fewer, and "
                                "block them at different times.");
  ASSERT_TRUE(limit) << limit.error();
  shot(*window, "wizard-over-limit");
  ASSERT_TRUE(ok(window->click_css(in_wizard("//button[normalize-space()='Create blocklist']"))));
  ASSERT_TRUE(ok(window->wait_until("return !document.querySelector(\"[role='dialog'][aria-label='New blocklist']\");", 10s)));

  // The new list is offered for a focus at once: started as it is, the session asks for every site of it.
  ASSERT_TRUE(ok(window->wait_for("[data-dialog='start-focus']", 30s, "4097 sites blocked")));
  ASSERT_TRUE(ok(window->click_css("[data-dialog='start-focus'] [data-action='start']")));
  ASSERT_TRUE(ok(window->wait_for("[data-focus-page]", 30s)));
  ASSERT_TRUE(ok(window->wait_for(".notification-badge", 60s)));
  ASSERT_TRUE(ok(window->click_css("button[aria-controls='notification-panel']")));
  auto notice = window->wait_for("#notification-panel", 10s, "Nothing is blocked: too many sites");
  ASSERT_TRUE(notice) << notice.error();
  auto body = window->wait_for("#notification-panel", 10s,
                               "Your sessions ask to block 4,097 sites, more than the 4,096 one session can block, so the "
                               "blocker service refused them whole: none of their programs or sites is blocked.");
  ASSERT_TRUE(body) << body.error();
  shot(*window, "refused-notice");
  const std::string hosts = read_file(sysroot_.hosts_path());
  EXPECT_EQ(hosts.find("example.com"), std::string::npos) << hosts;
}

}  // namespace
}  // namespace tallowen::test
