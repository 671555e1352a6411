#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "friction/rewrite.hpp"
#include "platform/fake/desktop_automation.hpp"

namespace tallowen::friction {
namespace {

using tallowen::platform::FakeDesktop;
using tallowen::platform::FakeElement;
using tallowen::platform::KeySend;
using enum RewriteOutcome;

constexpr const char* kObserved = "example-blocked.test";
constexpr const char* kUrl = "file:///opt/tallowen/resources/blocked.html#site=example-blocked.test";
constexpr tallowen::platform::WindowHandle kWindow = 0x400001;
constexpr uint32_t kBrowserPid = 4242;

// A browser window in the foreground whose bar shows a blocked site, and a current policy blocking it.
class Rewrite : public ::testing::Test {
 protected:
  Rewrite() : exchange_(&clock_) {
    bar_ = desktop_.add_browser_window(kWindow, kBrowserPid, kObserved);
    desktop_.foreground = kWindow;
    refresh_policy();
    clock_.advance_ms(6'000);
  }

  // The policy as the session tick keeps it fresh (same generation).
  void refresh_policy() {
    const std::vector<std::string> sites{"example-blocked.test"};
    const std::vector<FrictionEntry> entries{{sites, 7}};
    exchange_.publish(sites, entries);
  }

  RewriteContext context() {
    const auto policy = exchange_.current(exchange_.now_ms());
    EXPECT_NE(policy, nullptr);
    return RewriteContext{
        .deadline_ns = clock_.monotonic_ns() + 2'000'000'000,
        .bar = bar_,
        .bar_value = bar_,
        .host = "example-blocked.test",
        .title = "Page - Chromium",
        .window = kWindow,
        .policy_generation = policy ? policy->generation : 0,
        .process_id = kBrowserPid,
    };
  }

  FrictionTools tools() {
    return FrictionTools{desktop_, exchange_, clock_,
                         [this](std::chrono::milliseconds pause) { clock_.advance_ms(pause.count()); }};
  }

  RewriteOutcome run() {
    FrictionTools moving = tools();
    return rewrite_and_submit(moving, context(), kObserved, kUrl);
  }

  bool called(const std::string& call) const {
    return std::ranges::find(desktop_.calls, call) != desktop_.calls.end();
  }
  bool entered() const { return called("enter:" + std::to_string(kWindow)); }

  // Runs the action the first time the call is made after the block page address was written.
  void after_write(const std::string& call, std::function<void()> action) {
    desktop_.before_call = [this, call, action, done = false](const std::string& made) mutable {
      if (!done && made == call && called(std::string("set_value:") + kUrl)) {
        done = true;
        action();
      }
    };
  }

  tallowen::platform::TestClock clock_;
  FrictionExchange exchange_;
  FakeDesktop desktop_;
  std::shared_ptr<FakeElement> bar_;
};

TEST_F(Rewrite, WritesTheBlockPageAndPressesEnter) {
  EXPECT_EQ(run(), submitted);
  EXPECT_EQ(bar_->value, kUrl);
  EXPECT_TRUE(called("set_focus"));
  EXPECT_TRUE(entered());
}

TEST_F(Rewrite, NeverWritesABarThatIsNotAsObserved) {
  struct Case {
    const char* name;
    std::function<void(FakeDesktop&, FakeElement&)> arrange;
  };
  const Case cases[] = {
      {"the bar has keyboard focus", [](FakeDesktop&, FakeElement& bar) { bar.focused = true; }},
      {"the bar shows other text", [](FakeDesktop&, FakeElement& bar) { bar.value = "example-blocked.test/other"; }},
      {"a modifier key is held", [](FakeDesktop& desktop, FakeElement&) { desktop.modifier = true; }},
      {"another window is in front", [](FakeDesktop& desktop, FakeElement&) { desktop.foreground = 0x500001; }},
      {"the title changed (another tab)",
       [](FakeDesktop& desktop, FakeElement&) { desktop.windows[kWindow].title = "Other - Chromium"; }},
      {"the window is minimised", [](FakeDesktop& desktop, FakeElement&) { desktop.windows[kWindow].minimised = true; }},
      {"the window belongs to another process",
       [](FakeDesktop& desktop, FakeElement&) { desktop.windows[kWindow].process_id = 99; }},
      {"the focus cannot be read", [](FakeDesktop& desktop, FakeElement&) { desktop.failing.insert("has_focus"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDesktop desktop;
    auto bar = desktop.add_browser_window(kWindow, kBrowserPid, kObserved);
    desktop.foreground = kWindow;
    c.arrange(desktop, *bar);
    const std::string before = bar->value;
    FrictionTools tools{desktop, exchange_, clock_, [](std::chrono::milliseconds) {}};
    RewriteContext rewrite = context();
    rewrite.bar = bar;
    rewrite.bar_value = bar;
    EXPECT_EQ(rewrite_and_submit(tools, rewrite, kObserved, kUrl), stopped);
    EXPECT_EQ(bar->value, before);
    EXPECT_TRUE(std::ranges::none_of(desktop.calls, [](const std::string& call) {
      return call.starts_with("set_value") || call.starts_with("enter");
    }));
  }
}

// The user's modifier key comes down just before one call of a rewrite (any of them: a guard, a read, the
// select-all or a character of the typing, Enter) and comes up just before a later call, or never. Typing and
// Enter look at the keys before each key, as the desktop does, so a key held stops them; whatever the moment,
// the rewrite ends with the block page submitted or the user's text back in the bar. A key held past the
// rewrite's time leaves the bar to a later look, which finishes it the same way once the key is up.
TEST_F(Rewrite, AModifierKeyAtAnyStepEndsOnTheBlockPageOrTheUsersText) {
  const std::size_t clean_calls = [&] {
    FakeDesktop desktop;
    auto bar = desktop.add_browser_window(kWindow, kBrowserPid, kObserved);
    desktop.foreground = kWindow;
    FrictionTools tools{desktop, exchange_, clock_, [this](std::chrono::milliseconds pause) { clock_.advance_ms(pause.count()); }};
    RewriteContext rewrite = context();
    rewrite.bar = bar;
    rewrite.bar_value = bar;
    EXPECT_EQ(rewrite_and_submit(tools, rewrite, kObserved, kUrl), submitted);
    return desktop.calls.size();
  }();
  ASSERT_GT(clean_calls, std::string_view(kUrl).size());  // every typed character is a step of its own

  struct Run {
    RewriteOutcome outcome;
    RewriteOutcome finished;  // after the key came up, for a bar left to a later look
    std::string bar;
    std::vector<std::string> bar_at_enter;
    bool put_back = false;         // the user's text was typed back
    bool held_to_the_end = false;  // the key was down when the rewrite returned, its time over
    std::size_t calls_after_press = 0;
  };
  // Presses before call `press`, releases `release` calls later (none: never).
  const auto run_with_key = [&](std::size_t press, std::optional<std::size_t> release) {
    refresh_policy();
    FakeDesktop desktop;
    auto bar = desktop.add_browser_window(kWindow, kBrowserPid, kObserved);
    desktop.foreground = kWindow;
    Run result{};
    std::size_t made = 0;
    desktop.before_call = [&](const std::string& call) {
      if (made == press) desktop.modifier = true;
      if (made > press) ++result.calls_after_press;
      if (release && made == press + *release) desktop.modifier = false;
      if (call.starts_with("enter:")) result.bar_at_enter.push_back(bar->value);
      ++made;
    };
    FrictionTools tools{desktop, exchange_, clock_, [this](std::chrono::milliseconds pause) { clock_.advance_ms(pause.count()); }};
    RewriteContext rewrite = context();
    rewrite.bar = bar;
    rewrite.bar_value = bar;
    result.outcome = rewrite_and_submit(tools, rewrite, kObserved, kUrl);
    result.held_to_the_end = desktop.modifier && clock_.monotonic_ns() >= rewrite.deadline_ns;
    result.finished = result.outcome;
    if (result.outcome == left_in_bar) {
      desktop.before_call = [&](const std::string& call) {
        if (call.starts_with("enter:")) result.bar_at_enter.push_back(bar->value);
      };
      desktop.modifier = false;
      rewrite = context();
      rewrite.bar = bar;
      rewrite.bar_value = bar;
      result.finished = finish_left_text(tools, rewrite, kObserved, kUrl);
    }
    result.bar = bar->value;
    result.put_back = std::ranges::find(desktop.calls, std::string("set_value:") + kObserved) != desktop.calls.end();
    return result;
  };

  int put_back = 0;
  int left_then_submitted = 0;
  for (std::size_t press = 0; press < clean_calls; ++press) {
    const Run held = run_with_key(press, std::nullopt);
    std::vector<std::optional<std::size_t>> releases{std::nullopt};
    for (std::size_t after = 1; after <= held.calls_after_press + 1; ++after) releases.emplace_back(after);
    for (const std::optional<std::size_t>& release : releases) {
      SCOPED_TRACE("key down before call " + std::to_string(press) + ", up " +
                   (release ? std::to_string(*release) + " calls later" : std::string("never")));
      const Run run = release ? run_with_key(press, release) : held;
      ASSERT_LE(run.bar_at_enter.size(), 1u);
      // Only a key held to the end of the rewrite's time leaves the bar to a later look.
      if (run.outcome == left_in_bar) {
        EXPECT_TRUE(run.held_to_the_end);
      }
      if (run.finished == submitted) {
        EXPECT_EQ(run.bar_at_enter, std::vector<std::string>{kUrl});
        left_then_submitted += run.outcome == left_in_bar ? 1 : 0;
      } else {
        EXPECT_EQ(run.finished, stopped);
        EXPECT_TRUE(run.bar_at_enter.empty());
        EXPECT_EQ(run.bar, kObserved);
        put_back += run.put_back ? 1 : 0;
      }
    }
  }
  // Both ends were met: a held key that outlasted the rewrite, and a text put back.
  EXPECT_GT(left_then_submitted, 0);
  EXPECT_GT(put_back, 0);
}

// A later look at a bar a rewrite left: nothing while a key is held or another window is in front; the block
// page address is submitted while the redirect is still wanted; anything else the rewrite typed is taken back;
// and what the user did since is left alone.
TEST_F(Rewrite, TextLeftInTheBarIsSubmittedOrTakenBackOnceTheKeysAreUp) {
  struct Case {
    const char* name;
    std::string bar_shows;
    std::function<void(FakeDesktop&, FakeElement&, FrictionExchange&)> arrange;
    RewriteOutcome outcome;
    std::string left_in_bar;
    bool entered;
  };
  const std::string url = kUrl;
  const Case cases[] = {
      {"the block page address, key up", url, [](FakeDesktop&, FakeElement&, FrictionExchange&) {}, submitted, url, true},
      {"a key still held", url, [](FakeDesktop& desktop, FakeElement&, FrictionExchange&) { desktop.modifier = true; },
       left_in_bar, url, false},
      {"another window in front", url, [](FakeDesktop& desktop, FakeElement&, FrictionExchange&) { desktop.foreground = 0x500001; },
       left_in_bar, url, false},
      {"the site is no longer blocked", url,
       [](FakeDesktop&, FakeElement&, FrictionExchange& exchange) {
         const std::vector<std::string> sites{"other.org"};
         const std::vector<FrictionEntry> entries{{sites, 8}};
         exchange.publish(sites, entries);
       },
       stopped, kObserved, false},
      {"the start of the address, where a key stopped the typing", url.substr(0, 20),
       [](FakeDesktop&, FakeElement&, FrictionExchange&) {}, stopped, kObserved, false},
      {"the start of the user's text, where a key stopped putting it back", "example-bl",
       [](FakeDesktop&, FakeElement&, FrictionExchange&) {}, stopped, kObserved, false},
      {"the user's own text since", "news.example.org", [](FakeDesktop&, FakeElement&, FrictionExchange&) {}, stopped,
       "news.example.org", false},
      {"the bar without the keyboard", url, [](FakeDesktop&, FakeElement& bar, FrictionExchange&) { bar.focused = false; },
       stopped, url, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrictionExchange exchange(&clock_);
    const std::vector<std::string> sites{"example-blocked.test"};
    const std::vector<FrictionEntry> entries{{sites, 7}};
    exchange.publish(sites, entries);
    refresh_policy();
    const uint64_t generation = exchange.current(exchange.now_ms())->generation;
    FakeDesktop desktop;
    auto bar = desktop.add_browser_window(kWindow, kBrowserPid, c.bar_shows);
    bar->focused = true;
    desktop.foreground = kWindow;
    c.arrange(desktop, *bar, exchange);
    FrictionTools tools{desktop, exchange, clock_, [this](std::chrono::milliseconds pause) { clock_.advance_ms(pause.count()); }};
    RewriteContext later = context();
    later.bar = bar;
    later.bar_value = bar;
    later.policy_generation = generation;
    EXPECT_EQ(finish_left_text(tools, later, kObserved, kUrl), c.outcome);
    EXPECT_EQ(bar->value, c.left_in_bar);
    EXPECT_EQ(std::ranges::count(desktop.calls, "enter:" + std::to_string(kWindow)), c.entered ? 1 : 0);
  }
}

// A change that reaches the window after the block page address was written, at each step up to Enter: the
// rewrite stops before Enter, and the text the bar held comes back unless the bar no longer shows ours (when
// another tab's address is shown), which is left as it is.
TEST_F(Rewrite, AChangeAfterTheWriteStopsBeforeEnterAndLeavesNoUnsubmittedAddress) {
  struct Case {
    const char* name;
    std::function<void(FakeDesktop&, FakeElement&)> change;
    std::string left_in_bar;
  };
  const Case cases[] = {
      {"the tab's page changes the title (an error page)",
       [](FakeDesktop& desktop, FakeElement&) { desktop.windows[kWindow].title = "example-blocked.test - Chromium"; },
       kObserved},
      {"another tab is shown",
       [](FakeDesktop& desktop, FakeElement& bar) {
         desktop.windows[kWindow].title = "Other - Chromium";
         bar.value = "https://example.org/";
       },
       "https://example.org/"},
  };
  // The first guard after the write, the read of the written text, and the focus check before Enter.
  for (const char* step : {"foreground_window", "value", "has_focus"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", at " + step);
      FakeDesktop desktop;
      auto bar = desktop.add_browser_window(kWindow, kBrowserPid, kObserved);
      desktop.foreground = kWindow;
      desktop.before_call = [&, done = false](const std::string& made) mutable {
        const bool written = std::ranges::find(desktop.calls, std::string("set_value:") + kUrl) != desktop.calls.end();
        if (!done && written && made == step) {
          done = true;
          c.change(desktop, *bar);
        }
      };
      FrictionTools tools{desktop, exchange_, clock_,
                          [this](std::chrono::milliseconds pause) { clock_.advance_ms(pause.count()); }};
      RewriteContext rewrite = context();
      rewrite.bar = bar;
      rewrite.bar_value = bar;
      EXPECT_EQ(rewrite_and_submit(tools, rewrite, kObserved, kUrl), stopped);
      EXPECT_EQ(std::ranges::count(desktop.calls, "enter:" + std::to_string(kWindow)), 0);
      EXPECT_EQ(bar->value, c.left_in_bar);
    }
  }
}

TEST_F(Rewrite, APolicyReplacedMidWayStopsBeforeEnterAndRestores) {
  after_write("value", [this] {
    const std::vector<std::string> sites{"other.org"};
    const std::vector<FrictionEntry> entries{{sites, 8}};
    exchange_.publish(sites, entries);
  });
  EXPECT_EQ(run(), stopped);
  EXPECT_FALSE(entered());
  EXPECT_EQ(bar_->value, kObserved);
}

TEST_F(Rewrite, AWindowClosedMidWayLeavesTheBarAlone) {
  after_write("value", [this] { desktop_.windows.erase(kWindow); });
  EXPECT_EQ(run(), left_in_bar);
  EXPECT_FALSE(entered());
  EXPECT_EQ(bar_->value, kUrl);  // nothing can be checked any more, so nothing is written back
}

TEST_F(Rewrite, RunningOutOfTimeAfterTheWriteStopsBeforeEnter) {
  FrictionTools tools{desktop_, exchange_, clock_, [this](std::chrono::milliseconds) { clock_.advance_ms(2'000); }};
  EXPECT_EQ(rewrite_and_submit(tools, context(), kObserved, kUrl), left_in_bar);
  EXPECT_FALSE(entered());
}

TEST_F(Rewrite, EnterOutcomes) {
  desktop_.enter_outcome = KeySend::nothing_sent;
  EXPECT_EQ(run(), stopped);
  EXPECT_EQ(bar_->value, kObserved);  // nothing reached the browser: the old text is back

  bar_->focused = false;
  desktop_.calls.clear();
  desktop_.enter_outcome = KeySend::half_sent;
  EXPECT_EQ(run(), stopped);
  EXPECT_EQ(bar_->value, kUrl);  // the key-down is on its way: nothing is put back
}

TEST_F(Rewrite, AFailedWriteLeavesWhatTheBarShows) {
  desktop_.failing.insert("set_value");
  EXPECT_EQ(run(), stopped);
  EXPECT_EQ(bar_->value, kObserved);
  EXPECT_FALSE(entered());
}

TEST(WindowTitle, OneTo510Utf16Units) {
  FakeDesktop desktop;
  desktop.add_browser_window(1, 10, "x");
  const auto title_of = [&](std::optional<std::string> title) {
    desktop.windows[1].title = std::move(title);
    return window_title(desktop, 1);
  };
  EXPECT_EQ(title_of(std::string(510, 'a')), std::string(510, 'a'));
  EXPECT_EQ(title_of(std::string(511, 'a')), std::nullopt);
  EXPECT_EQ(title_of(""), std::nullopt);
  EXPECT_EQ(title_of(std::nullopt), std::nullopt);
  // A character outside the basic plane takes two units: 255 of them fit, 256 do not.
  std::string wide;
  for (int i = 0; i < 255; ++i) wide += "\xF0\x9F\x98\x80";
  EXPECT_EQ(title_of(wide), wide);
  EXPECT_EQ(title_of(wide + "\xF0\x9F\x98\x80"), std::nullopt);
}

}  // namespace
}  // namespace tallowen::friction
