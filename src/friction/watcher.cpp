#include "friction/watcher.hpp"

#include <algorithm>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include "friction/address.hpp"
#include "platform/log.hpp"
#include "platform/thread.hpp"
#include "runtime/app.hpp"
#include "runtime/notice_texts.hpp"
#include "runtime/notify.hpp"
#include "runtime/window_problems.hpp"

namespace tallowen::friction {
namespace {

using tallowen::platform::BrowserReach;
using tallowen::platform::BrowserStart;
using tallowen::platform::UiElement;
using tallowen::platform::UiPage;
using tallowen::platform::WindowHandle;

constexpr std::string_view kTarget = "tallowen::friction";
constexpr int kMaxFailedPasses = 2;
constexpr int kMaxFailedSetups = 2;
constexpr uint64_t kPruneEveryPasses = 30;
constexpr std::size_t kMaxSearchedElements = 600;
constexpr std::size_t kMaxChildren = 64;
constexpr std::size_t kMaxSearchDepth = 12;

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

int64_t nanoseconds(std::chrono::milliseconds duration) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
}

void forget_bar(WindowState& record) {
  record.bar.reset();
  record.bar_value.reset();
  record.tab.reset();
}

// Web content and embedded views hold no browser chrome: the search does not look inside them.
bool is_content_class(std::string_view class_name) {
  return class_name.ends_with("WebView") || class_name == "NativeViewHost" ||
         class_name.find("RenderWidgetHostView") != std::string_view::npos;
}

WatcherStep end_thread() { return WatcherStep{true, std::nullopt}; }
WatcherStep park_for(std::chrono::milliseconds limit) { return WatcherStep{false, limit}; }
WatcherStep park_until_woken() { return WatcherStep{false, std::nullopt}; }

WindowState fresh_record(uint32_t process_id) {
  WindowState record;
  record.process_id = process_id;
  return record;
}

}  // namespace

FrictionWatcher::FrictionWatcher(FrictionTools tools, std::optional<std::string> page_url,
                                 std::function<void(BrowserNotice)> tell_user)
    : tools_(std::move(tools)), page_url_(std::move(page_url)), tell_user_(std::move(tell_user)) {}

bool FrictionWatcher::out_of_time() const {
  return tools_.clock.monotonic_ns() >= pass_deadline_ns_ || runtime::APP_EXITING.load();
}

void FrictionWatcher::renew_accessibility_request() {
  const int64_t now = tools_.clock.wall_ms();
  if (accessibility_until_ && *accessibility_until_ - now >= kAccessibilityRenewMs) return;
  const int64_t until = now + kAccessibilityRequestMs;
  if (auto requested = tools_.desktop.request_browser_accessibility(until); !requested) {
    if (requested.error() != accessibility_error_) {
      accessibility_error_ = requested.error();
      tallowen::platform::log_warn(kTarget, "web friction: browsers that start cannot be asked for their address bar: {}",
                                   accessibility_error_);
    }
    return;
  }
  accessibility_error_.clear();
  accessibility_until_ = until;
}

void FrictionWatcher::withdraw_accessibility_request() {
  restart_reported_.clear();
  if (!accessibility_until_) return;
  accessibility_until_.reset();
  // A request that stays lapses by itself within two minutes.
  if (auto withdrawn = tools_.desktop.request_browser_accessibility(std::nullopt); !withdrawn)
    tallowen::platform::log_warn(kTarget, "web friction: the browsers' accessibility request stays until it lapses: {}",
                                 withdrawn.error());
}

void FrictionWatcher::check_browser(WindowState& record) {
  const std::optional<BrowserStart> start = tools_.desktop.browser_start(record.process_id);
  if (!start) return;
  if (start->reach == BrowserReach::exposed) {
    record.next_search_ms = 0;  // its tree is on its way: looked for again at the next pass
    return;
  }
  // A browser registers its tree a moment after its window shows: only one still without it at a later search
  // is reported.
  if (!record.showed_no_tree) {
    record.showed_no_tree = true;
    return;
  }
  switch (start->reach) {
    case BrowserReach::exposed:
      return;
    case BrowserReach::restart:
      if (!restart_reported_.insert(record.process_id).second) return;
      tallowen::platform::log_info(kTarget, "web friction: a browser opened before the block must be restarted");
      if (tell_user_) tell_user_(BrowserNotice::restart);
      return;
    case BrowserReach::unreachable:
      if (!unwatched_reported_.emplace(record.process_id, start->started_ns).second) return;
      tallowen::platform::log_info(kTarget,
                                   "web friction: a browser that does not expose its address bar is in front; its "
                                   "blocked sites fail to load instead of showing the block page");
      if (tell_user_) tell_user_(BrowserNotice::unwatched);
      return;
  }
}

