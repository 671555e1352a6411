#include "friction/watcher.hpp"

#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include "friction/address.hpp"
#include "platform/log.hpp"
#include "platform/thread.hpp"
#include "runtime/app.hpp"
#include "runtime/window_problems.hpp"

namespace tallowen::friction {
namespace {

using tallowen::platform::UiElement;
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
                                 std::function<void()> on_browser_restart)
    : tools_(std::move(tools)), page_url_(std::move(page_url)), on_browser_restart_(std::move(on_browser_restart)) {}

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

void FrictionWatcher::check_restart(WindowState& record) {
  if (record.restart_checked) return;
  record.restart_checked = true;
  if (!tools_.desktop.browser_needs_restart(record.process_id)) return;
  if (!restart_reported_.insert(record.process_id).second) return;
  tallowen::platform::log_info(kTarget, "web friction: a browser opened before the block must be restarted");
  if (on_browser_restart_) on_browser_restart_();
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
      record.restart_checked = false;
      record.tracker.state = RedirectIdle{};
      record.tracker.attempts = 0;
      record.tracker.policy_generation.reset();
    }
    return park_for(kIdlePark);
  }

  if (!connected_) {
    if (auto connected = tools_.desktop.connect(); !connected) {
      if (failed_setups_ >= kMaxFailedSetups) {
        tallowen::platform::log_warn(kTarget, "web friction: UI Automation unavailable; layer off");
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
  return park_for(kPassInterval);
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
  if (record.bar == nullptr && !search_address_bar(record, window, now_ms)) {
    check_restart(record);
    return;
  }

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

  if (!is_foreground_browser_window(desktop, window, record.process_id)) return;
  const BarObservation observation{
      .text = std::move(*text),
      .title = window_title(desktop, window),
      .now_ms = tools_.exchange.now_ms(),
      .has_focus = *has_focus,
      .minimised = desktop.window_minimised(window),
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

  const NavigationDecision decision = decide_navigation(record.tracker, observation, *current, page_url_);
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
      if (rewrite_and_submit(tools_, context, observation.text, url)) {
        tallowen::platform::log_info(kTarget, "web friction: navigation requested in the foreground browser window");
      } else if (auto* pending = std::get_if<RedirectPending>(&record.tracker.state)) {
        pending->deadline_ms = saturating_add(tools_.exchange.now_ms(), kRedirectJudgeMs);
        pending->submitted = false;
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

bool FrictionWatcher::search_address_bar(WindowState& record, WindowHandle window, uint64_t now_ms) {
  const auto retry = [&] {
    record.next_search_ms = saturating_add(now_ms, kSearchRetryMs);
    return false;
  };
  const auto give_up = [&] {
    record.next_search_ms = saturating_add(now_ms, kSearchGiveUpMs);
    return false;
  };
  if (out_of_time()) return retry();
  auto root = tools_.desktop.element_from_window(window);
  if (!root || *root == nullptr) return retry();

  std::vector<std::pair<std::shared_ptr<UiElement>, std::size_t>> stack{{*root, 0}};
  std::size_t examined = 0;
  while (!stack.empty()) {
    auto [element, depth] = std::move(stack.back());
    stack.pop_back();
    if (out_of_time()) return retry();
    if (++examined > kMaxSearchedElements) return give_up();

    auto native = element->native_window();
    if (!native || out_of_time()) return retry();
    if (*native != 0 && *native != window) continue;
    auto class_name = element->class_name();
    if (!class_name || out_of_time()) return retry();

    if (class_name->ends_with("OmniboxViewViews")) {
      auto value = element->value_pattern();
      if (!value || *value == nullptr || out_of_time()) return retry();
      record.bar = std::move(element);
      record.bar_value = std::move(*value);
      return true;
    }
    if (is_content_class(*class_name) || depth >= kMaxSearchDepth) continue;

    std::vector<std::shared_ptr<UiElement>> children;
    auto child = element->first_child();
    while (child && *child != nullptr && children.size() < kMaxChildren) {
      children.push_back(*child);
      if (children.size() == kMaxChildren) break;
      if (out_of_time()) return retry();
      child = children.back()->next_sibling();
    }
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.emplace_back(*it, depth + 1);
  }
  return examined < 2 ? retry() : give_up();
}

void tell_browser_restart() { runtime::raise_window_problem(runtime::kBrowserRestart, nlohmann::json::object()); }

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

void web_friction_main(std::optional<std::string> page_url) {
  std::unique_ptr<tallowen::platform::DesktopAutomation> desktop = tallowen::platform::make_desktop_automation();
  FrictionExchange& exchange = friction_exchange();
  FrictionWatcher watcher(
      FrictionTools{
          .desktop = *desktop,
          .exchange = exchange,
          .clock = tallowen::platform::clock(),
          .pause = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); },
      },
      std::move(page_url), tell_browser_restart);
  run_web_friction(watcher, exchange);
}

void start_web_friction(std::optional<std::string> page_url) {
  auto started = tallowen::platform::spawn_detached_thread(
      "tallowen-friction", [page_url = std::move(page_url)] { web_friction_main(page_url); });
  if (!started) {
    tallowen::platform::log_warn(kTarget, "web friction: thread not started ({}); layer off", started.error());
    return;
  }
  friction_exchange().attach_thread();
}

}  // namespace tallowen::friction
