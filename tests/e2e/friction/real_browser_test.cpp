// Web friction against Debian's Chromium as a user starts it, on a private X server with an accessibility bus:
// a session blocks "example-blocked.test", a page of the browser goes there, and the watcher sends the window to
// the block page through the browser's own address bar; a browser opened before the block is told to restart,
// once, and reaches the block page once restarted. The time from the first look at the blocked address to the
// bar showing the block page is printed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "friction/address.hpp"
#include "friction/decision.hpp"
#include "friction/watcher.hpp"
#include "platform/log.hpp"
#include "platform/url.hpp"
#include "runtime/app.hpp"
#include "runtime/window_problems.hpp"
#include "support/desktop_session.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace tallowen::friction {
namespace {

using tallowen::platform::DesktopAutomation;
using tallowen::platform::KeySend;
using tallowen::platform::UiElement;
using tallowen::test::shipped_block_page;
using tallowen::platform::UiValue;
using tallowen::platform::WindowHandle;
using Clock = std::chrono::steady_clock;

constexpr const char* kBlockedHost = "example-blocked.test";
constexpr const char* kAtSpiLauncher = "/usr/libexec/at-spi-bus-launcher";

// When the bar was first seen showing the blocked address and then the block page.
struct BarTimes {
  std::mutex mutex;
  std::optional<Clock::time_point> blocked_seen;
  std::optional<Clock::time_point> block_page_seen;
  std::string page;

  void saw(const std::string& text) {
    std::lock_guard lock(mutex);
    if (!blocked_seen && blocked_host_of_text(text)) blocked_seen = Clock::now();
    if (blocked_seen && !block_page_seen && is_block_page_url(text, page)) block_page_seen = Clock::now();
  }
  static bool blocked_host_of_text(const std::string& text) {
    const auto parsed = parse_bar_url(text);
    return parsed && parsed->url.host == kBlockedHost;
  }
};

// The real desktop, with every read of the bar's value noted.
class TimedValue final : public UiValue {
 public:
  TimedValue(std::shared_ptr<UiValue> inner, BarTimes& times) : inner_(std::move(inner)), times_(times) {}
  tallowen::Result<std::string> current_value() override {
    auto value = inner_->current_value();
    if (value) times_.saw(*value);
    return value;
  }
  tallowen::Status set_value(std::string_view text) override { return inner_->set_value(text); }

 private:
  std::shared_ptr<UiValue> inner_;
  BarTimes& times_;
};

class TimedElement final : public UiElement {
 public:
  TimedElement(std::shared_ptr<UiElement> inner, BarTimes& times) : inner_(std::move(inner)), times_(times) {}
  tallowen::Result<WindowHandle> native_window() override { return inner_->native_window(); }
  tallowen::Result<std::string> class_name() override { return inner_->class_name(); }
  tallowen::Result<std::shared_ptr<UiElement>> first_child() override { return wrap(inner_->first_child()); }
  tallowen::Result<std::shared_ptr<UiElement>> next_sibling() override { return wrap(inner_->next_sibling()); }
  tallowen::Result<std::shared_ptr<UiValue>> value_pattern() override {
    auto value = inner_->value_pattern();
    if (!value || *value == nullptr) return value;
    return std::shared_ptr<UiValue>(std::make_shared<TimedValue>(*value, times_));
  }
  tallowen::Result<bool> has_keyboard_focus() override { return inner_->has_keyboard_focus(); }
  tallowen::Status set_focus() override { return inner_->set_focus(); }

  tallowen::Result<std::shared_ptr<UiElement>> wrap(tallowen::Result<std::shared_ptr<UiElement>> element) {
    if (!element || *element == nullptr) return element;
    return std::shared_ptr<UiElement>(std::make_shared<TimedElement>(*element, times_));
  }

