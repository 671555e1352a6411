// Sign-in, language, theme, gate and notification centre through the real window (support/real_window.hpp).
// Screenshots of each step go to <build>/artifacts/web1/ for review.
#include <gtest/gtest.h>

#include "support/real_window.hpp"

namespace tallowen::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST_F(RealWindow, ANewUserRegistersVerifiesSignsOutAndSignsInAgain) {
  auto window = launch();
  ASSERT_TRUE(window);
  ASSERT_NO_FATAL_FAILURE(register_and_verify(*window, "ada@example.test"));
  shot(*window, "signed-in");
  EXPECT_TRUE(ok(window->wait_until(
      "return document.querySelector(\"[data-testid='sidebar-email']\")?.textContent === 'ada@example.test';", 10s)));
  EXPECT_TRUE(window->find("nav a[href='#/devices']").value_or(std::nullopt));

  ASSERT_NO_FATAL_FAILURE(sign_out_from_profile(*window));
  shot(*window, "signed-out");

  ASSERT_NO_FATAL_FAILURE(sign_in(*window, "ada@example.test", "not the password"));
  auto refused = window->wait_for("[role='alert']", 30s, "Incorrect email or password.");
  ASSERT_TRUE(refused) << refused.error();
  shot(*window, "wrong-password");

  auto password = window->wait_for("#sign-in-password");
  ASSERT_TRUE(password);
  ASSERT_TRUE(ok(window->execute("arguments[0].select(); return true;", json::array({{{"element-6066-11e4-a52e-4f735466cecf", *password}}}))));
  ASSERT_TRUE(ok(window->type(*password, kPassword)));
  ASSERT_TRUE(ok(window->click_css(xpath_button("Sign in"))));
  auto back = window->wait_for("button[aria-controls='notification-panel']", 60s);
  ASSERT_TRUE(back) << back.error();
  shot(*window, "signed-in-again");
}

TEST_F(RealWindow, FrenchChosenOnTheSignInScreenShowsAtOnceAndStaysAfterARestart) {
  {
    auto window = launch();
    ASSERT_TRUE(window);
    ASSERT_TRUE(ok(window->click_css(xpath_button("Login"))));
    ASSERT_TRUE(ok(window->wait_for("[data-screen='sign-in']")));
    ASSERT_TRUE(ok(window->click_css(xpath_button("FR"))));
    auto french = window->wait_for("//button[normalize-space()='Se connecter']", 5s);
    ASSERT_TRUE(french) << french.error();
    ASSERT_TRUE(ok(window->wait_for("h1", 5s, "Te revoil\u00e0")));
    shot(*window, "sign-in-french");
  }
  auto window = launch();
  ASSERT_TRUE(window);
  auto greeting = window->wait_for("[data-step='intro'] h1", 30s, "Salut");
  ASSERT_TRUE(greeting) << greeting.error();
  shot(*window, "onboarding-french-after-restart");
  ASSERT_TRUE(ok(window->click_css(xpath_button("Connecte-toi"))));
  ASSERT_TRUE(ok(window->wait_for("//button[normalize-space()='Se connecter']", 10s)));
  shot(*window, "sign-in-french-after-restart");
}

TEST_F(RealWindow, DarkStoredAsTheThemeHoldsFromTheFirstPaintAndDarkensTheSignedInLayout) {
  {
    auto window = launch();
    ASSERT_TRUE(window);
    ASSERT_TRUE(ok(window->execute("localStorage.setItem('orvane.theme.v1', 'dark'); return true;")));
    ASSERT_NO_FATAL_FAILURE(register_and_verify(*window, "dora@example.test"));
    // A reload keeps this run's sign-in: the signed-in layout drawn in the dark theme.
    ASSERT_TRUE(ok(window->execute("location.reload(); return true;")));
    ASSERT_TRUE(ok(window->wait_for("button[aria-controls='notification-panel']", 60s)));
    // The page before the reload was drawn light; the reloaded one draws the signed-in layout inverted.
    EXPECT_TRUE(ok(window->wait_until(
        "const root = document.querySelector('.app-root');"
        "return !!root && getComputedStyle(root).filter.includes('invert');",
        30s)));
    shot(*window, "signed-in-dark");
  }
  auto window = launch();
  ASSERT_TRUE(window);
  // The attribute is set by the page's first script, before its bundle or any screen.
  auto theme = window->execute(
      "return [document.documentElement.getAttribute('data-theme'),"
      " document.head.querySelector('script:not([src])') !== null];");
  ASSERT_TRUE(theme) << theme.error();
  EXPECT_EQ(*theme, json::array({"dark", true}));
  shot(*window, "start-dark");
}

