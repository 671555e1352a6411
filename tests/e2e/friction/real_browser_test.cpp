// Web friction against Debian's Chromium on a private X server with an accessibility bus: a session blocks
// "example-blocked.test", a page of the browser goes there, and the watcher sends the window to the block
// page through the browser's own address bar. The time from the first look at the blocked address to the
// bar showing the block page is printed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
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
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace tallowen::friction {
namespace {

// The block page as the build ships it beside the program (with the front end's fonts), else the source copy.
std::filesystem::path shipped_block_page() {
  const auto built = std::filesystem::path(TALLOWEN_BINARY_DIR) / "resources" / "blocked.html";
  if (std::filesystem::exists(built)) return built;
  return std::filesystem::path(TALLOWEN_SOURCE_DIR) / "resources" / "blocked.html";
}

using tallowen::platform::DesktopAutomation;
using tallowen::platform::KeySend;
using tallowen::platform::UiElement;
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

TEST(RealBrowser, ABlockedAddressInChromiumEndsOnTheBlockPage) {
  const auto chromium = tallowen::test::find_program("chromium");
  if (!chromium) GTEST_SKIP() << "Debian's chromium is not installed";
  if (!std::filesystem::exists(kAtSpiLauncher)) GTEST_SKIP() << "at-spi2-core is not installed";

  tallowen::test::TempDir dir;
  auto display = tallowen::test::XvfbServer::start();
  ASSERT_TRUE(display.has_value()) << display.error();
  std::filesystem::create_directories(dir / "bus");
  auto bus = tallowen::test::PrivateSessionBus::start(dir / "bus");
  ASSERT_TRUE(bus.has_value()) << bus.error();
  tallowen::test::ScopedEnvironment environment;
  environment.set("DISPLAY", (*display)->display());
  environment.set("DBUS_SESSION_BUS_ADDRESS", (*bus)->address());
  environment.unset("AT_SPI_BUS_ADDRESS");
  auto accessibility = tallowen::test::ChildProcess::spawn({kAtSpiLauncher, "--launch-immediately", "--a11y=1"}, {});
  ASSERT_TRUE(accessibility.has_value()) << accessibility.error();

  // The session: its policy is published now and refreshed twice a second, as the session tick does.
  FrictionExchange exchange;
  const std::vector<std::string> sites{kBlockedHost};
  const std::vector<FrictionEntry> entries{{sites, 7}};
  exchange.publish(sites, entries);

  const auto page_path = shipped_block_page();
  const std::string page_url = tallowen::platform::file_url_from_path(page_path.string()).value();
  BarTimes times;
  times.page = block_page_url(page_url, kBlockedHost);
  TimedDesktop desktop(tallowen::platform::make_desktop_automation(), times);
  FrictionWatcher watcher(FrictionTools{desktop, exchange, tallowen::platform::clock(),
                                        [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }},
                          page_url);
  exchange.attach_thread();

  // A page of the browser goes to the blocked address on its own, as a link would, once the policy is older
  // than its first 5 s.
  tallowen::test::write_file(dir / "start.html",
                             "<!doctype html><title>Start</title><p>start</p><script>setTimeout(function () {"
                             " location.href = 'http://example-blocked.test/'; }, 4000);</script>");
  tallowen::test::ChildProcess::Options browser_options;
  browser_options.set_env["ACCESSIBILITY_ENABLED"] = "1";
  auto browser = tallowen::test::ChildProcess::spawn(
      {chromium->string(), "--no-sandbox", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
       "--password-store=basic", "--force-renderer-accessibility", "--window-size=1200,800",
       "--user-data-dir=" + (dir / "profile").string(),
       tallowen::platform::file_url_from_path((dir / "start.html").string()).value()},
      browser_options);
  ASSERT_TRUE(browser.has_value()) << browser.error();

  // The watcher starts once the start page is drawn: a window whose accessibility tree is still being built
  // would be left alone for a minute.
  // The accessibility bus comes up a moment after its launcher starts, so the first connection may be refused.
  const auto drawn_by = Clock::now() + std::chrono::seconds(60);
  for (auto connected = desktop.connect(); !connected; connected = desktop.connect()) {
    ASSERT_LT(Clock::now(), drawn_by) << "the desktop never became reachable: " << connected.error();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  while (desktop.window_title(desktop.foreground_window()).value_or("").find("Start") == std::string::npos) {
    ASSERT_LT(Clock::now(), drawn_by) << "the browser never showed its start page";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  while (!address_bar_exposed(desktop, desktop.foreground_window())) {
    ASSERT_LT(Clock::now(), drawn_by) << "the browser's accessibility tree never showed its address bar";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  // The watcher's own records, shown with the test's output.
  tallowen::platform::set_log_sink([](const tallowen::platform::LogRecord& record) {
    std::fprintf(stderr, "[%s] %s\n", record.target.c_str(), record.message.c_str());
  });
  std::thread friction([&] { run_web_friction(watcher, exchange); });
  std::vector<RedirectRecord> hits;
  const auto give_up = Clock::now() + std::chrono::seconds(60);
  while (hits.empty() && Clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    exchange.publish(sites, entries);
    for (RedirectRecord& record : exchange.take_hits()) hits.push_back(std::move(record));
  }
  runtime::APP_EXITING.store(true);
  exchange.publish(std::vector<std::string>{}, std::vector<FrictionEntry>{});
  friction.join();
  tallowen::platform::set_log_sink(nullptr);
  runtime::APP_EXITING.store(false);

  // The landing is reported only once the bar showed the block page address of this redirect.
  EXPECT_EQ(hits, (std::vector<RedirectRecord>{{7}}));
  std::lock_guard lock(times.mutex);
  ASSERT_TRUE(times.blocked_seen.has_value()) << "the bar never showed the blocked address";
  ASSERT_TRUE(times.block_page_seen.has_value()) << "the bar never showed the block page";
  // The page shows the host: its title (text only) names it.
  EXPECT_NE(desktop.last_title().find(kBlockedHost), std::string::npos) << desktop.last_title();
  std::printf("blocked address first seen -> block page in the bar: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         *times.block_page_seen - *times.blocked_seen)
                                         .count()));
}

}  // namespace
}  // namespace tallowen::friction