 private:
  std::shared_ptr<UiElement> inner_;
  BarTimes& times_;
};

class TimedDesktop final : public DesktopAutomation {
 public:
  TimedDesktop(std::unique_ptr<DesktopAutomation> inner, BarTimes& times) : inner_(std::move(inner)), times_(times) {}
  tallowen::Status connect() override { return inner_->connect(); }
  WindowHandle foreground_window() override { return inner_->foreground_window(); }
  bool window_exists(WindowHandle window) override { return inner_->window_exists(window); }
  bool window_minimised(WindowHandle window) override { return inner_->window_minimised(window); }
  uint32_t window_process(WindowHandle window) override { return inner_->window_process(window); }
  std::optional<std::string> window_class(WindowHandle window) override { return inner_->window_class(window); }
  std::optional<std::string> window_title(WindowHandle window) override {
    auto title = inner_->window_title(window);
    if (title) {
      std::lock_guard lock(mutex_);
      last_title_ = *title;
    }
    return title;
  }
  uint32_t own_process() override { return inner_->own_process(); }
  bool modifier_held() override { return inner_->modifier_held(); }
  KeySend send_enter(WindowHandle window) override { return inner_->send_enter(window); }
  tallowen::Result<std::shared_ptr<UiElement>> element_from_window(WindowHandle window) override {
    auto root = inner_->element_from_window(window);
    if (!root || *root == nullptr) return root;
    return std::shared_ptr<UiElement>(std::make_shared<TimedElement>(*root, times_));
  }
  tallowen::Status request_browser_accessibility(std::optional<int64_t> until_ms) override {
    return inner_->request_browser_accessibility(until_ms);
  }
  bool browser_needs_restart(uint32_t process_id) override { return inner_->browser_needs_restart(process_id); }
  std::string last_title() {
    std::lock_guard lock(mutex_);
    return last_title_;
  }