TEST_F(RealWindow, TheGateShowsTheLoadErrorWithRetryIgnoresAStaleStepAndFollowsTheCloudSignOut) {
  auto window = launch();
  ASSERT_TRUE(window);
  ASSERT_NO_FATAL_FAILURE(register_and_verify(*window, "eve@example.test"));
  ASSERT_NO_FATAL_FAILURE(sign_out_from_profile(*window));

  // The account service fails the pull: the wiped local data cannot be reconciled.
  tallowen::account_service::RouteOverride failing;
  failing.status = 500;
  failing.body = R"({"error":"Internal error.","code":"INTERNAL"})";
  service_->set_override("GET", "/sync/pull", failing);
  ASSERT_NO_FATAL_FAILURE(sign_in(*window, "eve@example.test", kPassword));
  auto error = window->wait_for("[data-gate='reconcile-error']", 60s, "Your account data could not be loaded.");
  ASSERT_TRUE(error) << error.error();
  shot(*window, "reconcile-error");
  service_->clear_overrides();
  ASSERT_TRUE(ok(window->click_css(xpath_button("Retry"))));
  auto retried = window->wait_for("button[aria-controls='notification-panel']", 60s);
  ASSERT_TRUE(retried) << retried.error();
  shot(*window, "after-retry");

  // A pull held by the service while the account is signed out: its late answer changes nothing.
  ASSERT_NO_FATAL_FAILURE(sign_out_from_profile(*window));
  tallowen::account_service::RouteOverride held;
  held.hang = true;
  service_->set_override("GET", "/sync/pull", held);
  ASSERT_NO_FATAL_FAILURE(sign_in(*window, "eve@example.test", kPassword));
  ASSERT_TRUE(service_->wait_until_held(1, 30s));
  ASSERT_TRUE(ok(window->execute_async(
      "const done = arguments[arguments.length - 1];"
      "const send = (command, args) => window.webkit.messageHandlers.tallowen.postMessage("
      "  { token: window.__TALLOWEN__.token, kind: 'invoke', command, args }).then(JSON.parse);"
      "send('auth_status', {}).then((s) => send('auth_logout',"
      "  { expected: { userId: s.value.user_id, generation: s.value.generation }, wipe: false }))"
      "  .then(() => { window.__tallowenEmit('cloud-signed-out', 'signed out elsewhere'); done(true); });")));
  ASSERT_TRUE(ok(window->wait_for("[data-screen='sign-in']", 30s)));
  service_->clear_requests();
  service_->clear_overrides();
  service_->release_held();
  ASSERT_TRUE(ok(window->wait_until("return new Promise((r) => setTimeout(() => r(true), 1500));", 10s)));
  EXPECT_TRUE(window->find("[data-screen='sign-in']").value_or(std::nullopt));
  EXPECT_FALSE(window->find("[data-gate='reconcile-error']").value_or(std::nullopt));
  for (const auto& request : service_->requests()) EXPECT_NE(request.target, "/sync/push") << "a stale step pushed";
  shot(*window, "stale-step-ignored");

  // The backend's own sign-out: the service refuses the push after a sign-in, the page goes to sign-in.
  tallowen::account_service::RouteOverride refused;
  refused.status = 401;
  refused.body = R"({"error":"Invalid or expired token.","code":"UNAUTHORIZED"})";
  service_->set_override("POST", "/sync/push", refused);
  ASSERT_NO_FATAL_FAILURE(sign_in(*window, "eve@example.test", kPassword));
  // A fresh sign-in screen (the one signed in from kept its typed password until the gate replaced it).
  auto signed_out = window->wait_until("return document.querySelector('#sign-in-password')?.value === '';", 60s);
  ASSERT_TRUE(signed_out) << signed_out.error();
  shot(*window, "cloud-signed-out");
}

