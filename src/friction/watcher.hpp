// The web-friction thread: while a blocked-site policy is current, it asks the browsers that start to expose
// their accessibility tree and looks about once a second at the foreground window; for a Chromium-family browser
// it finds the address bar in the accessibility tree, reads it, lets the redirect decision judge it, and runs the
// rewrites and landed reports the decision asks for. A browser that started before the request and exposes no
// bar is reported once per block, so that the user is told to restart it. Without a policy it withdraws the
// request and sleeps; a new policy wakes it at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "friction/decision.hpp"
#include "friction/rewrite.hpp"
#include "platform/desktop_automation.hpp"

namespace tallowen::friction {

inline constexpr std::size_t kMaxTrackedWindows = 64;
inline constexpr std::chrono::milliseconds kPassInterval{1'000};
inline constexpr std::chrono::milliseconds kIdlePark{5'000};
inline constexpr std::chrono::milliseconds kSetupRetryPark{300'000};
inline constexpr std::chrono::milliseconds kPassTime{2'000};
inline constexpr uint64_t kSearchRetryMs = 5'000;
inline constexpr uint64_t kSearchGiveUpMs = 60'000;
// The browser-accessibility request lasts this long (so that one a crash left behind lapses) and is renewed once
// less than kAccessibilityRenewMs of it is left.
inline constexpr int64_t kAccessibilityRequestMs = 120'000;
inline constexpr int64_t kAccessibilityRenewMs = 60'000;

struct WindowState {
  RedirectTracker tracker;
  std::shared_ptr<tallowen::platform::UiElement> bar;
  std::shared_ptr<tallowen::platform::UiValue> bar_value;  // present exactly when bar is
  uint64_t next_search_ms = 0;  // the window is left alone before this
  uint32_t process_id = 0;      // the owner when the record was made
  bool restart_checked = false;  // whether the owner was asked about a needed restart
};

// What the loop does after one turn: end the thread, or park until woken or the limit (none: no limit).
struct WatcherStep {
  bool end = false;
  std::optional<std::chrono::milliseconds> park;
};

class FrictionWatcher {
 public:
  // `on_browser_restart`: a browser opened before the block must be restarted before the watcher can act in it.
  FrictionWatcher(FrictionTools tools, std::optional<std::string> page_url,
                  std::function<void()> on_browser_restart = {});

  // One turn of the loop, up to its park.
  WatcherStep turn();

  const std::map<tallowen::platform::WindowHandle, WindowState>& windows() const { return windows_; }

 private:
  void pass(const FrictionPolicy& policy, uint64_t now_ms);
  void drop_closed_windows();
  // Finds the bar of the window; false when not found (next_search_ms is then set).
  bool search_address_bar(WindowState& record, tallowen::platform::WindowHandle window, uint64_t now_ms);
  bool out_of_time() const;
  // Keeps the browsers' accessibility request in force, or withdraws it.
  void renew_accessibility_request();
  void withdraw_accessibility_request();
  // After a failed search: reports the window's browser when only a restart exposes its bar.
  void check_restart(WindowState& record);

  FrictionTools tools_;
  std::optional<std::string> page_url_;
  std::function<void()> on_browser_restart_;
  std::map<tallowen::platform::WindowHandle, WindowState> windows_;
  std::optional<int64_t> accessibility_until_;  // the request in force (wall-clock ms)
  std::string accessibility_error_;             // the last failure of the request, logged once
  std::set<uint32_t> restart_reported_;         // browser processes reported during this block
  bool connected_ = false;
  bool parked_for_good_ = false;
  uint64_t passes_ = 0;
  int failed_passes_ = 0;
  int failed_setups_ = 0;
  int64_t pass_deadline_ns_ = 0;
};

// The application's answer to a browser that must be restarted: the window's notice "browser_restart".
void tell_browser_restart();

// Turns the watcher and parks on the exchange's wake-up signal between turns, until the watcher ends.
void run_web_friction(FrictionWatcher& watcher, FrictionExchange& exchange);

// The thread body: the watcher on this desktop and the process-wide exchange, until it ends.
void web_friction_main(std::optional<std::string> page_url);

// Starts the thread "tallowen-friction" once; a failure is logged and leaves web friction off for the run.
void start_web_friction(std::optional<std::string> page_url);

}  // namespace tallowen::friction
