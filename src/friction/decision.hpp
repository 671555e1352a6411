// The redirect decision: per browser window, a tracker that turns each look at the address bar into nothing,
// a redirect to the block page, or the report that an earlier redirect landed. Pure logic on the exchange's
// millisecond base; nothing is done while the user works in the bar or while it shows text the user typed and
// has not submitted, before a blocked host has stayed 700 ms, or before the policy is 5 s old, and three
// redirects that do not land back off for 60 s. Typed text counts as submitted once the tab shows another page
// than it did while the user typed: the browser went where the bar says. A redirect waits while the tab's page
// is still loading, for at most 5 s: a page that never settles is then judged as a loaded one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "friction/policy.hpp"
#include "platform/desktop_automation.hpp"

namespace tallowen::friction {

inline constexpr uint64_t kCandidateDwellMs = 700;
inline constexpr uint64_t kFreshPolicyHoldMs = 5'000;
inline constexpr uint64_t kRedirectJudgeMs = 5'000;
inline constexpr uint64_t kLoadingWaitMs = 5'000;
inline constexpr uint64_t kBackOffMs = 60'000;
inline constexpr uint8_t kMaxRedirectAttempts = 3;

struct RedirectIdle {
  bool operator==(const RedirectIdle&) const = default;
};
struct RedirectCandidate {
  std::string host;
  uint64_t since_ms = 0;
  std::optional<uint64_t> loading_since_ms = std::nullopt;  // the first look that waited for the tab's page
  bool operator==(const RedirectCandidate&) const = default;
};
struct RedirectPending {
  std::string host;
  std::string url;
  uint64_t deadline_ms = 0;  // the outcome is judged from here on
  bool submitted = false;    // Enter was posted
  std::optional<uint64_t> loading_since_ms = std::nullopt;  // the first look that waited for the tab's page
  bool operator==(const RedirectPending&) const = default;
};
struct RedirectBackOff {
  uint64_t until_ms = 0;
  bool operator==(const RedirectBackOff&) const = default;
};
using RedirectState = std::variant<RedirectIdle, RedirectCandidate, RedirectPending, RedirectBackOff>;

struct RedirectTracker {
  std::optional<uint64_t> policy_generation;
  std::optional<uint64_t> typed_hash;  // text the user typed; untouched while the bar shows it unsubmitted
  std::optional<tallowen::platform::UiPage> typing_page;  // the tab's page at the last look at a focused bar
  RedirectState state = RedirectIdle{};
  uint64_t last_hash = 0;   // the bar at the last look without keyboard focus
  bool bar_active = false;  // the bar had focus at a look since the last one without
  uint8_t attempts = 0;     // redirects armed since the last reset
};

struct BarObservation {
  std::string text;
  std::optional<std::string> title;
  uint64_t now_ms = 0;
  bool has_focus = false;
  bool minimised = false;
  std::optional<tallowen::platform::UiPage> page = std::nullopt;  // the tab's page; none when the tree shows none
};

enum class NavigationKind { none, redirect, landed };
struct NavigationDecision {
  NavigationKind kind = NavigationKind::none;
  std::string host;
  bool operator==(const NavigationDecision&) const = default;
};

NavigationDecision decide_navigation(RedirectTracker& tracker, const BarObservation& observation,
                                     const FrictionPolicy& policy, const std::optional<std::string>& page_url);

// For a look that is not judged (no policy, a policy change, the pass out of time, no title): keeps what the
// user did in the bar and forgets the rest.
void reset_window_tracker(RedirectTracker& tracker, const BarObservation& observation);

// The hash of the bar text: a web address in its https form (so an elided bare domain, its http and its
// https forms agree), any other text as it is. Never 0.
uint64_t bar_text_hash(std::string_view text);
// Both texts are web addresses, equal once the one without a scheme takes the other's.
bool same_web_url(std::string_view a, std::string_view b);
// The bar shows the block page (a local file page in any of the forms a bar shows it, or the remote page).
bool is_block_page_url(std::string_view text, std::string_view page_url);
bool same_address(std::string_view a, std::string_view b);

}  // namespace tallowen::friction