TEST_F(RealWindow, TheNotificationCentreListsMarksReadAndRemovesTheSignedInOwnersItems) {
  auto window = launch();
  ASSERT_TRUE(window);
  ASSERT_NO_FATAL_FAILURE(register_and_verify(*window, "ines@example.test"));
  const std::string owner = page_account_scope(*window).value("userId", "");
  ASSERT_FALSE(owner.empty());

  auto opened = tallowen::store::open_db_at(database().string());
  ASSERT_TRUE(opened) << opened.error();
  const auto save = [&](const tallowen::records::Inbox& inbox) {
    const auto lock = tallowen::store::lock_db(*opened);
    ASSERT_TRUE(tallowen::runtime::inbox_save(lock.connection(), inbox));
  };
  const auto notice = [](std::string id, std::string title, int64_t at) {
    return tallowen::records::Notice{std::move(id), std::move(title), "Your focus session has ended.", "info", at, false, {}};
  };
  const auto refresh = [&] {
    ASSERT_TRUE(ok(window->execute("window.__tallowenEmit('notification-inbox-changed', null); return true;")));
  };

  // Another account's inbox is never shown.
  save({"someone-else", {notice("x1", "Not yours", 1'700'000'000'000)}, {}});
  refresh();
  ASSERT_TRUE(ok(window->click_css("button[aria-controls='notification-panel']")));
  ASSERT_TRUE(ok(window->wait_for("#notification-panel", 10s, "No notifications yet.")));
  // The panel is a popover over the whole window: Escape (or a press anywhere outside it) closes it.
  ASSERT_TRUE(ok(window->press_keys({"\uE00C"})));
  ASSERT_TRUE(ok(window->wait_until("return !document.querySelector('#notification-panel');", 10s)));

  save({owner, {notice("n2", "Session complete", 1'765'700'000'000), notice("n1", "Halfway there", 1'765'600'000'000)}, {}});
  refresh();
  auto badge = window->wait_for(".notification-badge", 10s, "2");
  ASSERT_TRUE(badge) << badge.error();
  shot(*window, "bell-two-unread");
  ASSERT_TRUE(ok(window->click_css("button[aria-controls='notification-panel']")));
  ASSERT_TRUE(ok(window->wait_for("#notification-panel", 10s, "Halfway there")));
  ASSERT_TRUE(ok(window->wait_until("return !document.querySelector('.notification-badge');", 10s)));
  shot(*window, "panel-open");
  {
    const auto lock = tallowen::store::lock_db(*opened);
    const auto inbox = tallowen::runtime::inbox_load(lock.connection(), owner);
    ASSERT_EQ(inbox.items.size(), 2u);
    EXPECT_TRUE(inbox.items[0].read && inbox.items[1].read);
  }
  ASSERT_TRUE(ok(window->click_css("button[aria-label='Delete notification: Halfway there']")));
  ASSERT_TRUE(ok(window->wait_until("return !document.querySelector('#notification-panel').textContent.includes('Halfway there');", 10s)));
  {
    const auto lock = tallowen::store::lock_db(*opened);
    const auto inbox = tallowen::runtime::inbox_load(lock.connection(), owner);
    ASSERT_EQ(inbox.items.size(), 1u);
    EXPECT_EQ(inbox.items[0].id, "n2");
  }
  ASSERT_TRUE(ok(window->click_css(xpath_button("Clear all"))));
  ASSERT_TRUE(ok(window->wait_for("#notification-panel", 10s, "No notifications yet.")));
  shot(*window, "panel-cleared");
  const auto lock = tallowen::store::lock_db(*opened);
  EXPECT_TRUE(tallowen::runtime::inbox_load(lock.connection(), owner).items.empty());
}

}  // namespace
}  // namespace tallowen::test

