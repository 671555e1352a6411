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
    const std::vector<std::string> sites{"example-blocked.test"};
    const std::vector<FrictionEntry> entries{{sites, 7}};
    exchange_.publish(sites, entries);
    clock_.advance_ms(6'000);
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

  bool run() {
    FrictionTools tools{desktop_, exchange_, clock_,
                        [this](std::chrono::milliseconds pause) { clock_.advance_ms(pause.count()); }};
    return rewrite_and_submit(tools, context(), kObserved, kUrl);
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
  EXPECT_TRUE(run());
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
    EXPECT_FALSE(rewrite_and_submit(tools, rewrite, kObserved, kUrl));
    EXPECT_EQ(bar->value, before);
    EXPECT_TRUE(std::ranges::none_of(desktop.calls, [](const std::string& call) {
      return call.starts_with("set_value") || call.starts_with("enter");
    }));
  }
}

TEST_F(Rewrite, AModifierPressedAfterTheWriteStopsItAndTheOldTextComesBack) {
  // Held for the first check after the write only: by the time the text is put back the key is up again.
  int checks = 0;
  desktop_.before_call = [&](const std::string& call) {
    if (call == "modifier_held" && called(std::string("set_value:") + kUrl)) desktop_.modifier = ++checks == 1;
  };
  EXPECT_FALSE(run());
  EXPECT_FALSE(entered());
  EXPECT_EQ(bar_->value, kObserved);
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
      {"a modifier key is held from then on", [](FakeDesktop& desktop, FakeElement&) { desktop.modifier = true; },
       kObserved},
      {"another tab is shown",
       [](FakeDesktop& desktop, FakeElement& bar) {
         desktop.windows[kWindow].title = "Other - Chromium";
         bar.value = "https://example.org/";
       },
       "https://example.org/"},
  };
  // The first guard after the write, the read of the written text, and the focus check before Enter.
  for (const char* step : {"modifier_held", "value", "has_focus"}) {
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
      EXPECT_FALSE(rewrite_and_submit(tools, rewrite, kObserved, kUrl));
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
  EXPECT_FALSE(run());
  EXPECT_FALSE(entered());
  EXPECT_EQ(bar_->value, kObserved);
}

TEST_F(Rewrite, AWindowClosedMidWayLeavesTheBarAlone) {
  after_write("value", [this] { desktop_.windows.erase(kWindow); });
  EXPECT_FALSE(run());
  EXPECT_FALSE(entered());
  EXPECT_EQ(bar_->value, kUrl);  // nothing can be checked any more, so nothing is written back
}

TEST_F(Rewrite, RunningOutOfTimeAfterTheWriteStopsBeforeEnter) {
  FrictionTools tools{desktop_, exchange_, clock_, [this](std::chrono::milliseconds) { clock_.advance_ms(2'000); }};
  EXPECT_FALSE(rewrite_and_submit(tools, context(), kObserved, kUrl));
  EXPECT_FALSE(entered());
}

TEST_F(Rewrite, EnterOutcomes) {
  desktop_.enter_outcome = KeySend::nothing_sent;
  EXPECT_FALSE(run());
  EXPECT_EQ(bar_->value, kObserved);  // nothing reached the browser: the old text is back

  bar_->focused = false;
  desktop_.calls.clear();
  desktop_.enter_outcome = KeySend::half_sent;
  EXPECT_FALSE(run());
  EXPECT_EQ(bar_->value, kUrl);  // the key-down is on its way: nothing is put back
}

TEST_F(Rewrite, AFailedWriteLeavesWhatTheBarShows) {
  desktop_.failing.insert("set_value");
  EXPECT_FALSE(run());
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
