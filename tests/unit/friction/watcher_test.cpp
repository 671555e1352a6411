#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "friction/watcher.hpp"
#include "platform/fake/desktop_automation.hpp"
#include "runtime/app.hpp"
#include "runtime/notice_texts.hpp"
#include "runtime/recording_shell.hpp"
#include "runtime/window_problems.hpp"
#include "store/database.hpp"
#include "support/log_capture.hpp"

namespace tallowen::friction {
namespace {

using tallowen::platform::FakeDesktop;
using tallowen::platform::FakeElement;
using tallowen::platform::FakeWindow;
using tallowen::platform::WindowHandle;

constexpr const char* kBlockPage = "file:///opt/tallowen/resources/blocked.html";
constexpr const char* kLandedPage = "file:///opt/tallowen/resources/blocked.html#site=example-blocked.test";
constexpr uint32_t kWatchedBrowserPid = 4242;

struct ExitGuard {
  ~ExitGuard() { runtime::APP_EXITING.store(false); }
};

class Watcher : public ::testing::Test {
 protected:
  Watcher()
      : exchange_(&clock_),
        watcher_(FrictionTools{desktop_, exchange_, clock_,
                               [this](std::chrono::milliseconds pause) { clock_.advance_ms(pause.count()); }},
                 std::string(kBlockPage), [this](BrowserNotice notice) { told_.push_back(notice); }) {}

  void publish() {
    const std::vector<std::string> sites{"example-blocked.test"};
    const std::vector<FrictionEntry> entries{{sites, 7}};
    exchange_.publish(sites, entries);
  }

  // A turn after the given time; the policy is refreshed as the session tick would.
  WatcherStep turn_after(int64_t ms) {
    clock_.advance_ms(ms);
    publish();
    return watcher_.turn();
  }

  bool logged(tallowen::platform::LogLevel level, const std::string& message) const {
    const std::vector<std::string> messages = logs_.messages(level, "tallowen::friction");
    return std::ranges::find(messages, message) != messages.end();
  }

  std::size_t count(const std::string& call) const { return std::ranges::count(desktop_.calls, call); }

  std::size_t told(BrowserNotice notice) const { return std::ranges::count(told_, notice); }