WatcherStep FrictionWatcher::turn() {
  if (runtime::APP_EXITING.load()) {
    withdraw_accessibility_request();
    return end_thread();
  }
  if (parked_for_good_) return park_until_woken();

  const uint64_t now_ms = tools_.exchange.now_ms();
  const std::shared_ptr<const FrictionPolicy> policy = tools_.exchange.current(now_ms);
  if (policy == nullptr) {
    withdraw_accessibility_request();
    drop_closed_windows();
    for (auto& [window, record] : windows_) {
      forget_bar(record);
      record.tracker.state = RedirectIdle{};
      record.tracker.attempts = 0;
      record.tracker.policy_generation.reset();
    }
    return park_for(kIdlePark);
  }

  if (!connected_) {
    if (auto connected = tools_.desktop.connect(); !connected) {
      if (failed_setups_ >= kMaxFailedSetups) {
        tallowen::platform::log_warn(kTarget, "web friction: accessibility (AT-SPI) unavailable; layer off");
        return end_thread();
      }
      ++failed_setups_;
      return park_for(kSetupRetryPark);
    }
    connected_ = true;
    tallowen::platform::log_info(kTarget, "web friction: active");
  }
  renew_accessibility_request();

  try {
    pass(*policy, now_ms);
    failed_passes_ = 0;
  } catch (...) {
    ++failed_passes_;
    tallowen::platform::log_warn(kTarget, "web friction: a pass failed ({}/{})", failed_passes_, kMaxFailedPasses + 1);
    if (failed_passes_ > kMaxFailedPasses) {
      tallowen::platform::log_warn(kTarget, "web friction: parked for the rest of this run");
      parked_for_good_ = true;
      withdraw_accessibility_request();
      return park_until_woken();
    }
  }
  std::chrono::milliseconds park = kPassInterval;
  if (look_due_ms_) {
    const uint64_t now = tools_.exchange.now_ms();
    park = std::min(park, std::chrono::milliseconds(*look_due_ms_ > now ? *look_due_ms_ - now : 0));
    look_due_ms_.reset();
  }
  return park_for(park);
}

void FrictionWatcher::drop_closed_windows() {
  std::erase_if(windows_, [&](const auto& entry) { return !tools_.desktop.window_exists(entry.first); });
}

void FrictionWatcher::pass(const FrictionPolicy& policy, uint64_t now_ms) {
  ++passes_;
  pass_deadline_ns_ = tools_.clock.monotonic_ns() + nanoseconds(kPassTime);
  if (passes_ % kPruneEveryPasses == 0) drop_closed_windows();

  tallowen::platform::DesktopAutomation& desktop = tools_.desktop;
  const WindowHandle window = desktop.foreground_window();
  if (window == 0) return;
  const uint32_t process_id = desktop.window_process(window);
  if (process_id == 0 || process_id == desktop.own_process()) return;
  const std::optional<std::string> window_class = desktop.window_class(window);
  if (!window_class || *window_class != tallowen::platform::kChromiumWindowClass) return;

  auto found = windows_.find(window);
  if (found == windows_.end()) {
    if (windows_.size() >= kMaxTrackedWindows) {
      drop_closed_windows();
      if (windows_.size() > kMaxTrackedWindows - 1) return;
    }
    found = windows_.emplace(window, fresh_record(process_id)).first;
  } else if (found->second.process_id != process_id) {
    found->second = fresh_record(process_id);
  }
  WindowState& record = found->second;

  if (now_ms < record.next_search_ms) return;
  if (record.bar == nullptr) {
    const SearchOutcome searched = search_window(record, window, now_ms);
    if (searched == SearchOutcome::no_tree) check_browser(record);
    else record.showed_no_tree = false;
    if (searched != SearchOutcome::found) return;
    // A search that used up the pass leaves the look to a pass of its own, at once.
    if (out_of_time()) {
      look_due_ms_ = now_ms;
      return;
    }
  }
  look(policy, record, window, now_ms);
  // A search cut short before the tab's document found only the bar: the rest is looked for with the time left.
  if (record.bar != nullptr && record.tab == nullptr && now_ms >= record.next_tab_search_ms && !out_of_time())
    search_window(record, window, now_ms);
}

