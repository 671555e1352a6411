#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "blocking/expand.hpp"
#include "friction/decision.hpp"

namespace tallowen::friction {
namespace {

constexpr const char* kPage = "file:///opt/tallowen/resources/blocked.html";
constexpr const char* kLanded = "file:///opt/tallowen/resources/blocked.html#site=example-blocked.test";
constexpr const char* kBlocked = "https://example-blocked.test/";

FrictionPolicy policy_for(std::vector<std::string> sites, uint64_t generation = 1, uint64_t built_at_ms = 1'000) {
  FrictionPolicy policy;
  policy.roots = blocking::wildcard_roots(sites);
  policy.never_block = blocking::protected_hosts_under(policy.roots);
  policy.expanded_hosts = blocking::expand_hosts(sites, policy.roots).hosts;
  policy.entries = {FrictionEntry{sites, 7}};
  policy.generation = generation;
  policy.built_at_ms = built_at_ms;
  return policy;
}

enum class Is { idle, candidate, pending, back_off };

Is state_of(const RedirectTracker& tracker) { return static_cast<Is>(tracker.state.index()); }

// One look at the bar and what must follow from it.
struct Look {
  uint64_t now_ms;
  std::string text;
  NavigationKind answer;
  Is state;
  bool has_focus = false;
  bool minimised = false;
  std::optional<tallowen::platform::UiPage> page = std::nullopt;  // the tab's page
};

void run_looks(RedirectTracker& tracker, const FrictionPolicy& policy, const std::vector<Look>& looks) {
  for (std::size_t i = 0; i < looks.size(); ++i) {
    const Look& look = looks[i];
    const BarObservation observation{look.text, "Title", look.now_ms, look.has_focus, look.minimised, look.page};
    const NavigationDecision decision = decide_navigation(tracker, observation, policy, std::string(kPage));
    EXPECT_EQ(decision.kind, look.answer) << "look " << i << " at " << look.now_ms << " ms: " << look.text;
    EXPECT_EQ(state_of(tracker), look.state) << "look " << i << " at " << look.now_ms << " ms: " << look.text;
    if (decision.kind != NavigationKind::none) {
      EXPECT_EQ(decision.host, "example-blocked.test");
    }
  }
}

struct Scenario {
  const char* name;
  std::vector<Look> looks;
};

TEST(DecideNavigation, Scenarios) {
  using enum NavigationKind;
  const Scenario scenarios[] = {
      {"a link to a blocked site redirects after 700 ms and lands once",
       {{6'000, kBlocked, none, Is::candidate},
        {6'699, kBlocked, none, Is::candidate},
        {6'700, kBlocked, redirect, Is::pending},
        {9'000, kLanded, none, Is::pending},  // before the deadline the navigation is given time
        {11'700, kLanded, landed, Is::idle},
        {12'700, kLanded, none, Is::idle}}},
      {"a policy younger than 5 s is not acted on",
       {{5'999, kBlocked, none, Is::idle}, {6'000, kBlocked, none, Is::candidate}, {6'700, kBlocked, redirect, Is::pending}}},
      {"text the user typed stays untouched while the bar shows it, elided or not",
       {{6'000, "example-blocked.te", none, Is::idle, true},
        {6'500, "example-blocked.test", none, Is::idle},
        {8'000, "example-blocked.test", none, Is::idle},
        {9'000, kBlocked, none, Is::idle},
        {10'000, "https://example-blocked.test/next", none, Is::candidate},
        {10'700, "https://example-blocked.test/next", redirect, Is::pending}}},
      {"focusing the bar with its text unchanged drops the candidate",
       {{6'000, kBlocked, none, Is::candidate},
        {6'300, kBlocked, none, Is::idle, true},
        {7'000, kBlocked, none, Is::candidate},
        {7'700, kBlocked, redirect, Is::pending}}},
      {"minimising drops the candidate",
       {{6'000, kBlocked, none, Is::candidate},
        {6'800, kBlocked, none, Is::idle, false, true},
        {7'000, kBlocked, none, Is::candidate}}},
      {"three redirects that do not land back off for 60 s",
       {{6'000, kBlocked, none, Is::candidate},
        {6'700, kBlocked, redirect, Is::pending},
        {11'700, kBlocked, redirect, Is::pending},
        {16'700, kBlocked, redirect, Is::pending},
        {21'700, kBlocked, none, Is::back_off},
        {81'699, kBlocked, none, Is::back_off},
        {81'700, kBlocked, none, Is::candidate},
        {82'400, kBlocked, redirect, Is::pending}}},
      {"another blocked host while pending starts a new candidate",
       {{6'000, kBlocked, none, Is::candidate},
        {6'700, kBlocked, redirect, Is::pending},
        {11'700, "www.example-blocked.test", none, Is::candidate}}},
      {"nothing blocked while pending goes idle",
       {{6'000, kBlocked, none, Is::candidate},
        {6'700, kBlocked, redirect, Is::pending},
        {11'700, "https://example.org/", none, Is::idle},
        {12'000, kBlocked, none, Is::candidate}}},
      {"a tab still loading its page is waited for: the redirect follows once the page has settled",
       {{6'000, kBlocked, none, Is::candidate, false, false, tallowen::platform::UiPage{"doc-1", "", true}},
        {6'700, kBlocked, none, Is::candidate, false, false, tallowen::platform::UiPage{"doc-2", kBlocked, true}},
        {7'100, kBlocked, redirect, Is::pending, false, false, tallowen::platform::UiPage{"doc-2", kBlocked, false}}}},
      {"a tab that never finishes loading is redirected 5 s after the candidate first waited for it",
       {{6'000, kBlocked, none, Is::candidate, false, false, tallowen::platform::UiPage{"doc-1", "", true}},
        {6'700, kBlocked, none, Is::candidate, false, false, tallowen::platform::UiPage{"doc-1", "", true}},
        {9'000, kBlocked, none, Is::candidate, false, false, tallowen::platform::UiPage{"doc-1", "", true}},
        {11'699, kBlocked, none, Is::candidate, false, false, tallowen::platform::UiPage{"doc-1", "", true}},
        {11'700, kBlocked, redirect, Is::pending, false, false, tallowen::platform::UiPage{"doc-1", "", true}}}},
      {"a redirect that did not land waits for a loading tab 5 s at most before it is tried again",
       {{6'000, kBlocked, none, Is::candidate},
        {6'700, kBlocked, redirect, Is::pending},
        {12'000, kBlocked, none, Is::pending, false, false, tallowen::platform::UiPage{"doc-2", kBlocked, true}},
        {16'999, kBlocked, none, Is::pending, false, false, tallowen::platform::UiPage{"doc-2", kBlocked, true}},
        {17'000, kBlocked, redirect, Is::pending, false, false, tallowen::platform::UiPage{"doc-2", kBlocked, true}},
        // The new attempt waits afresh.
        {22'000, kBlocked, none, Is::pending, false, false, tallowen::platform::UiPage{"doc-3", kBlocked, true}},
        {27'000, kBlocked, redirect, Is::pending, false, false, tallowen::platform::UiPage{"doc-3", kBlocked, true}}}},
      {"the bar showing this redirect's page while focused is not the user typing",
       {{6'000, kBlocked, none, Is::candidate},
        {6'700, kBlocked, redirect, Is::pending},
        {7'000, kLanded, none, Is::pending, true},
        {11'700, kLanded, landed, Is::idle}}},
  };
  const FrictionPolicy policy = policy_for({"example-blocked.test"});
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    RedirectTracker tracker;
    run_looks(tracker, policy, scenario.looks);
  }
}

// Typed text: left alone while the user has not submitted it, a visit like any other once the tab went there.
TEST(DecideNavigation, TypedTextIsJudgedOnceSubmitted) {
  using enum NavigationKind;
  using tallowen::platform::UiPage;
  const UiPage start{"doc-1", "file:///home/u/start.html"};
  const UiPage error{"doc-2", "chrome-error://chromewebdata/"};
  const UiPage other_error{"doc-3", "chrome-error://chromewebdata/"};
  constexpr bool kFocused = true;
  constexpr bool kBlurred = false;
  const Scenario scenarios[] = {
      {"typed and entered: the tab shows the browser's error page for it, so it is redirected after 700 ms",
       {{6'000, "example-blocked.te", none, Is::idle, kFocused, false, start},
        {6'500, "example-blocked.test", none, Is::idle, kFocused, false, start},
        {7'000, "example-blocked.test", none, Is::candidate, kBlurred, false, error},
        {7'699, "example-blocked.test", none, Is::candidate, kBlurred, false, error},
        {7'700, "example-blocked.test", redirect, Is::pending, kBlurred, false, error}}},
      {"typed and left without Enter: the tab still shows the page it showed, so the text stays untouched",
       {{6'000, "example-blocked.test", none, Is::idle, kFocused, false, start},
        {7'000, "example-blocked.test", none, Is::idle, kBlurred, false, start},
        {20'000, "example-blocked.test", none, Is::idle, kBlurred, false, start},
        {90'000, "https://example-blocked.test/", none, Is::idle, kBlurred, false, start}}},
      {"entered on a slow network: the old page stays until the new one arrives, then the redirect follows",
       {{6'000, "example-blocked.test", none, Is::idle, kFocused, false, start},
        {7'000, "example-blocked.test", none, Is::idle, kBlurred, false, start},
        {8'000, "example-blocked.test", none, Is::idle, kBlurred, false, start},
        {9'000, "example-blocked.test", none, Is::candidate, kBlurred, false, error},
        {9'700, "example-blocked.test", redirect, Is::pending, kBlurred, false, error}}},
      {"entered from an error page: another document at the same address is another page",
       {{6'000, "example-blocked.test", none, Is::idle, kFocused, false, error},
        {7'000, "example-blocked.test", none, Is::candidate, kBlurred, false, other_error},
        {7'700, "example-blocked.test", redirect, Is::pending, kBlurred, false, other_error}}},
      {"typed, then a new tab opened from outside shows the same host: the tab changed, so it is a visit",
       {{6'000, "example-blocked.test", none, Is::idle, kFocused, false, start},
        {7'000, "example-blocked.test", none, Is::idle, kBlurred, false, start},
        {30'000, "example-blocked.test", none, Is::candidate, kBlurred, false, other_error},
        {30'700, "example-blocked.test", redirect, Is::pending, kBlurred, false, other_error}}},
      {"typed while the tree shows no page, then the tab shows no page or another one: the text stays untouched",
       {{6'000, "example-blocked.test", none, Is::idle, kFocused},
        {7'000, "example-blocked.test", none, Is::idle, kBlurred},
        {9'000, "example-blocked.test", none, Is::idle, kBlurred, false, start},
        {20'000, "example-blocked.test", none, Is::idle, kBlurred, false, start}}},
      {"typed while the tree shows no page, then the tab shows the browser's error page: the document followed",
       {{6'000, "example-blocked.test", none, Is::idle, kFocused},
        {7'000, "example-blocked.test", none, Is::idle, kBlurred},
        {9'000, "example-blocked.test", none, Is::candidate, kBlurred, false, error},
        {9'700, "example-blocked.test", redirect, Is::pending, kBlurred, false, error}}},
      {"typed while the tree shows no page, then the tab shows the typed address itself: the document followed",
       {{6'000, "example-blocked.test", none, Is::idle, kFocused},
        {7'000, "example-blocked.test", none, Is::candidate, kBlurred, false, UiPage{"doc-4", "http://example-blocked.test/"}},
        {7'700, "example-blocked.test", redirect, Is::pending, kBlurred, false, UiPage{"doc-4", "http://example-blocked.test/"}}}},
  };
  const FrictionPolicy policy = policy_for({"example-blocked.test"});
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    RedirectTracker tracker;
    run_looks(tracker, policy, scenario.looks);
  }
}

TEST(DecideNavigation, AttemptsCountOnlyWithinOneHostAndPolicy) {
  const FrictionPolicy policy = policy_for({"example-blocked.test"});
  RedirectTracker tracker;
  run_looks(tracker, policy,
            {{6'000, kBlocked, NavigationKind::none, Is::candidate},
             {6'700, kBlocked, NavigationKind::redirect, Is::pending},
             {11'700, kBlocked, NavigationKind::redirect, Is::pending}});
  EXPECT_EQ(tracker.attempts, 2);

  // A new policy generation starts over.
  const FrictionPolicy next = policy_for({"example-blocked.test"}, 2, 1'000);
  run_looks(tracker, next, {{12'000, kBlocked, NavigationKind::none, Is::candidate}});
  EXPECT_EQ(tracker.attempts, 0);
  EXPECT_EQ(tracker.policy_generation, 2u);
}

TEST(DecideNavigation, PendingEndsWhenThePolicyStopsBlockingTheHost) {
  RedirectTracker tracker;
  run_looks(tracker, policy_for({"example-blocked.test"}),
            {{6'000, kBlocked, NavigationKind::none, Is::candidate},
             {6'700, kBlocked, NavigationKind::redirect, Is::pending}});
  // Same generation, other sites: the pending host is no longer blocked, even before its deadline.
  run_looks(tracker, policy_for({"other.org"}), {{7'000, kBlocked, NavigationKind::none, Is::idle}});
  EXPECT_EQ(tracker.attempts, 0);
}

TEST(DecideNavigation, AFailedRewriteNeverReportsALanding) {
  const FrictionPolicy policy = policy_for({"example-blocked.test"});
  RedirectTracker tracker;
  run_looks(tracker, policy,
            {{6'000, kBlocked, NavigationKind::none, Is::candidate},
             {6'700, kBlocked, NavigationKind::redirect, Is::pending}});
  std::get<RedirectPending>(tracker.state).submitted = false;
  run_looks(tracker, policy, {{11'700, kLanded, NavigationKind::none, Is::idle}});
}

TEST(DecideNavigation, PendingCarriesTheBlockPageAddressAndItsDeadline) {
  const FrictionPolicy policy = policy_for({"example-blocked.test"});
  RedirectTracker tracker;
  run_looks(tracker, policy,
            {{6'000, kBlocked, NavigationKind::none, Is::candidate},
             {6'700, kBlocked, NavigationKind::redirect, Is::pending}});
  EXPECT_EQ(std::get<RedirectPending>(tracker.state),
            (RedirectPending{"example-blocked.test", kLanded, 11'700, true}));
}

TEST(ResetWindowTracker, KeepsTheUsersTypingAndForgetsTheRest) {
  const FrictionPolicy policy = policy_for({"example-blocked.test"});
  RedirectTracker tracker;
  run_looks(tracker, policy,
            {{6'000, kBlocked, NavigationKind::none, Is::candidate},
             {6'700, kBlocked, NavigationKind::redirect, Is::pending}});
  reset_window_tracker(tracker, BarObservation{kBlocked, std::nullopt, 7'000, false, false});
  EXPECT_EQ(state_of(tracker), Is::idle);
  EXPECT_EQ(tracker.attempts, 0);
  EXPECT_FALSE(tracker.policy_generation.has_value());
  EXPECT_FALSE(tracker.typed_hash.has_value());  // an unfocused look is no typing

  reset_window_tracker(tracker, BarObservation{"typed", std::nullopt, 7'500, true, false});
  EXPECT_EQ(tracker.typed_hash, bar_text_hash("typed"));
}

TEST(BarText, HashAndComparisonsAgreeAcrossDisplayForms) {
  EXPECT_EQ(bar_text_hash("example.com"), bar_text_hash("https://example.com/"));
  EXPECT_EQ(bar_text_hash("http://example.com/a"), bar_text_hash("https://example.com/a"));
  EXPECT_NE(bar_text_hash("example.com/a"), bar_text_hash("example.com/b"));
  EXPECT_NE(bar_text_hash("how to focus"), bar_text_hash("how to  focus"));
  EXPECT_EQ(bar_text_hash("how to focus") & 1, 1u);

  EXPECT_TRUE(same_web_url("example.com", "https://example.com/"));
  EXPECT_TRUE(same_web_url("http://example.com/", "example.com"));  // the bare text takes the other's scheme
  EXPECT_FALSE(same_web_url("http://example.com/", "https://example.com/"));
  EXPECT_FALSE(same_web_url("hello", "hello"));
  EXPECT_TRUE(same_address("hello", "hello"));
}

TEST(BarText, BlockPageIsRecognisedInEveryFormABarShows) {
  const std::string windows_page = "file:///C:/Program%20Files/Tallowen/resources/blocked.html#site=a.com";
  const std::string linux_page = "file:///opt/tallowen/resources/blocked.html#site=a.com";
  struct Case {
    std::string text;
    std::string page;
    bool expected;
  };
  const Case cases[] = {
      {linux_page, linux_page, true},
      {"  " + linux_page + " ", linux_page, true},
      {"file:///opt/tallowen/resources/blocked.html#site=b.com", linux_page, false},
      {"C:\\Program Files\\Tallowen\\resources\\blocked.html#site=a.com", windows_page, true},
      {"C:/Program Files/Tallowen/resources/blocked.html#site=a.com", windows_page, true},
      {windows_page, windows_page, true},
      {"C:\\Program Files\\Tallowen\\resources\\blocked.html", windows_page, false},
      {"C:\\Prog#ram\\blocked.html#site=a.com", "file:///C:/Prog%23ram/blocked.html#site=a.com", true},
      {linux_page + "\x01", linux_page, false},
      {"/opt/tallowen/resources/blocked.html#site=a.com", linux_page, true},  // how Chromium shows it on Linux
      {"/opt/tallowen/resources/blocked.html#site=b.com", linux_page, false},
      {"/opt/a b/blocked.html#site=a.com", "file:///opt/a%20b/blocked.html#site=a.com", true},
      {"/opt/a#b/blocked.html#site=a.com", "file:///opt/a%23b/blocked.html#site=a.com", true},
      {"orvane.example/blocked", "https://orvane.example/blocked", true},
      {"https://orvane.example/other", "https://orvane.example/blocked", false},
      {linux_page, "not a url", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_block_page_url(c.text, c.page), c.expected) << c.text << " / " << c.page;
}

}  // namespace
}  // namespace tallowen::friction
