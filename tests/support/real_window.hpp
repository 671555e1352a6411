// The real window under test: the `tallowen` program's GTK/WebKitGTK window, started and driven by
// WebKitWebDriver under a private X server, in a temporary HOME, against a local account service of its own
// (started in this process on a free port, named to the program by `--account-service`). Every test has its own
// service, X display, driver port and folders, so window tests run in parallel. Each suite derives from it and
// names its screenshot folder under <build>/artifacts/, where a failed test also leaves what its windows showed.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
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
#include "support/port_reservation.hpp"
#include "support/test_env.hpp"
#include "support/webdriver.hpp"
#include "tallowen/config.hpp"

namespace tallowen::test {

using nlohmann::json;
using namespace std::chrono_literals;

inline constexpr const char* kPassword = "correct horse battery";

inline std::string xpath_button(const std::string& text) { return fmt::format("//button[normalize-space()=\"{}\"]", text); }

// Passes for a value, fails with the error text otherwise.
template <class T>
inline ::testing::AssertionResult ok(const Result<T>& result) {
  if (result) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << result.error();
}

// One command through the page's own bridge, as the front end sends it: its value, or the error it answered.
inline Result<json> invoke_through_page(WebDriverSession& window, const std::string& command,
                                        const json& args = json::object()) {
  auto reply = window.execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.webkit.messageHandlers.tallowen.postMessage({ token: window.__TALLOWEN__.token, kind: 'invoke',"
      "  command: arguments[0], args: arguments[1] }).then((text) => done(JSON.parse(text)), (error) => done({ ok: false, error: String(error) }));",
      json::array({command, args}));
  if (!reply) return std::unexpected(reply.error());
  if (!reply->is_object() || !reply->value("ok", false)) {
    const bool has_text = reply->is_object() && reply->contains("error") && reply->at("error").is_string();
    return std::unexpected(has_text ? reply->at("error").get<std::string>() : command + ": " + reply->dump());
  }
  return reply->value("value", json());
}

// The signed-in account's scope, which the page's writes carry as "expected".
inline json page_account_scope(WebDriverSession& window) {
  const json status = invoke_through_page(window, "auth_status").value_or(json::object());
  return {{"userId", status.value("user_id", "")}, {"generation", status.value("generation", 0)}};
}

// A write to the local store as the page's data layer makes it: scoped to the signed-in account.
inline Result<json> save_through_page(WebDriverSession& window, const std::string& command, json args) {
  args["expected"] = page_account_scope(window);
  return invoke_through_page(window, command, args);
}

class RealWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = built_program("tallowen");
    ASSERT_TRUE(std::filesystem::exists(program_)) << program_ << " is not built";
    if (!find_program("WebKitWebDriver")) GTEST_SKIP() << "WebKitWebDriver is not installed (Debian package webkit2gtk-driver)";
    if (!find_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    auto xvfb = XvfbServer::start(screen_);
    ASSERT_TRUE(xvfb) << "the X server did not start: " << xvfb.error();
    xvfb_ = std::move(*xvfb);

    make_user_folders(home_.path());

    service_ = std::make_unique<tallowen::account_service::AccountService>();
    auto started = service_->start();
    ASSERT_TRUE(started) << "the local account service did not start: " << started.error();

    auto first = start_driver(home_.path());
    ASSERT_TRUE(first) << first.error();
    driver_ = std::move(first->process);
    driver_port_ = first->port;
  }

  // A WebKitWebDriver of its own, for one more desktop application (one session per driver).
  struct WindowDriver {
    std::unique_ptr<PortReservation> reservation;
    std::unique_ptr<ChildProcess> process;
    uint16_t port = 0;
  };

  // The folders of a user below `home`, as the program's HOME and XDG variables name them. The user's desktop
  // asks for reduced motion (GTK's setting, which the page sees as prefers-reduced-motion): the page's endless
  // animations would keep every window repainting, and the windows of a whole test run would fill the machine. A
  // test of the animations lets them play.
  static void make_user_folders(const std::filesystem::path& home) {
    for (const char* folder : {"data", "config", "state", "cache", "home", "runtime"}) {
      std::filesystem::create_directories(home / folder);
    }
    std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
    write_file(reduced_motion_setting(home), "[Settings]\ngtk-enable-animations=0\n");
  }
  static std::filesystem::path reduced_motion_setting(const std::filesystem::path& home) {
    return home / "config" / "gtk-3.0" / "settings.ini";
  }
  // For a test of the animations: the next program started for this fixture's user plays them.
  void let_animations_play() { std::filesystem::remove(reduced_motion_setting(home_.path())); }

  // Starts a driver whose program runs with its user folders below `home` (made by make_user_folders), the
  // fixture's variables and `extra_env`; answers once the driver takes requests. A driver that ends before it
  // answers lost its reserved port to a process outside the tests in the moment between the pick and its bind:
  // the next one gets another port.
  // With `as_user`, the driver and the program run as that user (setpriv), whose folders `home` must hold.
  Result<WindowDriver> start_driver(const std::filesystem::path& home,
                                    const std::map<std::string, std::string>& extra_env = {},
                                    std::optional<uid_t> as_user = std::nullopt) {
    ChildProcess::Options environment;
    environment.set_env = {{"DISPLAY", xvfb_->display()},
                           {"HOME", (home / "home").string()},
                           {"XDG_DATA_HOME", (home / "data").string()},
                           {"XDG_CONFIG_HOME", (home / "config").string()},
                           {"XDG_STATE_HOME", (home / "state").string()},
                           {"XDG_CACHE_HOME", (home / "cache").string()},
                           {"XDG_RUNTIME_DIR", (home / "runtime").string()}};
    environment.unset_env = {"DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "TALLOWEN_SYSROOT"};
    for (const auto& variables : {program_env_, extra_env}) {
      for (const auto& [name, value] : variables) {
        environment.set_env[name] = value;
        std::erase(environment.unset_env, name);
      }
    }
    const auto driver = find_program("WebKitWebDriver");
    if (!driver) return fail("WebKitWebDriver is not installed");
    for (int pick = 0; pick < 3; ++pick) {
      WindowDriver made;
      auto reserved = PortReservation::take(PortReservation::Protocol::tcp, {"127.0.0.1"});
      if (!reserved) return fail(reserved.error());
      made.reservation = std::move(*reserved);
      made.port = made.reservation->port();
      std::vector<std::string> argv{driver->string(), "--host=127.0.0.1", fmt::format("--port={}", made.port)};
      if (as_user) {
        const auto setpriv = find_program("setpriv");
        if (!setpriv) return fail("setpriv is not installed");
        argv.insert(argv.begin(), {setpriv->string(), fmt::format("--reuid={}", *as_user),
                                   fmt::format("--regid={}", *as_user), "--clear-groups"});
      }
      auto child = ChildProcess::spawn(argv, environment);
      if (!child) return fail(child.error());
      made.process = std::move(*child);
      httplib::Client status("127.0.0.1", made.port);
      status.set_connection_timeout(1s);
      status.set_read_timeout(5s);
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (!status.Get("/status") && !made.process->exit_code().has_value()) {
        if (std::chrono::steady_clock::now() >= deadline) return fail("WebKitWebDriver did not answer");
        std::this_thread::sleep_for(100ms);
      }
      if (!made.process->exit_code().has_value()) return made;
    }
    return fail("WebKitWebDriver ended before it answered, on three ports in turn");
  }

  // Starts the program with automation allowed and waits for the page's first screen.
  std::unique_ptr<WebDriverSession> launch() { return launch_on(driver_port_, home_.path()); }

  // The same for the program of another driver, whose user folders are below `home`; without `test_service`,
  // the program uses the build's own account service (its user's, which it starts itself).
  std::unique_ptr<WebDriverSession> launch_on(uint16_t port, const std::filesystem::path& home, bool test_service = true) {
    wait_for_previous_instance(home);
    json arguments = json::array({"--automation"});
    if (test_service) arguments.push_back("--account-service=" + service_->base_url());
    const json capabilities = {{"webkitgtk:browserOptions", {{"binary", program_.string()}, {"args", arguments}}}};
    auto session = WebDriverSession::open(port, capabilities, 90s);
    EXPECT_TRUE(session) << session.error();
    if (!session) return nullptr;
    (*session)->on_close([this](WebDriverSession& window) { save_failure(window); });
    auto ready = (*session)->wait_until("return !!document.querySelector('[data-screen], [data-gate], .app-root');", 60s);
    EXPECT_TRUE(ready) << ready.error();
    return std::move(*session);
  }

  // A closed program's instance lock is free again (its web processes end a moment after it).
  void wait_for_previous_instance(const std::filesystem::path& home) {
    const auto lock = home / "runtime" / config::kIdentifier / "instance.lock";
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
    const auto file = build_path("artifacts") / artifacts_ /
                      fmt::format("{}-{:02}-{}.png", info->name(), ++shots_, step);
    auto saved = window.screenshot(file);
    EXPECT_TRUE(saved) << saved.error();
  }

  // A failed test leaves, for each of its windows as it closes, a screenshot and the page's address, text and
  // markup beside the test's screenshots: what the window showed when the test gave up.
  void save_failure(WebDriverSession& window) {
    if (!HasFailure()) return;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const auto stem = build_path("artifacts") / artifacts_ /
                      fmt::format("{}-failure-{}", info->name(), ++failures_);
    const auto saved = window.screenshot(stem.string() + ".png");
    const auto page = window.execute(
        "return [location.href, document.readyState, document.body ? document.body.innerText : '(no body)',"
        "        document.documentElement.outerHTML.slice(0, 200000)];");
    std::ofstream out(stem.string() + ".txt", std::ios::trunc);
    if (!saved) out << "screenshot: " << saved.error() << "\n";
    if (!page) {
      out << "page: " << page.error() << "\n";
    } else {
      out << "address: " << page->at(0).get<std::string>() << " (" << page->at(1).get<std::string>() << ")\n\n"
          << "text:\n" << page->at(2).get<std::string>() << "\n\nmarkup:\n" << page->at(3).get<std::string>() << "\n";
    }
    std::cerr << "the failed window's screenshot and page: " << stem.string() << ".png, .txt\n";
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

  // Waits until the onboarding flow's current step is `step` and takes input (no transition running); then runs
  // the suite's visit of the step, when it has one.
  void wait_for_onboarding_step(WebDriverSession& window, const std::string& step,
                                std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto active = window.wait_until(
        fmt::format("return !!document.querySelector(\"[data-stage-step='{}'][data-active='true']\");", step), limit);
    if (!active) shot(window, "stuck-before-" + step);
    ASSERT_TRUE(active) << "onboarding step " << step << ": " << active.error();
    if (visit_onboarding_step_) {
      ASSERT_NO_FATAL_FAILURE(visit_onboarding_step_(window, step));
    }
  }

  // Clicks `button` on the onboarding step `step` until the flow leaves that step: a click that lands while the
  // step's entrance still runs is dropped by the page.
  void leave_onboarding_step(WebDriverSession& window, const std::string& step, const std::string& button) {
    const std::string still_here =
        fmt::format("return !document.querySelector(\"[data-stage-step='{}'][data-active='true']\");", step);
    for (int attempt = 0; attempt < 10; ++attempt) {
      static_cast<void>(window.click_css(button));
      if (window.wait_until(still_here, 3s)) return;
    }
    shot(window, "stuck-on-" + step);
    FAIL() << "the onboarding flow stayed on the step " << step;
  }

  // A key press on the window, as the steps that listen to the whole window receive it.
  void press_key(WebDriverSession& window, const std::string& key) {
    ASSERT_TRUE(ok(window.execute("window.dispatchEvent(new KeyboardEvent('keydown', {key: arguments[0], bubbles: true}));",
                                  json::array({key}))));
  }

  // Walks the onboarding questions from the greeting up to the account step (or up to `stop_at`): the name,
  // the age, and for the status `profile_label` (a student's status also picks `institution` after typing
  // `search`).
  void answer_onboarding(WebDriverSession& window, const std::string& name = "Sam", const std::string& age = "21",
                         const std::string& profile_label = "Working", const std::string& search = "",
                         const std::string& institution = "", const std::string& stop_at = "account") {
    ASSERT_NO_FATAL_FAILURE(wait_for_onboarding_step(window, "intro"));
    ASSERT_TRUE(ok(window.click_css("//button[contains(normalize-space(), 'Click to continue')]")));
    ASSERT_NO_FATAL_FAILURE(wait_for_onboarding_step(window, "name"));
    // The name field shows and takes the focus once the question has typed itself.
    ASSERT_TRUE(ok(window.wait_until("return document.activeElement?.getAttribute('aria-label') === 'Your name';", 10s)));
    ASSERT_TRUE(ok(window.type_css("[data-step='name'] input", name + "\uE007")));
    ASSERT_NO_FATAL_FAILURE(wait_for_onboarding_step(window, "age"));
    ASSERT_TRUE(ok(window.wait_until("return document.querySelector(\"[data-step='age']\")?.dataset.phase === 'input';", 10s)));
    for (const char digit : age) ASSERT_NO_FATAL_FAILURE(press_key(window, std::string(1, digit)));
    ASSERT_NO_FATAL_FAILURE(press_key(window, "Enter"));
    if (std::stoi(age) < 16) return;
    ASSERT_NO_FATAL_FAILURE(wait_for_onboarding_step(window, "profile"));
    ASSERT_TRUE(ok(window.click_css(xpath_button(profile_label))));
    if (!search.empty()) {
      ASSERT_NO_FATAL_FAILURE(wait_for_onboarding_step(window, "university"));
      ASSERT_TRUE(ok(window.type_css("[data-step='university'] input", search)));
      // The list settles first: the service's answer replaces a catalogue row by its twin under the pointer.
      ASSERT_TRUE(ok(window.wait_until("return document.querySelector('[data-institution-list]')?.ariaBusy === 'false';", 30s)));
      const std::string row = fmt::format("//button[.//span[normalize-space()=\"{}\"]]", institution);
      ASSERT_TRUE(ok(window.click_css(row)));
      ASSERT_TRUE(ok(window.wait_until(
          fmt::format("return !!document.evaluate(`{}[@aria-pressed='true']`, document, null, 9, null).singleNodeValue;", row), 10s)));
      shot(window, "institution-picked");
      ASSERT_NO_FATAL_FAILURE(leave_onboarding_step(
          window, "university", "//div[@data-step='university']//button[normalize-space()='Continue']"));
    }
    ASSERT_NO_FATAL_FAILURE(wait_for_onboarding_step(window, "screentime"));
    if (stop_at == "screentime") return;
    ASSERT_NO_FATAL_FAILURE(
        leave_onboarding_step(window, "screentime", "//div[@data-step='screentime']//button[normalize-space()='Continue']"));
    ASSERT_NO_FATAL_FAILURE(wait_for_onboarding_step(window, "calc", 40s));
    ASSERT_NO_FATAL_FAILURE(leave_onboarding_step(window, "calc", xpath_button("Lock in my time")));
    ASSERT_NO_FATAL_FAILURE(wait_for_onboarding_step(window, "plan", 40s));
    ASSERT_NO_FATAL_FAILURE(leave_onboarding_step(window, "plan", xpath_button("Let\u2019s lock in")));
    ASSERT_NO_FATAL_FAILURE(wait_for_onboarding_step(window, "commit"));
    ASSERT_NO_FATAL_FAILURE(leave_onboarding_step(window, "commit", "//button[contains(normalize-space(), 'I\u2019m in')]"));
    ASSERT_NO_FATAL_FAILURE(wait_for_onboarding_step(window, "account"));
  }

  // Creates the account through the window and confirms its code: ends on the signed-in layout. A first start
  // answers the onboarding questions first, with `name` as the user's name. The new user's first Home opens its
  // tutorial by itself; it is closed as the user would, unless `keep_home_tutorial`.
  void register_and_verify(WebDriverSession& window, const std::string& email, const std::string& name = "Sam",
                           bool keep_home_tutorial = false,
                           const std::function<std::string(const std::string&)>& code_source = nullptr) {
    ASSERT_TRUE(ok(window.wait_for("[data-stage-step]")));
    if (window.find("[data-stage-step='intro']").value_or(std::nullopt)) {
      ASSERT_NO_FATAL_FAILURE(answer_onboarding(window, name));
    }
    ASSERT_TRUE(ok(window.wait_for("[data-step='account']")));
    ASSERT_TRUE(ok(window.type_css("[data-step='account'] input[type='email']", email)));
    ASSERT_TRUE(ok(window.type_css("[data-step='account'] input[type='password']", kPassword)));
    shot(window, "account-step");
    // Every title the verification step shows, from its first paint on.
    ASSERT_TRUE(ok(window.execute(
        "const titles = (window.__verifyTitles = []);"
        "const note = () => { const text = document.querySelector(\"[data-step='verify'] h1\")?.textContent;"
        "  if (text && titles.at(-1) !== text) titles.push(text); };"
        "note();"
        "new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });"
        "return true;")));
    ASSERT_TRUE(ok(window.click_css(xpath_button("Create my account"))));
    // A build for a service on this computer says where the code is instead of "Check your email", never
    // showing the e-mail wording first.
    auto verify = window.wait_for("[data-step='verify'] h1", 30s, "Enter your verification code");
    ASSERT_TRUE(verify) << verify.error();
    EXPECT_EQ(window.execute("return window.__verifyTitles;").value_or(json()),
              json::array({"Enter your verification code"}));
    ASSERT_TRUE(ok(window.wait_for("[data-step='verify'] p", 30s, email)));
    // The code is sent once the step has asked for it, a moment after the step shows.
    const auto code_of = [&] { return code_source ? code_source(email) : code_for(email); };
    std::string code = code_of();
    for (int tries = 0; tries < 300 && code.size() != 6; ++tries) {
      std::this_thread::sleep_for(100ms);
      code = code_of();
    }
    ASSERT_EQ(code.size(), 6u) << "no code in the service's log for " << email;
    // The step focuses its first box a moment after it appears; type once it has.
    ASSERT_TRUE(ok(window.wait_until("return document.activeElement?.getAttribute('aria-label') === 'Digit 1 of 6';", 10s)));
    shot(window, "verify-step");
    ASSERT_TRUE(ok(window.type_css("input[aria-label='Digit 1 of 6']", code)));
    auto signed_in = window.wait_for("button[aria-controls='notification-panel']", 60s);
    ASSERT_TRUE(signed_in) << signed_in.error();
    if (!keep_home_tutorial) {
      ASSERT_NO_FATAL_FAILURE(close_tutorial(window));
    }
  }

  // Waits for a page tutorial that opens by itself and closes it with its close button.
  void close_tutorial(WebDriverSession& window) {
    auto shown = window.wait_for(".ov-tuto-close", 20s);
    ASSERT_TRUE(shown) << "the page's tutorial did not open by itself: " << shown.error();
    ASSERT_TRUE(ok(window.click_css(".ov-tuto-close")));
    ASSERT_TRUE(ok(window.wait_until("return !document.querySelector('.ov-tuto-close');", 10s)));
  }

  // The sign-in screen: shown at once to a user who finished the onboarding, else reached through the link
  // labelled `login` (in the interface's language).
  void open_sign_in(WebDriverSession& window, const std::string& login) {
    ASSERT_TRUE(ok(window.wait_for("[data-screen='sign-in'], [data-stage-step]", 30s)));
    if (window.find("[data-screen='sign-in']").value_or(std::nullopt)) return;
    ASSERT_TRUE(ok(window.click_css(xpath_button(login))));
    ASSERT_TRUE(ok(window.wait_for("[data-screen='sign-in']", 30s)));
  }

  void sign_in(WebDriverSession& window, const std::string& email, const std::string& password) {
    ASSERT_TRUE(ok(window.wait_for("[data-screen='sign-in']")));
    ASSERT_TRUE(ok(window.type_css("#sign-in-email", email)));
    ASSERT_TRUE(ok(window.type_css("#sign-in-password", password)));
    ASSERT_TRUE(ok(window.click_css(xpath_button("Sign in"))));
  }

  // The profile's sign-out, confirmed in the question it asks first.
  void sign_out_from_profile(WebDriverSession& window) {
    ASSERT_TRUE(ok(window.click_css("button[aria-label='Profile']")));
    ASSERT_TRUE(ok(window.click_css(xpath_button("Log out & unpair this device"))));
    ASSERT_TRUE(ok(window.click_css(xpath_button("Log out & unpair"))));
    auto sign_in_screen = window.wait_for("[data-screen='sign-in']", 30s);
    ASSERT_TRUE(sign_in_screen) << sign_in_screen.error();
  }

  std::filesystem::path program_;
  TempDir home_;
  std::unique_ptr<XvfbServer> xvfb_;
  std::unique_ptr<tallowen::account_service::AccountService> service_;
  std::unique_ptr<ChildProcess> driver_;
  uint16_t driver_port_ = 0;
  std::atomic<int> shots_ = 0;
  int failures_ = 0;
  // The screenshot folder under <build>/artifacts/.
  std::string artifacts_ = "web1";
  // The X screen the windows open on (a suite may set a smaller one before SetUp).
  std::string screen_ = "1920x1080x24";
  // Variables the program is started with on top of the fixture's (a suite fills it before SetUp).
  std::map<std::string, std::string> program_env_;
  // What a suite does on each onboarding step once it shows (the accessibility check of every step).
  std::function<void(WebDriverSession&, const std::string&)> visit_onboarding_step_;
};

}  // namespace tallowen::test