void FrictionWatcher::look(const FrictionPolicy& policy, WindowState& record, WindowHandle window, uint64_t now_ms) {
  tallowen::platform::DesktopAutomation& desktop = tools_.desktop;
  if (out_of_time()) return;
  auto text = record.bar_value->current_value();
  if (!text) {
    forget_bar(record);
    record.next_search_ms = saturating_add(now_ms, kSearchRetryMs);
    return;
  }
  if (out_of_time()) return;
  auto has_focus = record.bar->has_keyboard_focus();
  if (!has_focus) {
    forget_bar(record);
    record.next_search_ms = saturating_add(tools_.exchange.now_ms(), kSearchRetryMs);
    return;
  }

  std::optional<UiPage> page = read_page(record);

  if (!is_foreground_browser_window(desktop, window, record.process_id)) return;
  const BarObservation observation{
      .text = std::move(*text),
      .title = window_title(desktop, window),
      .now_ms = tools_.exchange.now_ms(),
      .has_focus = *has_focus,
      .minimised = desktop.window_minimised(window),
      .page = std::move(page),
  };
  if (out_of_time() || !observation.title) {
    reset_window_tracker(record.tracker, observation);
    return;
  }
  const std::shared_ptr<const FrictionPolicy> current = tools_.exchange.current(tools_.exchange.now_ms());
  if (current == nullptr || current->generation != policy.generation) {
    reset_window_tracker(record.tracker, observation);
    return;
  }

  if (record.left_text) {
    finish_left_text(*current, record, window, observation.now_ms);
    return;
  }

  const NavigationDecision decision = decide_navigation(record.tracker, observation, *current, page_url_);
  // A blocked host just seen in the bar is looked at again once it has stayed long enough, not a whole pass later,
  // and one that waits for its page to load a little after each look.
  if (const auto* candidate = std::get_if<RedirectCandidate>(&record.tracker.state)) {
    look_due_ms_ = std::max(saturating_add(candidate->since_ms, kCandidateDwellMs),
                            saturating_add(observation.now_ms, kLoadingLookMs));
  }
  switch (decision.kind) {
    case NavigationKind::redirect: {
      const std::string url = block_page_url(page_url_, decision.host);
      const RewriteContext context{
          .deadline_ns = tools_.clock.monotonic_ns() + nanoseconds(kRewriteTime),
          .bar = record.bar,
          .bar_value = record.bar_value,
          .host = decision.host,
          .title = *observation.title,
          .window = window,
          .policy_generation = current->generation,
          .process_id = record.process_id,
      };
      const RewriteOutcome outcome = rewrite_and_submit(tools_, context, observation.text, url);
      if (outcome == RewriteOutcome::submitted) {
        tallowen::platform::log_info(kTarget, "web friction: navigation requested in the foreground browser window");
        break;
      }
      if (auto* pending = std::get_if<RedirectPending>(&record.tracker.state)) {
        pending->deadline_ms = saturating_add(tools_.exchange.now_ms(), kRedirectJudgeMs);
        pending->submitted = false;
      }
      if (outcome == RewriteOutcome::left_in_bar) {
        record.left_text = LeftText{decision.host, url, observation.text, *observation.title};
        look_due_ms_ = saturating_add(tools_.exchange.now_ms(), kLoadingLookMs);
      }
      break;
    }
    case NavigationKind::landed:
      tools_.exchange.record_hits(decision.host, *current);
      break;
    case NavigationKind::none:
      break;
  }
}

