#include "friction/decision.hpp"

#include <limits>

#include "blocking/domain.hpp"
#include "friction/address.hpp"
#include "platform/url.hpp"

namespace tallowen::friction {
namespace {

constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;
// The address of the page a Chromium-family tab shows for a navigation that failed.
constexpr std::string_view kBrowserErrorPage = "chrome-error://";

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

uint64_t elapsed(uint64_t now_ms, uint64_t since_ms) { return now_ms > since_ms ? now_ms - since_ms : 0; }

bool is_drive_path(std::string_view text) {
  return text.size() >= 3 && ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z')) &&
         text[1] == ':' && (text[2] == '/' || text[2] == '\\');
}

std::string forward_slashes(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

std::optional<std::string> serialised(std::string_view text) {
  auto url = tallowen::platform::parse_url(text);
  if (!url) return std::nullopt;
  return url->href();
}

template <class State>
State* state_as(RedirectTracker& tracker) {
  return std::get_if<State>(&tracker.state);
}

void go_idle(RedirectTracker& tracker) {
  tracker.state = RedirectIdle{};
  tracker.attempts = 0;
}

NavigationDecision arm_redirect(RedirectTracker& tracker, const std::string& host, uint64_t now_ms,
                                const std::optional<std::string>& page_url) {
  if (tracker.attempts >= kMaxRedirectAttempts) {
    tracker.state = RedirectBackOff{saturating_add(now_ms, kBackOffMs)};
    return {};
  }
  ++tracker.attempts;
  tracker.state = RedirectPending{host, block_page_url(page_url, host), saturating_add(now_ms, kRedirectJudgeMs), true};
  return {NavigationKind::redirect, host};
}

void note_bar_activity(RedirectTracker& tracker, const BarObservation& observation) {
  if (const auto* pending = state_as<RedirectPending>(tracker);
      pending != nullptr && pending->submitted && is_block_page_url(observation.text, pending->url)) {
    return;
  }
  tracker.bar_active = true;
  tracker.typing_page = observation.page;
  const uint64_t hash = bar_text_hash(observation.text);
  if (hash == tracker.last_hash) {
    if (state_as<RedirectCandidate>(tracker) != nullptr) tracker.state = RedirectIdle{};
    return;
  }
  tracker.typed_hash = hash;
  go_idle(tracker);
}

// The typed text was submitted: the tab shows another page than it did while the user typed, or the page it
// shows followed the bar (the address in the bar, or the browser's error page where the tab's page at typing time
// is unknown: a busy browser may expose the tab's document only after the user pressed Enter).
bool typed_text_submitted(const RedirectTracker& tracker, const BarObservation& observation) {
  if (!observation.page) return false;
  const tallowen::platform::UiPage& page = *observation.page;
  if (same_web_url(page.address, observation.text)) return true;
  if (!tracker.typing_page) return page.address.starts_with(kBrowserErrorPage);
  return tracker.typing_page->document != page.document || tracker.typing_page->address != page.address;
}

// The redirect waits while the tab is still loading its page (the title and the bar may change under a rewrite,
// which would stop it half-way), but no longer than kLoadingWaitMs from its first wait: a tab that never finishes
// loading is judged as a loaded one.
bool wait_for_loading(std::optional<uint64_t>& loading_since_ms, const BarObservation& observation) {
  if (!observation.page || !observation.page->loading) return false;
  if (!loading_since_ms) loading_since_ms = observation.now_ms;
  return elapsed(observation.now_ms, *loading_since_ms) < kLoadingWaitMs;
}

}  // namespace

uint64_t bar_text_hash(std::string_view text) {
  std::string hashed;
  if (std::optional<BarUrl> parsed = parse_bar_url(text)) {
    parsed->url.scheme = "https";
    // The https form drops the http default port as well: "http://a.com:443" differs from "https://a.com".
    hashed = parsed->url.href();
  } else {
    hashed = text;
  }
  uint64_t hash = kFnvOffsetBasis;
  for (const char byte : hashed) {
    hash ^= static_cast<unsigned char>(byte);
    hash *= kFnvPrime;
  }
  hash *= kFnvPrime;  // the zero byte after the text
  return hash | 1;
}

bool same_web_url(std::string_view a, std::string_view b) {
  std::optional<BarUrl> first = parse_bar_url(a);
  std::optional<BarUrl> second = parse_bar_url(b);
  if (!first || !second) return false;
  if (first->had_scheme != second->had_scheme) {
    const bool first_has = first->had_scheme;
    const std::string& scheme = first_has ? first->url.scheme : second->url.scheme;
    const std::string_view other = blocking::trim_white_space(first_has ? b : a);
    auto reparsed = tallowen::platform::parse_url(scheme + "://" + std::string(other));
    if (!reparsed) return false;
    (first_has ? second : first)->url = std::move(*reparsed);
  }
  return first->url.href() == second->url.href();
}

bool is_block_page_url(std::string_view text, std::string_view page_url) {
  auto page = tallowen::platform::parse_url(page_url);
  if (!page) return false;
  if (page->scheme != "file") return same_web_url(text, page_url);

  const std::string_view trimmed = blocking::trim_white_space(text);
  if (has_control_character(trimmed)) return false;
  // A bar shows a local page as a path: a drive path on Windows, an absolute path on Linux.
  const bool drive = is_drive_path(trimmed);
  const bool posix = trimmed.starts_with('/');
  std::optional<std::string> shown;
  if (drive) {
    shown = serialised("file:///" + forward_slashes(trimmed));
  } else if (posix) {
    shown = serialised("file://" + std::string(trimmed));
  } else {
    shown = serialised(trimmed);
  }
  const std::string page_href = page->href();
  if (shown && *shown == page_href) return true;
  if ((!drive && !posix) || !page->fragment) return false;

  const std::string ending = "#" + *page->fragment;
  if (!trimmed.ends_with(ending)) return false;
  const std::string path = forward_slashes(trimmed.substr(0, trimmed.size() - ending.size()));
  auto file_url = tallowen::platform::file_url_from_path(drive ? "/" + path : path);
  if (!file_url) return false;
  auto rebuilt = tallowen::platform::parse_url(*file_url);
  if (!rebuilt) return false;
  rebuilt->fragment = page->fragment;
  return rebuilt->href() == page_href;
}

bool same_address(std::string_view a, std::string_view b) {
  return a == b || same_web_url(a, b) || is_block_page_url(a, b);
}

NavigationDecision decide_navigation(RedirectTracker& tracker, const BarObservation& observation,
                                     const FrictionPolicy& policy, const std::optional<std::string>& page_url) {
  if (tracker.policy_generation != policy.generation) {
    go_idle(tracker);
    tracker.policy_generation = policy.generation;
  }
  if (observation.minimised) {
    if (state_as<RedirectCandidate>(tracker) != nullptr) tracker.state = RedirectIdle{};
    return {};
  }
  if (observation.has_focus) {
    note_bar_activity(tracker, observation);
    return {};
  }

  const uint64_t hash = bar_text_hash(observation.text);
  if (tracker.bar_active) {
    tracker.bar_active = false;
    if (hash != tracker.last_hash) {
      tracker.typed_hash = hash;
      go_idle(tracker);
    }
  }
  if (tracker.typed_hash) {
    if (*tracker.typed_hash == hash && !typed_text_submitted(tracker, observation)) return {};
    tracker.typed_hash.reset();
  }
  tracker.last_hash = hash;

  if (const auto* back_off = state_as<RedirectBackOff>(tracker)) {
    if (observation.now_ms < back_off->until_ms) return {};
    go_idle(tracker);
  }
  if (elapsed(observation.now_ms, policy.built_at_ms) < kFreshPolicyHoldMs) return {};

  if (auto* pending = state_as<RedirectPending>(tracker)) {
    const std::optional<std::string> still = blocked_host_of(pending->host, policy);
    if (!still || *still != pending->host) {
      go_idle(tracker);
      return {};
    }
    if (observation.now_ms < pending->deadline_ms) return {};
    if (is_block_page_url(observation.text, pending->url)) {
      const bool submitted = pending->submitted;
      std::string host = pending->host;
      go_idle(tracker);
      if (submitted) return {NavigationKind::landed, std::move(host)};
      return {};
    }
    const std::optional<std::string> shown = blocked_host_of(observation.text, policy);
    if (!shown) {
      go_idle(tracker);
      return {};
    }
    if (*shown == pending->host) {
      if (wait_for_loading(pending->loading_since_ms, observation)) return {};
      return arm_redirect(tracker, *shown, observation.now_ms, page_url);
    }
    tracker.attempts = 0;
    tracker.state = RedirectCandidate{*shown, observation.now_ms};
    return {};
  }

  // Idle or Candidate.
  const std::optional<std::string> host = blocked_host_of(observation.text, policy);
  if (!host) {
    tracker.state = RedirectIdle{};
    return {};
  }
  if (auto* candidate = state_as<RedirectCandidate>(tracker); candidate != nullptr && candidate->host == *host) {
    if (elapsed(observation.now_ms, candidate->since_ms) < kCandidateDwellMs) return {};
    if (wait_for_loading(candidate->loading_since_ms, observation)) return {};
    return arm_redirect(tracker, *host, observation.now_ms, page_url);
  }
  tracker.state = RedirectCandidate{*host, observation.now_ms};
  return {};
}

void reset_window_tracker(RedirectTracker& tracker, const BarObservation& observation) {
  // Only a look at a focused bar tells that the user is working in it.
  if (observation.has_focus && !observation.minimised) note_bar_activity(tracker, observation);
  go_idle(tracker);
  tracker.policy_generation.reset();
}

}  // namespace tallowen::friction
