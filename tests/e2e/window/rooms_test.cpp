// The study room page through the real window: routed from the shell, in English and French. Screenshots, light
// and dark, go to <build>/artifacts/rooms/.
#include <gtest/gtest.h>

#include "support/real_window.hpp"

namespace tallowen::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class RoomWindow : public RealWindow {
 protected:
  void SetUp() override {
    artifacts_ = "rooms";
    RealWindow::SetUp();
  }

  void go_to(WebDriverSession& window, const std::string& route) {
    ASSERT_TRUE(ok(window.execute(fmt::format("location.hash = '#{}'; return true;", route))));
  }

  // The page reloaded in `language`; the sign-in of this run stays.
  void switch_language(WebDriverSession& window, const std::string& language) {
    ASSERT_TRUE(ok(window.execute(fmt::format("localStorage.setItem('orvane.lang.v1', '{}'); location.reload(); return true;", language))));
    ASSERT_TRUE(ok(window.wait_for(".app-root", 30s)));
  }

  // Screenshots in the light and the dark theme; the page stays light afterwards.
  void shots(WebDriverSession& window, const std::string& step) {
    shot(window, step + "-light");
    ASSERT_TRUE(ok(window.execute("document.documentElement.setAttribute('data-theme', 'dark'); return true;")));
    shot(window, step + "-dark");
    ASSERT_TRUE(ok(window.execute("document.documentElement.setAttribute('data-theme', 'light'); return true;")));
  }
};

TEST_F(RoomWindow, TheStudyRoomPageIsRoutedAndReadsInBothLanguagesAndThemes) {
  auto window = launch();
  ASSERT_TRUE(window);
  ASSERT_NO_FATAL_FAILURE(register_and_verify(*window, "ada.room@example.test"));

  ASSERT_NO_FATAL_FAILURE(go_to(*window, "/study-room"));
  ASSERT_TRUE(ok(window->wait_for(".sr-page", 30s, "Focus with friends")));
  ASSERT_TRUE(ok(window->wait_for(".sr-entry", 30s, "Create a room")));
  ASSERT_NO_FATAL_FAILURE(shots(*window, "entry-en"));
  ASSERT_TRUE(ok(window->click_css(xpath_button("Join with a code"))));
  ASSERT_TRUE(ok(window->wait_for(".sr-entry", 10s, "Preview room")));
  ASSERT_NO_FATAL_FAILURE(shots(*window, "join-en"));

  ASSERT_NO_FATAL_FAILURE(switch_language(*window, "fr"));
  ASSERT_TRUE(ok(window->wait_for(".sr-entry", 30s, "Cr\u00e9er une salle")));
  ASSERT_NO_FATAL_FAILURE(shots(*window, "entry-fr"));
  ASSERT_NO_FATAL_FAILURE(switch_language(*window, "en"));
  ASSERT_TRUE(ok(window->wait_for(".sr-entry", 30s, "Create a room")));
}

}  // namespace
}  // namespace tallowen::test