void FrictionWatcher::finish_left_text(const FrictionPolicy& policy, WindowState& record, WindowHandle window,
                                       uint64_t now_ms) {
  const LeftText& left = *record.left_text;
  const RewriteContext context{
      .deadline_ns = tools_.clock.monotonic_ns() + nanoseconds(kRewriteTime),
      .bar = record.bar,
      .bar_value = record.bar_value,
      .host = left.host,
      .title = left.title,
      .window = window,
      .policy_generation = policy.generation,
      .process_id = record.process_id,
  };
  switch (friction::finish_left_text(tools_, context, left.observed_text, left.url)) {
    case RewriteOutcome::submitted:
      tallowen::platform::log_info(kTarget, "web friction: navigation requested in the foreground browser window");
      record.tracker.state = RedirectPending{.host = left.host,
                                             .url = left.url,
                                             .deadline_ms = saturating_add(tools_.exchange.now_ms(), kRedirectJudgeMs),
                                             .submitted = true};
      record.left_text.reset();
      break;
    case RewriteOutcome::stopped:
      record.left_text.reset();
      break;
    case RewriteOutcome::left_in_bar:
      look_due_ms_ = saturating_add(now_ms, kLoadingLookMs);
      break;
  }
}

FrictionWatcher::SearchOutcome FrictionWatcher::search_window(WindowState& record, WindowHandle window,
                                                              uint64_t now_ms) {
  // A search for the tab's document alone keeps the bar it has, whatever happens.
  const bool bar_known = record.bar != nullptr;
  const auto retry = [&] {
    if (bar_known) return SearchOutcome::found;
    record.next_search_ms = saturating_add(now_ms, kSearchRetryMs);
    return SearchOutcome::not_found;
  };
  const auto give_up = [&] {
    record.next_search_ms = saturating_add(now_ms, kSearchGiveUpMs);
    return SearchOutcome::not_found;
  };
  if (out_of_time()) return retry();
  auto root = tools_.desktop.element_from_window(window);
  if (!root) return retry();
  if (*root == nullptr) {
    if (bar_known) return SearchOutcome::found;
    retry();
    return SearchOutcome::no_tree;
  }

  // The bar comes first in the tree and the tab's document after it; once the bar is found, the search ends
  // well wherever it stops, only without the page.
  struct Visit {
    std::shared_ptr<UiElement> element;
    std::size_t depth = 0;
    std::shared_ptr<UiElement> parent;
  };
  // What the window's record holds already is kept; the walk looks for the rest.
  std::shared_ptr<UiElement> bar = record.bar;
  std::shared_ptr<tallowen::platform::UiValue> bar_value = record.bar_value;
  std::shared_ptr<UiElement> tab;
  // A walk that ended without the tab's document is tried again in 5 s; one cut short, at the next pass.
  const auto keep_found = [&](bool walk_ended) {
    if (tab == nullptr) record.next_tab_search_ms = walk_ended ? saturating_add(now_ms, kSearchRetryMs) : 0;
    record.bar = std::move(bar);
    record.bar_value = std::move(bar_value);
    record.tab = std::move(tab);
    return SearchOutcome::found;
  };
  const auto cut_short = [&] { return bar != nullptr ? keep_found(false) : retry(); };
  std::vector<Visit> stack{{*root, 0, nullptr}};
  std::size_t examined = 0;
  while (!stack.empty()) {
    Visit visit = std::move(stack.back());
    stack.pop_back();
    if (out_of_time()) return cut_short();
    if (++examined > kMaxSearchedElements) return bar != nullptr ? keep_found(true) : give_up();

    auto native = visit.element->native_window();
    if (!native || out_of_time()) return cut_short();
    if (*native != 0 && *native != window) continue;
    auto class_name = visit.element->class_name();
    if (!class_name || out_of_time()) return cut_short();

    if (bar == nullptr && class_name->ends_with("OmniboxViewViews")) {
      auto value = visit.element->value_pattern();
      if (!value || *value == nullptr) return retry();
      bar = std::move(visit.element);
      bar_value = std::move(*value);
      if (tab != nullptr) return keep_found(true);
      if (out_of_time()) return keep_found(false);
      continue;
    }
    // The browser's own views all carry a class; a page's document carries none, and holds only page content.
    if (class_name->empty()) {
      auto document = visit.element->is_document();
      if (!document || out_of_time()) return cut_short();
      if (*document) {
        if (tab == nullptr) tab = std::move(visit.parent);
        if (bar != nullptr) return keep_found(true);
        continue;
      }
    }
    if (is_content_class(*class_name) || visit.depth >= kMaxSearchDepth) continue;

    std::vector<std::shared_ptr<UiElement>> children;
    auto child = visit.element->first_child();
    while (child && *child != nullptr && children.size() < kMaxChildren) {
      children.push_back(*child);
      if (children.size() == kMaxChildren) break;
      if (out_of_time()) return cut_short();
      child = children.back()->next_sibling();
    }
    for (auto it = children.rbegin(); it != children.rend(); ++it)
      stack.push_back({*it, visit.depth + 1, visit.element});
  }
  if (bar != nullptr) return keep_found(true);
  return examined < 2 ? retry() : give_up();
}

