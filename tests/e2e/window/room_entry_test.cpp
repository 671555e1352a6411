// The study room's entry form after leaving, in two real windows of two accounts on one local account service:
// A creates a room; B previews it by its code, accepts its terms, joins and leaves; B's form then starts afresh,
// with no Join for the room that was left. Screenshots go to <build>/artifacts/room-entry/.
#include <gtest/gtest.h>

#include "support/real_window.hpp"

namespace tallowen::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class RoomEntryAfterLeaving : public RealWindow {
 protected:
  void SetUp() override {
    artifacts_ = "room-entry";
    RealWindow::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    make_user_folders(member_home_.path());
    auto driver = start_driver(member_home_.path());
    ASSERT_TRUE(driver) << driver.error();
    member_driver_ = std::move(*driver);
  }

  static void open_rooms(WebDriverSession& window) {
    ASSERT_TRUE(ok(window.execute("location.hash = '#/study-room'; return true;")));
    ASSERT_TRUE(ok(window.wait_for(".sr-entry", 30s, "Create a room")));
  }

  TempDir member_home_;
  WindowDriver member_driver_;
};

TEST_F(RoomEntryAfterLeaving, TheFormOffersNoJoinForTheRoomThatWasLeft) {
  auto host = launch();
  ASSERT_TRUE(host);
  ASSERT_NO_FATAL_FAILURE(register_and_verify(*host, "host.entry@example.test", "Ada"));
  ASSERT_NO_FATAL_FAILURE(open_rooms(*host));
  ASSERT_TRUE(ok(host->click_css(xpath_button("Create study room"))));
  auto code_shown = host->wait_for("[data-testid='sr-invite-code']", 30s);
  ASSERT_TRUE(code_shown) << code_shown.error();
  const std::string code = host->text(*code_shown).value_or("");
  ASSERT_EQ(code.size(), 8u) << code;

  auto member = launch_on(member_driver_.port, member_home_.path());
  ASSERT_TRUE(member);
  ASSERT_NO_FATAL_FAILURE(register_and_verify(*member, "member.entry@example.test", "Bo"));
  ASSERT_NO_FATAL_FAILURE(open_rooms(*member));
  ASSERT_TRUE(ok(member->click_css(xpath_button("Join with a code"))));
  ASSERT_TRUE(ok(member->type_css("[data-testid='sr-code']", code)));
  ASSERT_TRUE(ok(member->click_css(xpath_button("Preview room"))));
  ASSERT_TRUE(ok(member->wait_for(".sr-invitation input[type='checkbox']", 30s)));
  ASSERT_TRUE(ok(member->click_css(".sr-invitation input[type='checkbox']")));
  ASSERT_TRUE(ok(member->click_css(xpath_button("Join study room"))));
  ASSERT_TRUE(ok(member->wait_for("[data-testid='sr-invite-code']", 30s, code)));
  shot(*member, "joined");

  ASSERT_TRUE(ok(member->click_css(xpath_button("Leave room"))));
  ASSERT_TRUE(ok(member->wait_for(".sr-entry", 30s)));
  const json form = member
                        ->execute("return [document.querySelector(\"[data-testid='sr-code']\")?.value ?? null,"
                                  " [...document.querySelectorAll('.sr-entry button')].map((b) => b.textContent.trim())];")
                        .value_or(json());
  ASSERT_TRUE(form.is_array()) << form.dump();
  EXPECT_EQ(form[0], "") << "the code of the room that was left is gone";
  EXPECT_EQ(std::ranges::count(form[1], json("Join study room")), 0) << form.dump();
  EXPECT_GE(std::ranges::count(form[1], json("Preview room")), 1) << form.dump();
  EXPECT_EQ(member->find(".sr-invitation").value_or(std::nullopt), std::nullopt);
  shot(*member, "after-leaving");
}

}  // namespace
}  // namespace tallowen::test