 private:
  std::unique_ptr<DesktopAutomation> inner_;
  BarTimes& times_;
  std::mutex mutex_;
  std::string last_title_;
};

// Whether the window's accessibility tree shows Chromium's address bar yet. A tree still being built shows
// other elements first, and the watcher leaves a window whose tree showed no bar alone for a minute.
bool address_bar_exposed(DesktopAutomation& desktop, WindowHandle window) {
  auto root = desktop.element_from_window(window);
  if (!root || *root == nullptr) return false;
  std::vector<std::shared_ptr<UiElement>> pending{*root};
  for (std::size_t examined = 0; !pending.empty() && examined < 5'000; ++examined) {
    const std::shared_ptr<UiElement> element = std::move(pending.back());
    pending.pop_back();
    if (auto name = element->class_name(); name && name->ends_with("OmniboxViewViews")) return true;
    for (auto child = element->first_child(); child && *child != nullptr; child = (*child)->next_sibling()) {
      pending.push_back(*child);
    }
  }
  return false;
}

// A desktop session as a user's: an X server, a session bus and the accessibility bus its launcher runs with
// the desktop's defaults (assistive technologies off), all private to the test; a session that blocks
// kBlockedHost; the watcher on the real desktop; and Debian's chromium started the normal way, through its
// launcher /usr/bin/chromium, with the package's /etc/chromium.d/tallowen among the launcher's files (bound over
// /etc/chromium.d in a mount namespace of the browser's own, so the machine's /etc is never touched).
class RealBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kLauncher)) GTEST_SKIP() << "Debian's chromium is not installed";
    if (!std::filesystem::exists(kAtSpiLauncher)) GTEST_SKIP() << "at-spi2-core is not installed";
    const auto unshare = tallowen::test::find_program("unshare");
    if (!unshare) GTEST_SKIP() << "util-linux's unshare is not installed";
    unshare_ = unshare->string();
    if (::geteuid() != 0) GTEST_SKIP() << "a private /etc/chromium.d needs root for its mount namespace";
    ASSERT_TRUE(std::filesystem::exists(kDropIn)) << kDropIn << " was not configured by the build";

    // The launcher's folder as the package leaves it: Debian's files and ours.
    std::filesystem::create_directories(dir_ / "chromium.d");
    for (const auto& entry : std::filesystem::directory_iterator("/etc/chromium.d"))
      std::filesystem::copy(entry.path(), dir_ / "chromium.d" / entry.path().filename());
    std::filesystem::copy(kDropIn, dir_ / "chromium.d" / "tallowen");

    display_ = tallowen::test::XvfbServer::start().value();
    // The user's folders first: the buses and the browser's launcher read them.
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "runtime");
    std::filesystem::permissions(dir_ / "runtime", std::filesystem::perms::owner_all);
    environment_.set("HOME", (dir_ / "home").string());
    environment_.set("XDG_RUNTIME_DIR", (dir_ / "runtime").string());
    environment_.set("DISPLAY", display_->display());
    environment_.unset("AT_SPI_BUS_ADDRESS");
    environment_.unset("ACCESSIBILITY_ENABLED");
    environment_.unset("CHROMIUM_FLAGS");
    std::filesystem::create_directories(dir_ / "bus");
    bus_ = tallowen::test::PrivateSessionBus::start(dir_ / "bus").value();
    environment_.set("DBUS_SESSION_BUS_ADDRESS", bus_->address());
    auto accessibility = tallowen::test::ChildProcess::spawn({kAtSpiLauncher, "--launch-immediately"}, {});
    ASSERT_TRUE(accessibility.has_value()) << accessibility.error();
    accessibility_ = std::move(*accessibility);

    times_.page = block_page_url(page_url_, kBlockedHost);
    exchange_.publish(sites_, entries_);
    exchange_.attach_thread();
    // The accessibility bus comes up a moment after its launcher starts, so the first connections may be refused.
    const auto reachable_by = Clock::now() + std::chrono::seconds(60);
    for (auto connected = desktop_.connect(); !connected; connected = desktop_.connect()) {
      ASSERT_LT(Clock::now(), reachable_by) << "the desktop never became reachable: " << connected.error();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    printed_log_.emplace([](const tallowen::platform::LogRecord& record) {
      std::fprintf(stderr, "[%s] %s\n", record.target.c_str(), record.message.c_str());
    });
  }

  void TearDown() override {
    stop_watching();
    printed_log_.reset();
    tallowen::runtime::withdraw_window_problem(tallowen::runtime::kBrowserRestart);
  }

  // Chromium started from its launcher with a fresh profile on a page of the test. The page named "Start"; with
  // `go_blocked` it goes to the blocked address, as a link would, once go_to_blocked_address(profile) says so (the
  // page looks for that file every quarter of a second).
  std::unique_ptr<tallowen::test::ChildProcess> start_browser(const std::string& profile, bool go_blocked) {
    const std::filesystem::path page = dir_ / (profile + ".html");
    tallowen::test::write_file(
        page, std::string("<!doctype html><title>Start</title><p>start</p>") +
                  (go_blocked ? "<script>setInterval(function () { try { var x = new XMLHttpRequest(); x.open('GET', '" +
                                    profile + ".go', false); x.send(); if (x.responseText === 'go') "
                                    "location.href = 'http://example-blocked.test/'; } catch (e) {} }, 250);</script>"
                              : std::string()));
    auto browser = tallowen::test::ChildProcess::spawn(
        {unshare_, "--mount", "--propagation", "private", "/bin/sh", "-c",
         "mount --bind \"$0\" /etc/chromium.d && exec \"$@\"", (dir_ / "chromium.d").string(), kLauncher,
         "--no-sandbox", "--disable-gpu", "--no-first-run", "--password-store=basic", "--window-size=1200,800",
         "--allow-file-access-from-files",
         "--user-data-dir=" + (dir_ / profile).string(), tallowen::platform::file_url_from_path(page.string()).value()},
        {});
    EXPECT_TRUE(browser.has_value()) << browser.error();
    return browser ? std::move(*browser) : nullptr;
  }

  // The page of `profile` goes to the blocked address.
  void go_to_blocked_address(const std::string& profile) { tallowen::test::write_file(dir_ / (profile + ".go"), "go"); }

  // Waits until the foreground window shows the start page.
  void wait_for_start_page() {
    const auto drawn_by = Clock::now() + std::chrono::seconds(60);
    while (desktop_.window_title(desktop_.foreground_window()).value_or("").find("Start") == std::string::npos) {
      ASSERT_LT(Clock::now(), drawn_by) << "the browser never showed its start page";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // Waits until the foreground window's tree shows the address bar: the watcher leaves a window whose tree showed
  // no bar alone for a minute, so it starts once the tree is built.
  void wait_for_address_bar() {
    const auto exposed_by = Clock::now() + std::chrono::seconds(60);
    while (!address_bar_exposed(desktop_, desktop_.foreground_window())) {
      ASSERT_LT(Clock::now(), exposed_by) << "the browser's accessibility tree never showed its address bar";
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  void start_watching() {
    friction_ = std::thread([this] { run_web_friction(watcher_, exchange_); });
  }

  // Ends the watcher's thread as the application's exit does.
  void stop_watching() {
    if (!friction_.joinable()) return;
    runtime::APP_EXITING.store(true);
    exchange_.publish(std::vector<std::string>{}, std::vector<FrictionEntry>{});
    friction_.join();
    runtime::APP_EXITING.store(false);
  }

  // The session tick: the policy refreshed twice a second and the landed redirects taken, until `done` (given
  // the redirects so far) or 60 s.
  std::vector<RedirectRecord> keep_blocking(const std::function<bool(const std::vector<RedirectRecord>&)>& done) {
    std::vector<RedirectRecord> hits;
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    while (!done(hits) && Clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      exchange_.publish(sites_, entries_);
      for (RedirectRecord& record : exchange_.take_hits()) hits.push_back(std::move(record));
    }
    return hits;
  }

  bool browser_request_in_force() const {
    return std::filesystem::exists(dir_ / "runtime" / "app.tallowen.desktop" / "browser-accessibility");
  }

  static std::size_t restart_problems() {
    return std::ranges::count_if(tallowen::runtime::window_problems(), [](const tallowen::runtime::WindowProblem& n) {
      return n.kind == tallowen::runtime::kBrowserRestart;
    });
  }

  static constexpr const char* kLauncher = "/usr/bin/chromium";
  static inline const std::filesystem::path kDropIn = test::build_path("packaging/chromium.d/tallowen");

  std::string unshare_;
  tallowen::test::TempDir dir_;
  tallowen::test::ScopedEnvironment environment_;
  std::unique_ptr<tallowen::test::XvfbServer> display_;
  std::unique_ptr<tallowen::test::PrivateSessionBus> bus_;
  std::unique_ptr<tallowen::test::ChildProcess> accessibility_;
  const std::vector<std::string> sites_{kBlockedHost};
  const std::vector<FrictionEntry> entries_{{sites_, 7}};
  FrictionExchange exchange_;
  const std::string page_url_ = tallowen::platform::file_url_from_path(shipped_block_page().string()).value();
  BarTimes times_;
  TimedDesktop desktop_{tallowen::platform::make_desktop_automation(), times_};
  FrictionWatcher watcher_{FrictionTools{desktop_, exchange_, tallowen::platform::clock(),
                                         [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }},
                           page_url_, tell_browser_restart};
  std::thread friction_;
  std::optional<tallowen::test::ScopedLogSink> printed_log_;
};

TEST_F(RealBrowser, ABlockedAddressInChromiumStartedFromItsLauncherEndsOnTheBlockPage) {
  // The block is on: the watcher's first turn asks the browsers that start to expose their tree.
  watcher_.turn();
  ASSERT_TRUE(browser_request_in_force());
  const auto browser = start_browser("profile", true);
  ASSERT_NE(browser, nullptr);
  wait_for_start_page();
  wait_for_address_bar();

  start_watching();
  go_to_blocked_address("profile");
  const std::vector<RedirectRecord> hits = keep_blocking([](const auto& landed) { return !landed.empty(); });
  stop_watching();
  EXPECT_FALSE(browser_request_in_force()) << "the request goes with the application";

  // The landing is reported only once the bar showed the block page address of this redirect.
  EXPECT_EQ(hits, (std::vector<RedirectRecord>{{7}}));
  std::lock_guard lock(times_.mutex);
  ASSERT_TRUE(times_.blocked_seen.has_value()) << "the bar never showed the blocked address";
  ASSERT_TRUE(times_.block_page_seen.has_value()) << "the bar never showed the block page";
  // The page shows the host: its title (text only) names it.
  EXPECT_NE(desktop_.last_title().find(kBlockedHost), std::string::npos) << desktop_.last_title();
  EXPECT_EQ(restart_problems(), 0u);
  std::printf("blocked address first seen -> block page in the bar: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         *times_.block_page_seen - *times_.blocked_seen)
                                         .count()));
}

TEST_F(RealBrowser, AChromiumOpenBeforeTheBlockIsToldToRestartOnceAndReachesTheBlockPageAfterwards) {
  // Opened before the session: nothing asked it for its tree.
  ASSERT_FALSE(browser_request_in_force());
  auto browser = start_browser("before", false);
  ASSERT_NE(browser, nullptr);
  wait_for_start_page();

  // The block begins: the window is told once, however long the browser stays in the foreground.
  start_watching();
  keep_blocking([](const auto&) { return restart_problems() == 1; });
  ASSERT_EQ(restart_problems(), 1u) << "the window was never told to restart the browser";
  tallowen::runtime::withdraw_window_problem(tallowen::runtime::kBrowserRestart);  // the user read it
  const auto later = Clock::now() + std::chrono::seconds(7);  // past the watcher's next look at the window
  keep_blocking([&](const auto&) { return Clock::now() >= later; });
  EXPECT_EQ(restart_problems(), 0u) << "told again";
  ASSERT_TRUE(browser_request_in_force());

  // The user closes the browser and opens it again, the normal way, while the block runs.
  stop_watching();
  browser.reset();
  exchange_.publish(sites_, entries_);
  watcher_.turn();
  ASSERT_TRUE(browser_request_in_force());
  browser = start_browser("after", true);
  ASSERT_NE(browser, nullptr);
  wait_for_start_page();
  wait_for_address_bar();
  start_watching();
  go_to_blocked_address("after");
  const std::vector<RedirectRecord> hits = keep_blocking([](const auto& landed) { return !landed.empty(); });
  EXPECT_EQ(hits, (std::vector<RedirectRecord>{{7}}));
  EXPECT_EQ(restart_problems(), 0u);
}

}  // namespace
}  // namespace tallowen::friction
