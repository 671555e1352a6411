// The front end where users meet it: the `tallowen` program's GTK/WebKitGTK window, started and driven by
// WebKitWebDriver under a private X server, in a temporary HOME, against the local account service on the
// build's loopback port. Screenshots of each step go to <build>/artifacts/web1/ for review.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "bin/tallowen-account-service/service.hpp"
#include "records/inbox.hpp"
#include "runtime/notification_inbox.hpp"
#include "store/database.hpp"
#include "support/desktop_session.hpp"
#include "support/test_env.hpp"
#include "support/webdriver.hpp"
#include "tallowen/config.hpp"

namespace tallowen::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kPassword = "correct horse battery";

std::string xpath_button(const std::string& text) { return fmt::format("//button[normalize-space()=\"{}\"]", text); }

// A free loopback port for the driver (bound and released; the driver takes it a moment later).
uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// Passes for a value, fails with the error text otherwise.
template <class T>
::testing::AssertionResult ok(const Result<T>& result) {
  if (result) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << result.error();
}

class RealWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = built_program("tallowen");
    if (!std::filesystem::exists(program_)) GTEST_SKIP() << "tallowen is not built";
    const auto driver = find_program("WebKitWebDriver");
    if (!driver) GTEST_SKIP() << "WebKitWebDriver is not installed (Debian package webkit2gtk-driver)";
    auto xvfb = XvfbServer::start();
    if (!xvfb) GTEST_SKIP() << "no X server: " << xvfb.error();
    xvfb_ = std::move(*xvfb);

    for (const char* folder : {"data", "config", "state", "cache", "home", "runtime"}) {
      std::filesystem::create_directories(home_ / folder);
    }
    std::filesystem::permissions(home_ / "runtime", std::filesystem::perms::owner_all);

    tallowen_account_service::ServiceOptions options;
    options.port = static_cast<uint16_t>(config::kLocalAccountServicePort);
    service_ = std::make_unique<tallowen_account_service::AccountService>(options);
    auto started = service_->start();
    ASSERT_TRUE(started) << "the local account service needs its port: " << started.error();

    driver_port_ = free_port();
    ASSERT_NE(driver_port_, 0);
    ChildProcess::Options environment;
    environment.set_env = {{"DISPLAY", xvfb_->display()},
                           {"HOME", (home_ / "home").string()},
                           {"XDG_DATA_HOME", (home_ / "data").string()},
                           {"XDG_CONFIG_HOME", (home_ / "config").string()},
                           {"XDG_STATE_HOME", (home_ / "state").string()},
                           {"XDG_CACHE_HOME", (home_ / "cache").string()},
                           {"XDG_RUNTIME_DIR", (home_ / "runtime").string()}};
    environment.unset_env = {"DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "TALLOWEN_SYSROOT"};
    auto child = ChildProcess::spawn(
        {driver->string(), "--host=127.0.0.1", fmt::format("--port={}", driver_port_)}, environment);
    ASSERT_TRUE(child) << child.error();
    driver_ = std::move(*child);
    httplib::Client status("127.0.0.1", driver_port_);
    status.set_connection_timeout(1s);
    status.set_read_timeout(5s);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!status.Get("/status")) {
      ASSERT_FALSE(driver_->exit_code().has_value()) << "WebKitWebDriver ended";
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "WebKitWebDriver did not answer";
      std::this_thread::sleep_for(100ms);
    }
  }

  // Starts the program with automation allowed and waits for the page's first screen.
  std::unique_ptr<WebDriverSession> launch() {
    wait_for_previous_instance();
    const json capabilities = {
        {"webkitgtk:browserOptions", {{"binary", program_.string()}, {"args", json::array({"--automation"})}}}};
    auto session = WebDriverSession::open(driver_port_, capabilities, 90s);
    EXPECT_TRUE(session) << session.error();
    if (!session) return nullptr;
    auto ready = (*session)->wait_until("return !!document.querySelector('[data-screen], [data-gate], .app-root');", 60s);
    EXPECT_TRUE(ready) << ready.error();
    return std::move(*session);
  }

  // A closed program's instance lock is free again (its web processes end a moment after it).
  void wait_for_previous_instance() {
    const auto lock = home_ / "runtime" / config::kIdentifier / "instance.lock";
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::filesystem::exists(lock) && std::chrono::steady_clock::now() < deadline) {
      const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0) return;
      const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      ::close(fd);
      if (free) return;
      std::this_thread::sleep_for(100ms);
    }
  }

  void shot(WebDriverSession& window, const std::string& step) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const auto file = std::filesystem::path(TALLOWEN_BINARY_DIR) / "artifacts" / "web1" /
                      fmt::format("{}-{:02}-{}.png", info->name(), ++shots_, step);
    auto saved = window.screenshot(file);
    EXPECT_TRUE(saved) << saved.error();
  }

  // The last verification code the service logged for the address.
  std::string code_for(const std::string& email) {
    const std::regex line("verification code for " + email + ": ([0-9]{6})");
    std::string code;
    for (const std::string& logged : service_->log_lines()) {
      std::smatch match;
      if (std::regex_search(logged, match, line)) code = match[1];
    }
    return code;
  }

  std::filesystem::path database() const { return home_ / "data" / config::kIdentifier / "tallowen.db"; }

  // Creates the account through the window and confirms its code: ends on the signed-in layout.
  void register_and_verify(WebDriverSession& window, const std::string& email) {
    ASSERT_TRUE(ok(window.wait_for("[data-step='account']")));
    ASSERT_TRUE(ok(window.type_css("[data-step='account'] input[type='email']", email)));
    ASSERT_TRUE(ok(window.type_css("[data-step='account'] input[type='password']", kPassword)));
    shot(window, "account-step");
    ASSERT_TRUE(ok(window.click_css(xpath_button("Create my account"))));
    auto verify = window.wait_for("[data-step='verify'] h1", 30s, "Check your email");
    ASSERT_TRUE(verify) << verify.error();
    ASSERT_TRUE(ok(window.wait_for("[data-step='verify'] p", 30s, email)));
    const std::string code = code_for(email);
    ASSERT_EQ(code.size(), 6u) << "no code in the service's log for " << email;
    // The step focuses its first box a moment after it appears; type once it has.
    ASSERT_TRUE(ok(window.wait_until("return document.activeElement?.getAttribute('aria-label') === 'Digit 1 of 6';", 10s)));
    shot(window, "verify-step");
    ASSERT_TRUE(ok(window.type_css("input[aria-label='Digit 1 of 6']", code)));
    auto signed_in = window.wait_for("button[aria-label='Notifications']", 60s);
    ASSERT_TRUE(signed_in) << signed_in.error();
  }

  void sign_in(WebDriverSession& window, const std::string& email, const std::string& password) {
    ASSERT_TRUE(ok(window.wait_for("[data-screen='sign-in']")));
    ASSERT_TRUE(ok(window.type_css("#sign-in-email", email)));
    ASSERT_TRUE(ok(window.type_css("#sign-in-password", password)));
    ASSERT_TRUE(ok(window.click_css(xpath_button("Sign in"))));
  }

  void sign_out_from_profile(WebDriverSession& window) {
    ASSERT_TRUE(ok(window.click_css("button[aria-label='Profile']")));
    ASSERT_TRUE(ok(window.click_css(xpath_button("Log out & unpair this device"))));
    auto sign_in_screen = window.wait_for("[data-screen='sign-in']", 30s);
    ASSERT_TRUE(sign_in_screen) << sign_in_screen.error();
  }

  std::filesystem::path program_;
  TempDir home_;
  std::unique_ptr<XvfbServer> xvfb_;
  std::unique_ptr<tallowen_account_service::AccountService> service_;
  std::unique_ptr<ChildProcess> driver_;
  uint16_t driver_port_ = 0;
  int shots_ = 0;
};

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
  auto back = window->wait_for("button[aria-label='Notifications']", 60s);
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
  auto account = window->wait_for("[data-step='account'] h1", 30s, "Crée ton compte.");
  ASSERT_TRUE(account) << account.error();
  shot(*window, "account-step-french-after-restart");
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
    ASSERT_TRUE(ok(window->wait_for("button[aria-label='Notifications']", 60s)));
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
  tallowen_account_service::RouteOverride failing;
  failing.status = 500;
  failing.body = R"({"error":"Internal error.","code":"INTERNAL"})";
  service_->set_override("GET", "/sync/pull", failing);
  ASSERT_NO_FATAL_FAILURE(sign_in(*window, "eve@example.test", kPassword));
  auto error = window->wait_for("[data-gate='reconcile-error']", 60s, "Your account data could not be loaded.");
  ASSERT_TRUE(error) << error.error();
  shot(*window, "reconcile-error");
  service_->clear_overrides();
  ASSERT_TRUE(ok(window->click_css(xpath_button("Retry"))));
  auto retried = window->wait_for("button[aria-label='Notifications']", 60s);
  ASSERT_TRUE(retried) << retried.error();
  shot(*window, "after-retry");

  // A pull held by the service while the account is signed out: its late answer changes nothing.
  ASSERT_NO_FATAL_FAILURE(sign_out_from_profile(*window));
  tallowen_account_service::RouteOverride held;
  held.hang = true;
  service_->set_override("GET", "/sync/pull", held);
  ASSERT_NO_FATAL_FAILURE(sign_in(*window, "eve@example.test", kPassword));
  ASSERT_TRUE(service_->wait_until_held(1, 30s));
  ASSERT_TRUE(ok(window->execute_async(
      "const done = arguments[arguments.length - 1];"
      "const send = (command, args) => window.webkit.messageHandlers.tallowen.postMessage("
      "  { token: window.__TALLOWEN__.token, kind: 'invoke', command, args });"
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
  tallowen_account_service::RouteOverride refused;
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
  auto status = window->execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.webkit.messageHandlers.tallowen.postMessage({ token: window.__TALLOWEN__.token, kind: 'invoke',"
      "  command: 'auth_status', args: {} }).then((r) => done(r.value.user_id));");
  ASSERT_TRUE(status && status->is_string());
  const std::string owner = status->get<std::string>();

  auto opened = app_lib::db::open_db_at(database().string());
  ASSERT_TRUE(opened) << opened.error();
  const auto save = [&](const app_lib::records::Inbox& inbox) {
    const auto lock = app_lib::db::lock_db(*opened);
    ASSERT_TRUE(app_lib::notification_inbox::inbox_save(lock.connection(), inbox));
  };
  const auto notice = [](std::string id, std::string title, int64_t at) {
    return app_lib::records::Notice{std::move(id), std::move(title), "Your focus session has ended.", "info", at, false, {}};
  };
  const auto refresh = [&] {
    ASSERT_TRUE(ok(window->execute("window.__tallowenEmit('notification-inbox-changed', null); return true;")));
  };

  // Another account's inbox is never shown.
  save({"someone-else", {notice("x1", "Not yours", 1'700'000'000'000)}, {}});
  refresh();
  ASSERT_TRUE(ok(window->click_css("button[aria-label='Notifications']")));
  ASSERT_TRUE(ok(window->wait_for("#notification-panel", 10s, "No notifications yet.")));
  ASSERT_TRUE(ok(window->click_css("button[aria-label='Notifications']")));

  save({owner, {notice("n2", "Session complete", 1'765'700'000'000), notice("n1", "Halfway there", 1'765'600'000'000)}, {}});
  refresh();
  auto badge = window->wait_for(".notification-badge", 10s, "2");
  ASSERT_TRUE(badge) << badge.error();
  shot(*window, "bell-two-unread");
  ASSERT_TRUE(ok(window->click_css("button[aria-label='Notifications']")));
  ASSERT_TRUE(ok(window->wait_for("#notification-panel", 10s, "Halfway there")));
  ASSERT_TRUE(ok(window->wait_until("return !document.querySelector('.notification-badge');", 10s)));
  shot(*window, "panel-open");
  {
    const auto lock = app_lib::db::lock_db(*opened);
    const auto inbox = app_lib::notification_inbox::inbox_load(lock.connection(), owner);
    ASSERT_EQ(inbox.items.size(), 2u);
    EXPECT_TRUE(inbox.items[0].read && inbox.items[1].read);
  }
  ASSERT_TRUE(ok(window->click_css("button[aria-label='Delete notification: Halfway there']")));
  ASSERT_TRUE(ok(window->wait_until("return !document.querySelector('#notification-panel').textContent.includes('Halfway there');", 10s)));
  {
    const auto lock = app_lib::db::lock_db(*opened);
    const auto inbox = app_lib::notification_inbox::inbox_load(lock.connection(), owner);
    ASSERT_EQ(inbox.items.size(), 1u);
    EXPECT_EQ(inbox.items[0].id, "n2");
  }
  ASSERT_TRUE(ok(window->click_css(xpath_button("Clear all"))));
  ASSERT_TRUE(ok(window->wait_for("#notification-panel", 10s, "No notifications yet.")));
  shot(*window, "panel-cleared");
  const auto lock = app_lib::db::lock_db(*opened);
  EXPECT_TRUE(app_lib::notification_inbox::inbox_load(lock.connection(), owner).items.empty());
}

}  // namespace
}  // namespace tallowen::test