std::optional<UiPage> FrictionWatcher::read_page(WindowState& record) {
  if (record.tab == nullptr || out_of_time()) return std::nullopt;
  // Listed anew at every look: another tab, or the tab's next page, puts another document there.
  std::vector<std::shared_ptr<UiElement>> children;
  for (auto child = record.tab->first_child(); child && *child != nullptr && children.size() < kMaxChildren;
       child = children.back()->next_sibling()) {
    children.push_back(*child);
  }
  // Where the document was at the last look first, then the others.
  std::vector<std::size_t> order;
  if (record.page_index < children.size()) order.push_back(record.page_index);
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (i != record.page_index) order.push_back(i);
  }
  for (const std::size_t i : order) {
    if (out_of_time()) return std::nullopt;
    auto document = children[i]->is_document();
    if (!document || !*document) continue;
    auto page = children[i]->page();
    if (!page) return std::nullopt;
    record.page_index = i;
    return std::move(*page);
  }
  return std::nullopt;
}

void tell_user_about_browser(runtime::App& app, BrowserNotice notice) {
  const tallowen::platform::Language language = runtime::interface_language(app);
  const bool restart = notice == BrowserNotice::restart;
  const runtime::NoticeText text =
      restart ? runtime::browser_restart_notice(language) : runtime::browser_unwatched_notice(language);
  runtime::raise_window_problem(restart ? runtime::kBrowserRestart : runtime::kBrowserUnwatched,
                                nlohmann::json::object());
  // Shown whatever the notification switches say: the browser is in front, the window may not be.
  runtime::notify_warning(app, text.title, text.body);
}

void run_web_friction(FrictionWatcher& watcher, FrictionExchange& exchange) {
  while (true) {
    const WatcherStep step = watcher.turn();
    if (step.end) return;
    if (step.park) {
      exchange.park(*step.park);
      continue;
    }
    // Without a limit: only a publish wakes the thread, and only to look for the exit.
    while (!exchange.park(std::chrono::hours(1))) {
      if (runtime::APP_EXITING.load()) return;
    }
  }
}

void web_friction_main(runtime::App& app, std::optional<std::string> page_url) {
  std::unique_ptr<tallowen::platform::DesktopAutomation> desktop = tallowen::platform::make_desktop_automation();
  FrictionExchange& exchange = friction_exchange();
  FrictionWatcher watcher(
      FrictionTools{
          .desktop = *desktop,
          .exchange = exchange,
          .clock = tallowen::platform::clock(),
          .pause = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); },
      },
      std::move(page_url), [&app](BrowserNotice notice) { tell_user_about_browser(app, notice); });
  run_web_friction(watcher, exchange);
}

void start_web_friction(runtime::App& app, std::optional<std::string> page_url) {
  auto started = tallowen::platform::spawn_detached_thread(
      "tallowen-friction", [&app, page_url = std::move(page_url)] { web_friction_main(app, page_url); });
  if (!started) {
    tallowen::platform::log_warn(kTarget, "web friction: thread not started ({}); layer off", started.error());
    return;
  }
  friction_exchange().attach_thread();
}

}  // namespace tallowen::friction
