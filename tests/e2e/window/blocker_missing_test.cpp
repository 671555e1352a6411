// The focus page of a session with sites while no blocker service runs (and the hosts file may not be written,
// as for a user who is not root): its warning says the sites will not be blocked and gives the commands that
// start the service, in English and in French. Screenshots go to <build>/artifacts/pkg2/.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <thread>

#include "support/real_window.hpp"

namespace tallowen::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class BlockerMissingWindow : public RealWindow {
 protected:
  void SetUp() override {
    artifacts_ = "pkg2";
    // A system root with no service in it, whose hosts file is a folder: nothing can block a site.
    std::filesystem::create_directories(root_.path() / "etc" / "hosts");
    program_env_["TALLOWEN_SYSROOT"] = root_.path().string();
    RealWindow::SetUp();
  }

  // Restarts the page in `language`, keeping this run's sign-in and the session.
  void reload_in(WebDriverSession& window, const std::string& language) {
    ASSERT_TRUE(ok(window.execute("localStorage.setItem('orvane.lang.v1', arguments[0]); location.reload(); return true;",
                                  json::array({language}))));
    std::this_thread::sleep_for(200ms);  // the old document may still answer for a moment
    ASSERT_TRUE(ok(window.wait_for("[data-testid='home-greeting'], [data-focus-page]", 60s)));
  }

  TempDir root_;
};

TEST_F(BlockerMissingWindow, TheFocusPageGivesTheCommandsThatStartTheBlockerService) {
  auto window = launch();
  ASSERT_TRUE(window);
  ASSERT_NO_FATAL_FAILURE(register_and_verify(*window, "missing@example.test"));
  const json input = {{"name", "Deep work"},
                      {"total_seconds", 3600},
                      {"executables", json::array()},
                      {"sites", json::array({"distraction.example.com", "videos.example.com"})},
                      {"hard_lock", false}};
  ASSERT_TRUE(ok(save_through_page(*window, "start_session", {{"input", input}})));
  const struct {
    std::string language;
    std::string lead;
    std::string start;
  } table[] = {
      {"en", "2 sites won’t be blocked: the blocker service is not running.", "Start it with"},
      {"fr", "2 sites ne seront pas bloqués\u00a0: le service de blocage ne tourne pas.", "Démarre-le avec"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.language);
    ASSERT_NO_FATAL_FAILURE(reload_in(*window, row.language));
    auto warning = window->wait_for("[data-focus-page] [role='status']", 60s, row.lead);
    ASSERT_TRUE(warning) << warning.error();
    const std::string text = window->text(*warning).value_or("");
    EXPECT_THAT(text, ::testing::HasSubstr(row.start));
    EXPECT_THAT(text, ::testing::HasSubstr("sudo systemctl start tallowen-blocker"));
    EXPECT_THAT(text, ::testing::HasSubstr("sudo setsid -f tallowen-blocker-service"));
    shot(*window, "focus-warning-" + row.language);
  }
}

}  // namespace
}  // namespace tallowen::test
