// Desktop notifications through the session's notification server: what the server receives, and the error
// (never a crash or a hang) when no server answers.
#include "gui/shell/shell_fixture.hpp"
#include "support/fake_notification_server.hpp"

namespace tallowen::test {
namespace {

// Sends notifications through the shell and checks the returned result and, where a fake server
// listens on the private session bus, what that server received. The second test starts no server
// and expects an error.
class NotificationsTest : public ShellFixture {};

TEST_F(NotificationsTest, TheServerReceivesTheTitleAndTheEscapedBody) {
  if (!DesktopSession::bus_program_installed()) GTEST_SKIP() << "dbus-daemon is not installed";
  // Checked apart from the missing program above: without dbus-daemon the test is skipped, but an
  // installed one that fails to start is a failure.
  ASSERT_TRUE(session_.has_session_bus()) << "the private session bus did not start: " << session_.bus_error();
  FakeNotificationServer server;
  ASSERT_TRUE(server.start(session_.bus()->address()));
  TestAssets assets({{"/index.html", bridge_page()}});
  build_shell(assets.table());
  ASSERT_FALSE(HasFatalFailure());

  const auto shown = shell_->show_notification("Focus started", "Deep work <until> 10:00 & more");
  ASSERT_TRUE(shown) << shown.error();
  const auto received = server.shown();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].app_name, "tallowen");
  EXPECT_EQ(received[0].summary, "Focus started");
  // Notification bodies may carry markup, so "<until>" must arrive as "&lt;until&gt;" to be
  // displayed as text.
  EXPECT_EQ(received[0].body, "Deep work &lt;until&gt; 10:00 &amp; more");
}

TEST_F(NotificationsTest, WithoutANotificationServerShowingFails) {
  TestAssets assets({{"/index.html", bridge_page()}});
  build_shell(assets.table());
  ASSERT_FALSE(HasFatalFailure());
  const auto shown = shell_->show_notification("Focus started", "body");
  ASSERT_FALSE(shown);
  // Only the prefix is compared, as the rest of the message depends on the cause.
  EXPECT_TRUE(shown.error().starts_with("show notification: ")) << shown.error();
}

}  // namespace
}  // namespace tallowen::test
