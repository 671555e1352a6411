// Web friction against Debian's chromium as a user starts it: through its launcher /usr/bin/chromium, with no
// flag of the test's on its command line, on a private X server with a session bus and the accessibility bus its
// launcher runs with the desktop's defaults (assistive technologies off). A session blocks
// "example-blocked.test" and the user goes there in each way one opens a site: typed into the address bar with
// synthetic keys (XTest) and Enter, a URL on the command line, a URL handed to the running browser, and a page's
// own script. The watcher sends the tab to the block page through the browser's own bar. A browser opened before
// the block is told once to restart; one whose start does not read the request is told once that it cannot be
// followed. Printed: the time from the bar first showing the blocked address, as the test's own reader of the
// bar sees it, to the bar showing the block page.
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
#include "support/desktop_session.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"
#include "support/x_keys.hpp"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

namespace tallowen::friction {
namespace {

using tallowen::platform::DesktopAutomation;
using tallowen::platform::UiElement;
using tallowen::platform::UiValue;
using tallowen::platform::WindowHandle;
using tallowen::test::shipped_block_page;
using Clock = std::chrono::steady_clock;

constexpr const char* kBlockedHost = "example-blocked.test";
constexpr const char* kAtSpiLauncher = "/usr/libexec/at-spi-bus-launcher";
constexpr const char* kLauncher = "/usr/bin/chromium";

// The bar of the window's tree, found the way a screen reader would (no limits, for the test's own reading).
std::shared_ptr<UiElement> find_address_bar(DesktopAutomation& desktop, WindowHandle window) {
  auto root = desktop.element_from_window(window);
  if (!root || *root == nullptr) return nullptr;
  std::vector<std::shared_ptr<UiElement>> pending{*root};
  for (std::size_t examined = 0; !pending.empty() && examined < 5'000; ++examined) {
    std::shared_ptr<UiElement> element = std::move(pending.back());
    pending.pop_back();
    auto name = element->class_name();
    if (name && name->ends_with("OmniboxViewViews")) return element;
    if (auto document = element->is_document(); !document || *document) continue;  // page content
    for (auto child = element->first_child(); child && *child != nullptr; child = (*child)->next_sibling()) {
      pending.push_back(*child);
    }
  }
  return nullptr;
}

// The test's own reader of the foreground browser's address bar, on a desktop connection of its own, twenty
// times a second: when the bar first showed the blocked address, and when it showed the block page after that.
class BarWatch {
 public:
  explicit BarWatch(std::string block_page) : block_page_(std::move(block_page)) {}
  ~BarWatch() { stop(); }

