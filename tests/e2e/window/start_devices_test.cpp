// The Start Focus dialog's devices in the real window: each row is a toggle that says, to a screen reader too,
// whether the device is invited, and the dialog passes axe-core with a row on and off. Screenshots go to
// <build>/artifacts/start-devices/.
#include <gtest/gtest.h>

#include "axe_check.hpp"
#include "support/real_window.hpp"

namespace tallowen::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class StartDeviceRows : public RealWindow {
 protected:
  void SetUp() override {
    artifacts_ = "start-devices";
    RealWindow::SetUp();
  }
};

TEST_F(StartDeviceRows, EachRowSaysWhetherItsDeviceIsInvited) {
  auto window = launch();
  ASSERT_TRUE(window);
  ASSERT_NO_FATAL_FAILURE(register_and_verify(*window, "rows@example.test"));
  const json list = {{"id", "bl_rows"}, {"name", "Evenings"}, {"count", "1 site blocked"}, {"color", "blue"},
                     {"apps", json::array()}, {"appIds", json::array()}, {"sites", json::array({"rows.example.com"})}};
  ASSERT_TRUE(ok(save_through_page(*window, "db_save_blocklists", {{"value", json::array({list})}})));
  ASSERT_TRUE(ok(window->execute("location.reload(); return true;")));
  ASSERT_TRUE(ok(window->wait_for("[data-home-blocklist='0']", 60s, "Evenings")));
  ASSERT_TRUE(ok(window->click_css("[data-action='start-focus']")));
  const std::string row = "[data-dialog='start-focus'] button[data-device]";
  ASSERT_TRUE(ok(window->wait_for(row, 30s)));

  // The row is a toggle button named by the device, pressed while the device is invited.
  const std::string state =
      "const row = document.querySelector(arguments[0]);"
      "return [row.getAttribute('aria-pressed'), row.textContent.replace(/\\s+/g, ' ').trim()];";
  const json on = window->execute(state, json::array({row})).value_or(json());
  ASSERT_TRUE(on.is_array()) << on.dump();
  EXPECT_EQ(on[0], "true");
  EXPECT_NE(on[1].get<std::string>().find("This device"), std::string::npos) << on.dump();
  EXPECT_EQ(axe_violations(*window, false, true), std::vector<std::string>{});
  shot(*window, "invited");

  ASSERT_TRUE(ok(window->click_css(row)));
  ASSERT_TRUE(ok(window->wait_until(fmt::format("return document.querySelector(\"{}\").getAttribute('aria-pressed') === 'false';",
                                                "[data-dialog='start-focus'] button[data-device]"),
                                    5s)));
  EXPECT_EQ(axe_violations(*window, false, true), std::vector<std::string>{});
  shot(*window, "left-out");
}

}  // namespace
}  // namespace tallowen::test