  tallowen::test::LogCapture logs_;
  std::vector<BrowserNotice> told_;
  tallowen::platform::TestClock clock_;
  FrictionExchange exchange_;
  FakeDesktop desktop_;
  FrictionWatcher watcher_;
  ExitGuard exit_guard_;
};

TEST_F(Watcher, SleepsWithoutAPolicyAndNeverTouchesTheDesktop) {
  const WatcherStep step = watcher_.turn();
  EXPECT_FALSE(step.end);
  EXPECT_EQ(step.park, kIdlePark);
  EXPECT_EQ(desktop_.connect_calls, 0);
  EXPECT_TRUE(desktop_.calls.empty());
}

TEST_F(Watcher, SetsUpOnceAtTheFirstPolicyThenPassesEverySecond) {
  EXPECT_EQ(turn_after(0).park, kPassInterval);
  EXPECT_EQ(turn_after(1'000).park, kPassInterval);
  EXPECT_EQ(desktop_.connect_calls, 1);
  EXPECT_TRUE(logged(tallowen::platform::LogLevel::info, "web friction: active"));
}

TEST_F(Watcher, RedirectsABlockedPageAndReportsTheLanding) {
  auto bar = desktop_.add_browser_window(0x400001, kWatchedBrowserPid, "https://example-blocked.test/");
  desktop_.foreground = 0x400001;
  publish();
  for (int i = 0; i < 5; ++i) turn_after(1'000);  // the policy's first 5 s: looks only
  EXPECT_EQ(bar->value, "https://example-blocked.test/");
  turn_after(1'000);  // candidate
  turn_after(1'000);  // redirect
  EXPECT_EQ(bar->value, kLandedPage);
  EXPECT_EQ(count("enter:" + std::to_string(0x400001)), 1u);
  EXPECT_TRUE(logged(tallowen::platform::LogLevel::info, "web friction: navigation requested in the foreground browser window"));

  bar->focused = false;  // the page loaded
  for (int i = 0; i < 5; ++i) turn_after(1'000);
  EXPECT_EQ(exchange_.take_hits(), (std::vector<RedirectRecord>{{7}}));
  EXPECT_EQ(count("element_from_window"), 1u);  // the bar was found once and kept
}

// The main road: the user types a blocked address into the bar and presses Enter. Typed text that is not
// submitted stays as the user left it.
TEST_F(Watcher, ATypedAddressIsRedirectedOnceTheTabGoesThereAndNotBefore) {
  struct Case {
    const char* name;
    WindowHandle window;
    bool entered;
  };
  for (const Case c : {Case{"entered", 0x400001, true}, Case{"left without Enter", 0x500001, false}}) {
    SCOPED_TRACE(c.name);
    desktop_.calls.clear();
    auto bar =
        desktop_.add_browser_window(c.window, kWatchedBrowserPid, "/home/u/start.html", "file:///home/u/start.html");
    desktop_.foreground = c.window;
    publish();
    for (int i = 0; i < 6; ++i) turn_after(1'000);  // past the policy's first 5 s

    bar->focused = true;
    bar->value = "example-blocked.te";
    turn_after(1'000);
    bar->value = "example-blocked.test";
    turn_after(1'000);
    bar->focused = false;  // Enter moves the focus to the page; so does a click into it
    if (c.entered) desktop_.navigate(c.window, "chrome-error://chromewebdata/");
    for (int i = 0; i < (c.entered ? 2 : 30); ++i) turn_after(1'000);
    EXPECT_EQ(bar->value, c.entered ? std::string(kLandedPage) : std::string("example-blocked.test"));
    EXPECT_EQ(count("enter:" + std::to_string(c.window)), c.entered ? 1u : 0u);
    // The tab's new document is found where the old one was, without searching the window again.
    EXPECT_EQ(count("element_from_window"), 1u);
  }
}

// A blocked host first seen in the bar is looked at again once it has stayed 700 ms, not a whole pass later.
TEST_F(Watcher, ACandidateIsLookedAtAgainWhenItsDwellEnds) {
  auto bar = desktop_.add_browser_window(0x400001, kWatchedBrowserPid, "https://example.org/");
  desktop_.foreground = 0x400001;
  publish();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(turn_after(1'000).park, kPassInterval);
  bar->value = "https://example-blocked.test/";
  clock_.advance_ms(300);
  EXPECT_EQ(turn_after(0).park, std::chrono::milliseconds(kCandidateDwellMs)) << "the first look";
  EXPECT_EQ(turn_after(700).park, kPassInterval) << "the redirect";
  EXPECT_EQ(bar->value, kLandedPage);

  // While the tab still loads the page, the host is looked at again a little after each look until it settles.
  auto loading = desktop_.add_browser_window(0x500001, kWatchedBrowserPid, "https://example-blocked.test/a", "");
  desktop_.foreground = 0x500001;
  EXPECT_EQ(turn_after(1'000).park, std::chrono::milliseconds(kCandidateDwellMs));
  EXPECT_EQ(turn_after(700).park, std::chrono::milliseconds(kLoadingLookMs));
  EXPECT_EQ(turn_after(250).park, std::chrono::milliseconds(kLoadingLookMs));
  auto& page = desktop_.windows.at(0x500001).tab->children().back()->shown_page;
  page->address = "chrome-error://chromewebdata/";
  page->loading = false;
  turn_after(250);
  EXPECT_EQ(loading->value, "file:///opt/tallowen/resources/blocked.html#site=example-blocked.test");
}

// A browser busy starting answers slowly: a search that finds the bar but runs out of time before the tab's
// document hands the look to a pass of its own at once, which looks for the document again. A walk that ends
// without one looks again only 5 s later, while the bar is read at every pass.
TEST_F(Watcher, ASearchCutShortAfterTheBarLooksAtOnceAndFindsTheTabThen) {
  auto bar = desktop_.add_browser_window(0x400001, kWatchedBrowserPid, "https://example.org/");
  desktop_.foreground = 0x400001;
  bool slow = true;
  desktop_.before_call = [&](const std::string& call) {
    if (call == "value_pattern" && slow) clock_.advance_ms(kPassTime.count());
  };
  EXPECT_EQ(turn_after(0).park, std::chrono::milliseconds(0));
  slow = false;
  const WindowState& record = watcher_.windows().at(0x400001);
  EXPECT_NE(record.bar, nullptr);
  EXPECT_EQ(record.tab, nullptr);
  EXPECT_EQ(count("value"), 0u);
  turn_after(0);
  EXPECT_EQ(count("element_from_window"), 2u);
  EXPECT_NE(record.tab, nullptr);
  EXPECT_EQ(count("value"), 1u) << "the look";

  // A window whose tree shows no page at all: searched for one again every 5 s, its bar read meanwhile.
  desktop_.add_browser_window(0x500001, kWatchedBrowserPid, "https://example.org/");
  const auto& tab = desktop_.windows.at(0x500001).tab;
  tab->remove_child(tab->children().back());
  desktop_.foreground = 0x500001;
  desktop_.calls.clear();
  for (int i = 0; i < 9; ++i) turn_after(1'000);
  EXPECT_EQ(count("element_from_window"), 2u) << "at the first look and 5 s later";
  EXPECT_EQ(count("value"), 9u);
  EXPECT_EQ(bar->value, "https://example.org/");
}

TEST_F(Watcher, AFailedRewriteIsRetriedAfterFiveSecondsWithoutALanding) {
  auto bar = desktop_.add_browser_window(0x400001, kWatchedBrowserPid, "https://example-blocked.test/");
  desktop_.foreground = 0x400001;
  desktop_.failing.insert("set_focus");
  publish();
  for (int i = 0; i < 6; ++i) turn_after(1'000);  // the sixth look decides the redirect
  const auto& pending = std::get<RedirectPending>(watcher_.windows().at(0x400001).tracker.state);
  EXPECT_FALSE(pending.submitted);
  EXPECT_EQ(pending.deadline_ms, exchange_.now_ms() + 5'000);
  EXPECT_EQ(bar->value, "https://example-blocked.test/");
}

// The user presses a modifier key the moment the bar shows the block page address and holds it past the
// rewrite's time: nothing is typed or entered while it is down, and the look after it comes up submits the
// address, whose landing is then reported.
TEST_F(Watcher, AnAddressLeftInTheBarByAHeldKeyIsSubmittedOnceTheKeyIsUp) {
  auto bar = desktop_.add_browser_window(0x400001, kWatchedBrowserPid, "https://example-blocked.test/");
  desktop_.foreground = 0x400001;
  desktop_.before_call = [&](const std::string& call) {
    if (call == "modifier_held" && bar->value == kLandedPage) desktop_.modifier = true;
  };
  publish();
  for (int i = 0; i < 6; ++i) turn_after(1'000);  // the sixth look decides the redirect
  desktop_.before_call = nullptr;
  EXPECT_EQ(bar->value, kLandedPage);
  EXPECT_EQ(count("enter:" + std::to_string(0x400001)), 0u);
  ASSERT_TRUE(watcher_.windows().at(0x400001).left_text.has_value());

  for (int i = 0; i < 4; ++i) turn_after(250);  // still held
  EXPECT_EQ(count("enter:" + std::to_string(0x400001)), 0u);
  EXPECT_EQ(bar->value, kLandedPage);

  desktop_.modifier = false;
  const WatcherStep next = turn_after(250);
  EXPECT_EQ(count("enter:" + std::to_string(0x400001)), 1u);
  EXPECT_FALSE(watcher_.windows().at(0x400001).left_text.has_value());
  EXPECT_EQ(next.park, kPassInterval);

  bar->focused = false;  // the page loaded
  desktop_.navigate(0x400001, kLandedPage);
  for (int i = 0; i < 6; ++i) turn_after(1'000);
  EXPECT_EQ(exchange_.take_hits(), (std::vector<RedirectRecord>{{7}}));
}

TEST_F(Watcher, LooksOnlyAtForeignChromiumWindowsInTheForeground) {
  desktop_.add_browser_window(0x400001, desktop_.own_process_id, "https://example-blocked.test/");
  desktop_.foreground = 0x400001;
  turn_after(0);
  auto other = desktop_.add_browser_window(0x500001, kWatchedBrowserPid, "https://example-blocked.test/");
  desktop_.windows[0x500001].window_class = "Firefox";
  desktop_.foreground = 0x500001;
  turn_after(1'000);
  EXPECT_EQ(count("element_from_window"), 0u);
  EXPECT_TRUE(watcher_.windows().empty());

  desktop_.windows[0x500001].window_class = std::string(tallowen::platform::kChromiumWindowClass);
  turn_after(1'000);
  EXPECT_EQ(count("element_from_window"), 1u);
  EXPECT_TRUE(watcher_.windows().contains(0x500001));
}

TEST_F(Watcher, AWindowWithoutABarIsLeftAloneForAMinute) {
  FakeWindow& window = desktop_.windows[0x400001];
  window.process_id = kWatchedBrowserPid;
  window.root = std::make_shared<FakeElement>(desktop_, "BrowserRootView");
  window.root->add_child("ToolbarView")->add_child("ReloadButton");
  desktop_.foreground = 0x400001;
  turn_after(0);
  EXPECT_EQ(count("element_from_window"), 1u);
  turn_after(59'000);
  EXPECT_EQ(count("element_from_window"), 1u);
  turn_after(1'000);
  EXPECT_EQ(count("element_from_window"), 2u);
}

TEST_F(Watcher, SearchSkipsWebContentAndRetriesSoonWhenTheTreeIsNotReady) {
  desktop_.add_browser_window(0x400001, kWatchedBrowserPid, "x");
  FakeWindow& window = desktop_.windows[0x400001];
  // An address-bar class inside web content is page markup, not the browser's bar.
  window.root = std::make_shared<FakeElement>(desktop_, "BrowserRootView");
  auto web = window.root->add_child("ContentsWebView")->add_child("OmniboxViewViews");
  web->has_value = true;
  desktop_.foreground = 0x400001;
  turn_after(0);
  EXPECT_EQ(watcher_.windows().at(0x400001).bar, nullptr);
  EXPECT_EQ(watcher_.windows().at(0x400001).next_search_ms, exchange_.now_ms() + kSearchGiveUpMs);

  window.root = nullptr;  // no tree yet
  turn_after(60'000);
  EXPECT_EQ(watcher_.windows().at(0x400001).next_search_ms, exchange_.now_ms() + kSearchRetryMs);
}

TEST_F(Watcher, TracksAtMost64WindowsUntilOneCloses) {
  for (WindowHandle window = 1; window <= 65; ++window) {
    desktop_.add_browser_window(window, kWatchedBrowserPid, "https://example.org/");
    desktop_.foreground = window;
    turn_after(1'000);
  }
  EXPECT_EQ(watcher_.windows().size(), kMaxTrackedWindows);
  EXPECT_FALSE(watcher_.windows().contains(65));

  desktop_.windows.erase(3);
  turn_after(1'000);
  EXPECT_EQ(watcher_.windows().size(), kMaxTrackedWindows);
  EXPECT_TRUE(watcher_.windows().contains(65));
  EXPECT_FALSE(watcher_.windows().contains(3));
}

TEST_F(Watcher, AHandleReusedByAnotherProcessStartsOver) {
  desktop_.add_browser_window(0x400001, kWatchedBrowserPid, "https://example-blocked.test/");
  desktop_.foreground = 0x400001;
  publish();
  for (int i = 0; i < 5; ++i) turn_after(1'000);
  ASSERT_TRUE(std::holds_alternative<RedirectCandidate>(watcher_.windows().at(0x400001).tracker.state));

  desktop_.add_browser_window(0x400001, kWatchedBrowserPid + 1, "https://example-blocked.test/");
  turn_after(1'000);
  const WindowState& record = watcher_.windows().at(0x400001);
  EXPECT_EQ(record.process_id, kWatchedBrowserPid + 1);
  EXPECT_TRUE(std::holds_alternative<RedirectCandidate>(record.tracker.state));  // a first look again
  EXPECT_EQ(count("element_from_window"), 2u);
}

TEST_F(Watcher, LosingThePolicyForgetsBarsAndTrackers) {
  desktop_.add_browser_window(0x400001, kWatchedBrowserPid, "https://example-blocked.test/");
  desktop_.foreground = 0x400001;
  publish();
  for (int i = 0; i < 6; ++i) turn_after(1'000);
  clock_.advance_ms(30'001);  // no publish: the policy goes stale
  EXPECT_EQ(watcher_.turn().park, kIdlePark);
  const WindowState& record = watcher_.windows().at(0x400001);
  EXPECT_EQ(record.bar, nullptr);
  EXPECT_TRUE(std::holds_alternative<RedirectIdle>(record.tracker.state));
  EXPECT_FALSE(record.tracker.policy_generation.has_value());
}

TEST_F(Watcher, GivesUpAfterTheThirdFailedSetUp) {
  desktop_.failing.insert("connect");
  EXPECT_EQ(turn_after(0).park, kSetupRetryPark);
  EXPECT_EQ(turn_after(300'000).park, kSetupRetryPark);
  EXPECT_TRUE(turn_after(300'000).end);
  EXPECT_EQ(desktop_.connect_calls, 3);
  EXPECT_TRUE(
      logged(tallowen::platform::LogLevel::warn, "web friction: accessibility (AT-SPI) unavailable; layer off"));
}

TEST_F(Watcher, ThreeFailedPassesInARowParkForTheRestOfTheRun) {
  desktop_.before_call = [](const std::string& call) {
    if (call == "foreground_window") throw std::runtime_error("desktop gone");
  };
  turn_after(0);
  turn_after(1'000);
  EXPECT_EQ(turn_after(1'000).park, std::nullopt);
  EXPECT_TRUE(logged(tallowen::platform::LogLevel::warn, "web friction: a pass failed (1/3)"));
  EXPECT_TRUE(logged(tallowen::platform::LogLevel::warn, "web friction: a pass failed (3/3)"));
  EXPECT_TRUE(logged(tallowen::platform::LogLevel::warn, "web friction: parked for the rest of this run"));
  const std::size_t looks = count("foreground_window");
  EXPECT_EQ(turn_after(1'000).park, std::nullopt);
  EXPECT_EQ(count("foreground_window"), looks);
}

TEST_F(Watcher, ANormalPassResetsTheFailureCount) {
  bool fail = true;
  desktop_.before_call = [&](const std::string& call) {
    if (call == "foreground_window" && fail) throw std::runtime_error("desktop gone");
  };
  turn_after(0);
  turn_after(1'000);
  fail = false;
  turn_after(1'000);
  fail = true;
  EXPECT_EQ(turn_after(1'000).park, kPassInterval);
  EXPECT_FALSE(logged(tallowen::platform::LogLevel::warn, "web friction: a pass failed (3/3)"));
}

TEST_F(Watcher, EndsWhenTheApplicationExits) {
  runtime::APP_EXITING.store(true);
  EXPECT_TRUE(watcher_.turn().end);
}

TEST_F(Watcher, BrowsersAreAskedForTheirTreeWhileAPolicyIsCurrentAndTheRequestIsWithdrawnAfter) {
  clock_.set_wall_ms(1'768'809'600'000);
  turn_after(0);
  EXPECT_EQ(count("request_browser_accessibility"), 1u);
  EXPECT_EQ(desktop_.accessibility_until, 1'768'809'600'000 + kAccessibilityRequestMs);
  // Renewed once less than a minute of it is left, so that it never lapses while the block runs.
  for (int second = 1; second <= 60; ++second) turn_after(1'000);
  EXPECT_EQ(count("request_browser_accessibility"), 1u);
  turn_after(1'000);
  EXPECT_EQ(count("request_browser_accessibility"), 2u);
  EXPECT_EQ(desktop_.accessibility_until, 1'768'809'661'000 + kAccessibilityRequestMs);

  clock_.advance_ms(30'001);  // no publish: the block is over
  EXPECT_EQ(watcher_.turn().park, kIdlePark);
  EXPECT_EQ(desktop_.accessibility_until, std::nullopt);
  watcher_.turn();
  EXPECT_EQ(count("request_browser_accessibility"), 3u) << "withdrawn once";

  // The application exits during the next block: the request goes with it.
  turn_after(0);
  ASSERT_TRUE(desktop_.accessibility_until.has_value());
  runtime::APP_EXITING.store(true);
  EXPECT_TRUE(watcher_.turn().end);
  EXPECT_EQ(desktop_.accessibility_until, std::nullopt);
}

TEST_F(Watcher, ARequestThatCannotBeMadeIsLoggedOnceAndTriedAgain) {
  desktop_.failing.insert("request_browser_accessibility");
  turn_after(0);
  turn_after(1'000);
  EXPECT_EQ(count("request_browser_accessibility"), 2u);
  EXPECT_EQ(logs_.messages(tallowen::platform::LogLevel::warn, "tallowen::friction"),
            (std::vector<std::string>{"web friction: browsers that start cannot be asked for their address bar: "
                                      "runtime folder unavailable"}));
  desktop_.failing.clear();
  turn_after(1'000);
  EXPECT_TRUE(desktop_.accessibility_until.has_value());
}

TEST_F(Watcher, ABrowserOpenedBeforeTheBlockIsToldToRestartOncePerBlock) {
  using tallowen::platform::BrowserReach;
  // Without accessibility the browser's windows show no tree at all.
  desktop_.windows[0x400001].process_id = kWatchedBrowserPid;
  desktop_.windows[0x400002].process_id = kWatchedBrowserPid;
  desktop_.browsers[kWatchedBrowserPid] = {.started_ns = 10, .reach = BrowserReach::restart};
  desktop_.foreground = 0x400001;
  turn_after(0);
  EXPECT_TRUE(told_.empty()) << "a browser's tree may follow its window a moment later";
  turn_after(5'000);  // the next search: still no tree
  EXPECT_EQ(told_, std::vector{BrowserNotice::restart});
  for (int second = 0; second < 12; ++second) turn_after(1'000);  // searched again, not told again
  desktop_.foreground = 0x400002;                                  // another window of the same browser
  turn_after(1'000);
  turn_after(5'000);
  EXPECT_EQ(told_.size(), 1u);
  EXPECT_EQ(count("element_from_window"), 6u) << "searched every 5 s";
  EXPECT_TRUE(logged(tallowen::platform::LogLevel::info,
                     "web friction: a browser opened before the block must be restarted"));

  // The next block tells again while that browser still runs.
  clock_.advance_ms(30'001);
  watcher_.turn();
  turn_after(0);
  EXPECT_EQ(told(BrowserNotice::restart), 2u);

  // A window with a tree is not asked about its browser.
  desktop_.add_browser_window(0x600001, kWatchedBrowserPid, "https://example.org/");
  desktop_.foreground = 0x600001;
  const std::size_t asked = count("browser_start");
  turn_after(1'000);
  turn_after(1'000);
  EXPECT_EQ(count("browser_start"), asked);
  EXPECT_EQ(told_.size(), 2u);
}

// A browser started with its accessibility on registers its tree a moment after its window shows: the window is
// searched again at every pass until the tree is there, and nobody is told anything.
TEST_F(Watcher, ABrowserWhoseTreeIsOnItsWayIsSearchedAgainAtTheNextPass) {
  using tallowen::platform::BrowserReach;
  desktop_.windows[0x400001].process_id = kWatchedBrowserPid;
  desktop_.browsers[kWatchedBrowserPid] = {.started_ns = 10, .reach = BrowserReach::exposed};
  desktop_.foreground = 0x400001;
  publish();
  turn_after(1'000);
  turn_after(1'000);
  EXPECT_EQ(count("element_from_window"), 2u);
  auto bar = desktop_.add_browser_window(0x400001, kWatchedBrowserPid, "https://example-blocked.test/");
  turn_after(1'000);
  EXPECT_NE(watcher_.windows().at(0x400001).bar, nullptr);
  for (int i = 0; i < 4; ++i) turn_after(1'000);  // the policy's first 5 s, then the first look and 700 ms more
  EXPECT_EQ(bar->value, kLandedPage);

  // One whose start shows nothing of its accessibility (started by hand with it on, say) and whose tree shows
  // at the next search is not reported either.
  desktop_.windows[0x500001].process_id = kWatchedBrowserPid + 1;
  desktop_.browsers[kWatchedBrowserPid + 1] = {.started_ns = 20, .reach = BrowserReach::unreachable};
  desktop_.foreground = 0x500001;
  turn_after(1'000);
  desktop_.add_browser_window(0x500001, kWatchedBrowserPid + 1, "https://example.org/");
  turn_after(5'000);
  EXPECT_NE(watcher_.windows().at(0x500001).bar, nullptr);
  EXPECT_TRUE(told_.empty());
}

TEST_F(Watcher, ABrowserTheRequestNeverReachesIsToldOncePerStart) {
  using tallowen::platform::BrowserReach;
  const uint32_t chrome = kWatchedBrowserPid;
  desktop_.windows[0x400001].process_id = chrome;
  desktop_.browsers[chrome] = {.started_ns = 10, .reach = BrowserReach::unreachable};
  desktop_.foreground = 0x400001;
  turn_after(0);
  EXPECT_TRUE(told_.empty());
  turn_after(5'000);
  EXPECT_EQ(told_, std::vector{BrowserNotice::unwatched});
  EXPECT_TRUE(logged(tallowen::platform::LogLevel::info,
                     "web friction: a browser that does not expose its address bar is in front; its blocked sites "
                     "fail to load instead of showing the block page"));

  // Another block: the same start of that browser is not told again, even in a window of its own.
  clock_.advance_ms(30'001);
  watcher_.turn();
  desktop_.windows[0x400002].process_id = chrome;
  desktop_.foreground = 0x400002;
  turn_after(0);
  turn_after(5'000);
  EXPECT_EQ(told_.size(), 1u);

  // The user restarts it (the same process id may come back): a new start is told once more.
  desktop_.windows.erase(0x400001);
  desktop_.windows.erase(0x400002);
  desktop_.windows[0x400003].process_id = chrome;
  desktop_.browsers[chrome] = {.started_ns = 99, .reach = BrowserReach::unreachable};
  desktop_.foreground = 0x400003;
  turn_after(1'000);
  turn_after(5'000);
  turn_after(5'000);
  EXPECT_EQ(told_, (std::vector{BrowserNotice::unwatched, BrowserNotice::unwatched}));

  // Another user's browser (its start unreadable) is never reported.
  desktop_.windows[0x700001].process_id = 777;
  desktop_.foreground = 0x700001;
  turn_after(1'000);
  turn_after(5'000);
  EXPECT_EQ(told_.size(), 2u);
}

// What the application does with a report: a desktop notification (the browser is in front, the window may not
// be) and the window's problem of that kind, in the interface language; a report while that problem still waits
// leaves one problem of the kind.
TEST(TellUserAboutBrowser, NotifiesAndRaisesTheWindowProblemOfItsKind) {
  struct Case {
    std::vector<BrowserNotice> notices;
    std::string language;
    std::vector<std::string> problems;
    std::vector<std::string> titles;
  };
  const Case cases[] = {
      {{BrowserNotice::restart}, "en", {"browser_restart"}, {"Restart your browser to see the block page"}},
      {{BrowserNotice::unwatched}, "en", {"browser_unwatched"}, {"Tallowen cannot follow this browser"}},
      {{BrowserNotice::unwatched}, "fr", {"browser_unwatched"}, {"Tallowen ne peut pas suivre ce navigateur"}},
      {{BrowserNotice::unwatched, BrowserNotice::unwatched},
       "en",
       {"browser_unwatched"},
       {"Tallowen cannot follow this browser", "Tallowen cannot follow this browser"}},
      {{BrowserNotice::unwatched, BrowserNotice::restart},
       "fr",
       {"browser_unwatched", "browser_restart"},
       {"Tallowen ne peut pas suivre ce navigateur", "Redémarre ton navigateur pour voir la page de blocage"}},
  };
  for (const Case& c : cases) {
    runtime::RecordingShell shell;
    runtime::App app(shell, {});
    auto db = store::open_memory_store();
    ASSERT_TRUE(db) << db.error();
    app.manage(store::kDbStateName, *db);
    ASSERT_TRUE(runtime::store_interface_language(app, c.language));
    for (const BrowserNotice notice : c.notices) tell_user_about_browser(app, notice);
    shell.run_pending_main_work();

    std::vector<std::string> raised;
    for (const runtime::WindowProblem& problem : runtime::window_problems()) {
      raised.push_back(problem.kind);
      EXPECT_EQ(problem.detail, nlohmann::json::object()) << problem.kind;
    }
    runtime::withdraw_window_problem(runtime::kBrowserRestart);
    runtime::withdraw_window_problem(runtime::kBrowserUnwatched);
    EXPECT_EQ(raised, c.problems) << c.language << ", case of " << c.titles.front();
    std::vector<std::string> titles;
    for (const runtime::ShownNotification& shown : shell.notifications()) titles.push_back(shown.title);
    EXPECT_EQ(titles, c.titles) << c.language;
  }
}

// The thread itself: it sleeps without a policy, a publish wakes it at once, and it ends at the exit.
TEST(WatcherThread, WakesOnANewPolicyAndEndsAtTheExit) {
  ExitGuard exit_guard;
  tallowen::platform::TestClock clock;
  FrictionExchange exchange(&clock);
  FakeDesktop desktop;
  std::promise<void> connected;
  desktop.before_call = [&, done = false](const std::string& call) mutable {
    if (call == "connect" && !done) {
      done = true;
      connected.set_value();
    }
  };
  FrictionWatcher watcher(FrictionTools{desktop, exchange, clock, [](std::chrono::milliseconds) {}}, std::nullopt);
  exchange.attach_thread();
  std::thread thread([&] { run_web_friction(watcher, exchange); });

  const std::vector<std::string> sites{"example-blocked.test"};
  const std::vector<FrictionEntry> entries{{sites, 7}};
  exchange.publish(sites, entries);
  // Far sooner than the 5 s park the thread would otherwise finish.
  const bool woke = connected.get_future().wait_for(std::chrono::seconds(4)) == std::future_status::ready;
  runtime::APP_EXITING.store(true);
  exchange.publish(std::vector<std::string>{"other.org"}, std::vector<FrictionEntry>{});
  thread.join();
  EXPECT_TRUE(woke);
}

}  // namespace
}  // namespace tallowen::friction