  void start() {
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // When the bar first showed the blocked address, and the block page after it.
  std::optional<Clock::time_point> blocked_seen() {
    std::lock_guard lock(mutex_);
    return blocked_seen_;
  }
  std::optional<Clock::time_point> block_page_seen() {
    std::lock_guard lock(mutex_);
    return block_page_seen_;
  }
  // Whether the watch holds the foreground window's bar and reads it.
  bool reading() const { return reading_; }

 private:
  void run() {
    std::unique_ptr<DesktopAutomation> desktop = tallowen::platform::make_desktop_automation();
    while (!stopping_ && !desktop->connect()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::shared_ptr<UiValue> value;
    WindowHandle window = 0;
    while (!stopping_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (desktop->foreground_window() != window) value.reset();
      if (value == nullptr) {
        window = desktop->foreground_window();
        const std::shared_ptr<UiElement> bar = find_address_bar(*desktop, window);
        if (bar == nullptr) continue;
        auto found = bar->value_pattern();
        if (!found || *found == nullptr) continue;
        value = *found;
      }
      auto text = value->current_value();
      reading_ = text.has_value();
      if (!text) {
        value.reset();
        continue;
      }
      std::lock_guard lock(mutex_);
      const auto parsed = parse_bar_url(*text);
      if (!blocked_seen_ && parsed && parsed->url.host.ends_with(kBlockedHost)) blocked_seen_ = Clock::now();
      if (!block_page_seen_ && is_block_page_url(*text, block_page_)) block_page_seen_ = Clock::now();
    }
  }

  const std::string block_page_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> reading_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::optional<Clock::time_point> blocked_seen_;
  std::optional<Clock::time_point> block_page_seen_;
};

// The user of the shortcut test: on desktop connections of their own, watches the foreground browser's bar
// a few hundred times a second and, the moment it shows the block page address as typed (written, not yet
// submitted), holds Shift down for `hold` (XTest, as `xdotool keydown shift` does), then lets it go. Meanwhile
// it notes any other window coming to the front and every text the bar shows.
class ShiftAtTheBlockPage {
 public:
  ShiftAtTheBlockPage(std::string display, std::string block_page, std::chrono::milliseconds hold)
      : display_(std::move(display)), block_page_(std::move(block_page)), hold_(hold) {
    thread_ = std::thread([this] { run(); });
  }
  ~ShiftAtTheBlockPage() {
    stopping_ = true;
    thread_.join();
  }
  // Whether it reads the bar (keys sent before may come before it looks).
  bool reading() const { return reading_; }
  bool pressed() const { return pressed_; }
  bool released() const { return released_; }
  std::optional<WindowHandle> other_window() {
    std::lock_guard lock(mutex_);
    return other_window_;
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  void run() {
    tallowen::test::XKeys keys(display_);
    xcb_connection_t* connection = xcb_connect(display_.c_str(), nullptr);
    const std::optional<xcb_keycode_t> shift = keys.keycode(tallowen::test::kKeyShift);
    std::unique_ptr<DesktopAutomation> desktop = tallowen::platform::make_desktop_automation();
    while (!stopping_ && !desktop->connect()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const WindowHandle window = desktop->foreground_window();
    std::shared_ptr<UiElement> bar;
    std::shared_ptr<UiValue> value;
    std::optional<Clock::time_point> release_at;
    for (uint64_t turn = 0; !stopping_; ++turn) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (const WindowHandle front = turn % 16 == 0 ? desktop->foreground_window() : window; front != window) {
        std::lock_guard lock(mutex_);
        if (!other_window_) other_window_ = front;
      }
      if (release_at && Clock::now() >= *release_at) {
        xcb_test_fake_input(connection, XCB_KEY_RELEASE, *shift, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_flush(connection);
        release_at.reset();
        released_ = true;
      }
      if (value == nullptr) {
        bar = find_address_bar(*desktop, window);
        if (bar == nullptr) continue;
        auto found = bar->value_pattern();
        if (found && *found != nullptr) value = *found;
        continue;
      }
      auto text = value->current_value();
      if (!text) continue;
      reading_ = true;
      {
        std::lock_guard lock(mutex_);
        if (texts_.empty() || texts_.back() != *text) texts_.push_back(*text);
      }
      // Written, not yet submitted: the bar shows the address as typed (a loaded local page shows as a path).
      if (pressed_ || !shift || !text->starts_with("file://") || !is_block_page_url(*text, block_page_)) continue;
      xcb_test_fake_input(connection, XCB_KEY_PRESS, *shift, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
      xcb_flush(connection);
      pressed_ = true;
      release_at = Clock::now() + hold_;
    }
    if (release_at) {
      xcb_test_fake_input(connection, XCB_KEY_RELEASE, *shift, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
      xcb_flush(connection);
    }
    xcb_disconnect(connection);
  }

  const std::string display_;
  const std::string block_page_;
  const std::chrono::milliseconds hold_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> reading_{false};
  std::atomic<bool> pressed_{false};
  std::atomic<bool> released_{false};
  std::mutex mutex_;
  std::optional<WindowHandle> other_window_;
  std::vector<std::string> texts_;
  std::thread thread_;
};

// A desktop session as a user's: an X server, a session bus and its accessibility bus, all private to the test; a
// session that blocks kBlockedHost; and the watcher on the real desktop. The browser is Debian's chromium
// started by its launcher, which sources every file of /etc/chromium.d: the test binds a folder of its own there,
// in a mount namespace of the browser's alone (the machine's /etc is never touched), holding Debian's files, the
// package's drop-in as the build configured it, and a file adding --no-sandbox (the test runs as root, and
// Chromium refuses to start as root with its sandbox: a root desktop's administrator would need the same file).
// Each browser user is a home folder of its own, where the launcher and Chromium keep the profile.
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

    // The launcher's folder as the package leaves it (Debian's files and ours), and one as it is without ours.
    for (const char* folder : {"chromium.d", "chromium.d-without-tallowen"}) {
      std::filesystem::create_directories(dir_ / folder);
      for (const auto& entry : std::filesystem::directory_iterator("/etc/chromium.d"))
        std::filesystem::copy(entry.path(), dir_ / folder / entry.path().filename());
      tallowen::test::write_file(dir_ / folder / "no-sandbox-as-root",
                                 "export CHROMIUM_FLAGS=\"$CHROMIUM_FLAGS --no-sandbox\"\n");
    }
    std::filesystem::copy(kDropIn, dir_ / "chromium.d" / "tallowen");
    tallowen::test::write_file(
        dir_ / "start.html",
        "<!doctype html><title>Start</title><p>start</p>"
        "<script>addEventListener('keydown', function (e) {"
        " if (e.key === 'g') location.href = 'http://example-blocked.test/'; });</script>");

    display_ = tallowen::test::XvfbServer::start().value();
    std::filesystem::create_directories(dir_ / "runtime");
    std::filesystem::permissions(dir_ / "runtime", std::filesystem::perms::owner_all);
    environment_.set("HOME", (dir_ / "home").string());
    environment_.set("XDG_RUNTIME_DIR", (dir_ / "runtime").string());
    environment_.set("DISPLAY", display_->display());
    for (const char* name : {"AT_SPI_BUS_ADDRESS", "ACCESSIBILITY_ENABLED", "CHROMIUM_FLAGS", "XDG_CONFIG_HOME"})
      environment_.set(name, std::nullopt);
    std::filesystem::create_directories(dir_ / "bus");
    bus_ = tallowen::test::PrivateSessionBus::start(dir_ / "bus").value();
    environment_.set("DBUS_SESSION_BUS_ADDRESS", bus_->address());
    auto accessibility = tallowen::test::ChildProcess::spawn({kAtSpiLauncher, "--launch-immediately"}, {});
    ASSERT_TRUE(accessibility.has_value()) << accessibility.error();
    accessibility_ = std::move(*accessibility);

    exchange_.publish(sites_, entries_);
    exchange_.attach_thread();
    // The accessibility bus comes up a moment after its launcher starts, so the first connections may be refused.
    const auto reachable_by = Clock::now() + std::chrono::seconds(60);
    for (auto connected = desktop_->connect(); !connected; connected = desktop_->connect()) {
      ASSERT_LT(Clock::now(), reachable_by) << "the desktop never became reachable: " << connected.error();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    printed_log_.emplace([began = Clock::now()](const tallowen::platform::LogRecord& record) {
      const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
      std::fprintf(stderr, "[+%lld ms] [%s] %s\n", static_cast<long long>(at.count()), record.target.c_str(),
                   record.message.c_str());
    });
    bar_watch_.start();
  }

  void TearDown() override {
    bar_watch_.stop();
    stop_watching();
    printed_log_.reset();
  }

  // Chromium as the user starts it: `chromium [address]`, in the user's home folder. `with_request`: the launcher's
  // folder holds the package's drop-in.
  std::unique_ptr<tallowen::test::ChildProcess> start_browser(const std::string& user, std::optional<std::string> address,
                                                              bool with_request = true) {
    std::vector<std::string> command{
        unshare_, "--mount", "--propagation", "private", "/bin/sh", "-c",
        "mount --bind \"$0\" /etc/chromium.d && exec \"$@\"",
        (dir_ / (with_request ? "chromium.d" : "chromium.d-without-tallowen")).string(), kLauncher};
    if (address) command.push_back(*address);
    auto browser = tallowen::test::ChildProcess::spawn(
        command, {.set_env = {{"HOME", (dir_ / user).string()}}, .unset_env = {}, .pass_fd = std::nullopt});
    EXPECT_TRUE(browser.has_value()) << browser.error();
    return browser ? std::move(*browser) : nullptr;
  }

  std::string start_page() const { return tallowen::platform::file_url_from_path((dir_ / "start.html").string()).value(); }

  // Waits until the foreground window's title holds the text.
  void wait_for_title(const std::string& text) {
    const auto shown_by = Clock::now() + std::chrono::seconds(60);
    while (desktop_->window_title(desktop_->foreground_window()).value_or("").find(text) == std::string::npos) {
      ASSERT_LT(Clock::now(), shown_by) << "the browser never showed \"" << text << "\" in its title";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // Waits until the foreground browser's tree shows its address bar and the bar watch reads it: the keys below go
  // to a browser ready for them, and the watch sees the blocked address however briefly the bar shows it.
  void wait_for_address_bar() {
    const auto exposed_by = Clock::now() + std::chrono::seconds(60);
    while (find_address_bar(*desktop_, desktop_->foreground_window()) == nullptr || !bar_watch_.reading()) {
      ASSERT_LT(Clock::now(), exposed_by) << "the browser's accessibility tree never showed its address bar";
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  // The user types the address into the bar (Control+L puts the keyboard there) and presses Enter.
  void type_into_address_bar(const std::string& text) {
    tallowen::test::XKeys keys(display_->display());
    ASSERT_TRUE(keys.connected());
    ASSERT_TRUE(keys.press({tallowen::test::kKeyControl, 'l'}));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the bar selects its text as it takes the keyboard
    ASSERT_TRUE(keys.type(text));
    ASSERT_TRUE(keys.press({tallowen::test::kKeyReturn}));
  }

  void start_watching() {
    friction_ = std::thread([this] { run_web_friction(watcher_, exchange_); });
  }

  // The watcher runs and the browsers that start are asked for their tree (the launcher reads the request then).
  void begin_watched_block() {
    start_watching();
    keep_blocking([&](const auto&) { return browser_request_in_force(); });
    ASSERT_TRUE(browser_request_in_force());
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
  std::vector<RedirectRecord> keep_blocking_until_landed() {
    return keep_blocking([](const auto& landed) { return !landed.empty(); });
  }

  // The redirect landed once. Printed: how long the bar took from showing the blocked address to showing the
  // block page, or, for a new window (whose bar may show the address before the test's reader finds the bar),
  // from the window's title first naming the blocked site.
  void expect_landed_once(const std::vector<RedirectRecord>& hits, const char* road,
                          std::optional<Clock::time_point> window_shown = std::nullopt) {
    EXPECT_EQ(hits, (std::vector<RedirectRecord>{{7}})) << road;
    bar_watch_.stop();
    const std::optional<Clock::time_point> shown = window_shown ? window_shown : bar_watch_.blocked_seen();
    const std::optional<Clock::time_point> landed = bar_watch_.block_page_seen();
    ASSERT_TRUE(shown.has_value()) << road << ": the bar never showed the blocked address";
    ASSERT_TRUE(landed.has_value()) << road << ": the bar never showed the block page";
    std::printf("%s: %s -> block page in the bar: %lld ms\n", road,
                window_shown ? "window titled with the blocked site" : "blocked address in the bar",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(*landed - *shown).count()));
  }

  bool browser_request_in_force() const {
    return std::filesystem::exists(dir_ / "runtime" / "app.tallowen.desktop" / "browser-accessibility");
  }

  std::vector<BrowserNotice> told() {
    std::lock_guard lock(told_mutex_);
    return told_;
  }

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
  BarWatch bar_watch_{block_page_url(page_url_, kBlockedHost)};
  std::unique_ptr<DesktopAutomation> desktop_ = tallowen::platform::make_desktop_automation();
  std::unique_ptr<DesktopAutomation> watched_desktop_ = tallowen::platform::make_desktop_automation();
  std::mutex told_mutex_;
  std::vector<BrowserNotice> told_;
  FrictionWatcher watcher_{FrictionTools{*watched_desktop_, exchange_, tallowen::platform::clock(),
                                         [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }},
                           page_url_, [this](BrowserNotice notice) {
                             std::lock_guard lock(told_mutex_);
                             told_.push_back(notice);
                           }};
  std::thread friction_;
  std::optional<tallowen::test::ScopedLogSink> printed_log_;
};

TEST_F(RealBrowser, AnAddressTypedIntoTheBarAndEnteredEndsOnTheBlockPage) {
  begin_watched_block();
  const auto browser = start_browser("user", start_page());
  ASSERT_NE(browser, nullptr);
  wait_for_title("Start");
  wait_for_address_bar();

  type_into_address_bar(kBlockedHost);
  const std::vector<RedirectRecord> hits = keep_blocking_until_landed();
  stop_watching();
  EXPECT_FALSE(browser_request_in_force()) << "the request goes with the application";
  expect_landed_once(hits, "typed");
  // The page shows the host: its title (text only) names it.
  EXPECT_NE(desktop_->window_title(desktop_->foreground_window()).value_or("").find(kBlockedHost), std::string::npos);
  EXPECT_TRUE(told().empty());
}

TEST_F(RealBrowser, AnAddressOnTheCommandLineEndsOnTheBlockPage) {
  begin_watched_block();
  const auto browser = start_browser("user", "http://example-blocked.test/");
  ASSERT_NE(browser, nullptr);
  wait_for_title(kBlockedHost);
  const Clock::time_point shown = Clock::now();
  expect_landed_once(keep_blocking_until_landed(), "command line", shown);
}

TEST_F(RealBrowser, AnAddressHandedToTheRunningBrowserEndsOnTheBlockPage) {
  begin_watched_block();
  const auto browser = start_browser("user", start_page());
  ASSERT_NE(browser, nullptr);
  wait_for_title("Start");
  wait_for_address_bar();
  // Another `chromium ADDRESS` passes the address to the browser running in that home and ends; a new tab opens.
  const auto handing = start_browser("user", "http://www.example-blocked.test/");
  ASSERT_NE(handing, nullptr);
  expect_landed_once(keep_blocking_until_landed(), "handed to the running browser");
  EXPECT_TRUE(handing->wait_for_exit(std::chrono::seconds(30)).has_value());
}

TEST_F(RealBrowser, APageThatGoesThereByItselfEndsOnTheBlockPage) {
  begin_watched_block();
  const auto browser = start_browser("user", start_page());
  ASSERT_NE(browser, nullptr);
  wait_for_title("Start");
  wait_for_address_bar();
  tallowen::test::XKeys keys(display_->display());
  ASSERT_TRUE(keys.press({'g'}));  // the page's script goes to the blocked address, as a link would
  expect_landed_once(keep_blocking_until_landed(), "page script");
}

TEST_F(RealBrowser, AChromiumOpenBeforeTheBlockIsToldToRestartOnceAndReachesTheBlockPageAfterwards) {
  // Opened before the session: nothing asked it for its tree.
  ASSERT_FALSE(browser_request_in_force());
  exchange_.publish(std::vector<std::string>{}, std::vector<FrictionEntry>{});
  auto browser = start_browser("user", start_page());
  ASSERT_NE(browser, nullptr);
  wait_for_title("Start");

  // The block begins: the user is told once, however long the browser stays in the foreground.
  exchange_.publish(sites_, entries_);
  start_watching();
  keep_blocking([&](const auto&) { return !told().empty(); });
  ASSERT_EQ(told(), std::vector{BrowserNotice::restart}) << "the user was never told to restart the browser";
  const auto later = Clock::now() + std::chrono::seconds(7);  // past the watcher's next look at the window
  keep_blocking([&](const auto&) { return Clock::now() >= later; });
  EXPECT_EQ(told().size(), 1u) << "told again";
  ASSERT_TRUE(browser_request_in_force());

  // The user closes the browser and opens it again, the normal way, while the block runs.
  browser.reset();
  browser = start_browser("user", start_page());
  ASSERT_NE(browser, nullptr);
  wait_for_title("Start");
  wait_for_address_bar();
  type_into_address_bar(kBlockedHost);
  expect_landed_once(keep_blocking_until_landed(), "typed after a restart");
  EXPECT_EQ(told().size(), 1u);
}

TEST_F(RealBrowser, ABrowserWhoseStartDoesNotReadTheRequestIsToldOnceThatItCannotBeFollowed) {
  // Started during the block, but without the package's drop-in: as Chrome, Brave, Vivaldi or Edge start.
  begin_watched_block();
  const auto browser = start_browser("user", start_page(), false);
  ASSERT_NE(browser, nullptr);
  wait_for_title("Start");
  keep_blocking([&](const auto&) { return !told().empty(); });
  const auto later = Clock::now() + std::chrono::seconds(7);
  keep_blocking([&](const auto&) { return Clock::now() >= later; });
  EXPECT_EQ(told(), std::vector{BrowserNotice::unwatched});
}

// The user presses Shift the moment the bar shows the block page address, before it is submitted, and lets it
// go after a tap as for a capital letter (100 ms, 300 ms), within the rewrite's time (1 s) or after it (2.5 s,
// 4 s); one browser per case, so that each stays within the time limit of an end-to-end case. Each time the tab
// ends on the block page or with the user's own address back in the bar, which keeps the keyboard; no key of the
// rewrite turns into a browser shortcut (Control+Shift+A would open the tab search, which takes the keyboard from
// the bar and gets the rest of the typing), and the bar never shows a shifted character or a mix of the two
// addresses. Printed: how the case ended.
class RealBrowserShift : public RealBrowser, public ::testing::WithParamInterface<int> {};

TEST_P(RealBrowserShift, NeverTurnsTheRewriteIntoAShortcut) {
  const std::chrono::milliseconds hold(GetParam());
  begin_watched_block();
  const std::string url = block_page_url(page_url_, kBlockedHost);
  const auto browser = start_browser("user", start_page());
  ASSERT_NE(browser, nullptr);
  wait_for_title("Start");
  wait_for_address_bar();
  const WindowHandle window = desktop_->foreground_window();

  ShiftAtTheBlockPage user(display_->display(), url, hold);
  const auto reading_by = Clock::now() + std::chrono::seconds(60);
  while (!user.reading()) {
    ASSERT_LT(Clock::now(), reading_by) << "the user's reader never read the bar";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  type_into_address_bar(kBlockedHost);
  // The redirect and the user's key, then time for a later look to finish what the key stopped: the case ends
  // with the block page loaded (the bar shows a local page as a path), or with the user's address in the bar a
  // while after the key came up.
  const std::string users_address = std::string("http://") + kBlockedHost + "/";
  const auto loaded = [&](const std::string& text) { return text.starts_with('/') && is_block_page_url(text, url); };
  std::optional<Clock::time_point> released;
  keep_blocking([&](const auto&) {
    if (!released && user.released()) released = Clock::now();
    if (!released) return false;
    const std::vector<std::string> texts = user.texts();
    if (!texts.empty() && loaded(texts.back())) return true;
    const auto waited = Clock::now() - *released;
    const bool users = !texts.empty() && same_address(texts.back(), users_address);
    return (users && waited > std::chrono::seconds(3)) || waited > std::chrono::seconds(12);
  });
  ASSERT_TRUE(user.pressed()) << "the bar never showed the block page address unsubmitted; it showed: "
                              << testing::PrintToString(user.texts());
  ASSERT_TRUE(user.released());

  EXPECT_EQ(user.other_window(), std::nullopt) << "another window took the keyboard";
  EXPECT_EQ(desktop_->foreground_window(), window);
  const std::shared_ptr<UiElement> bar = find_address_bar(*desktop_, window);
  ASSERT_NE(bar, nullptr);
  const auto text = (*bar->value_pattern())->current_value();
  ASSERT_TRUE(text.has_value());
  const bool on_block_page = loaded(*text);
  const bool users_text = same_address(*text, users_address);
  EXPECT_TRUE(on_block_page || users_text) << "the bar ended with \"" << *text << "\"";
  if (users_text) {
    const auto focused = bar->has_keyboard_focus();
    EXPECT_TRUE(focused && *focused) << "the bar lost the keyboard (to the tab search?)";
  }
  // Whatever the bar showed on the way was the start page, the user's address, the block page address or the
  // start of one of them as it was typed: never a shifted character or a mix.
  for (const std::string& shown : user.texts()) {
    const bool known = is_block_page_url(shown, url) || url.starts_with(shown) || same_address(shown, start_page()) ||
                       std::string_view(kBlockedHost).starts_with(shown) || same_address(shown, users_address);
    EXPECT_TRUE(known) << "the bar showed \"" << shown << "\"";
  }
  std::printf("Shift held %lld ms the moment the block page address showed: %s\n",
              static_cast<long long>(hold.count()),
              on_block_page ? "ended on the block page" : users_text ? "the user's address back" : "FAULT");
}

INSTANTIATE_TEST_SUITE_P(Holds, RealBrowserShift, ::testing::Values(100, 300, 1'000, 2'500, 4'000),
                         [](const ::testing::TestParamInfo<int>& held) { return "Held" + std::to_string(held.param) + "ms"; });

}  // namespace
}  // namespace tallowen::friction
