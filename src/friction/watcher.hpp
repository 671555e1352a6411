// The web-friction thread: while a blocked-site policy is current, it looks about once a second at the
// foreground window; for a Chromium-family browser it finds the address bar in the accessibility tree, reads
// it, lets the redirect decision judge it, and runs the rewrites and landed reports the decision asks for.
// Without a policy it sleeps; a new policy wakes it at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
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

struct WindowState {
  RedirectTracker tracker;
  std::shared_ptr<tallowen::platform::UiElement> bar;
  std::shared_ptr<tallowen::platform::UiValue> bar_value;  // present exactly when bar is
  uint64_t next_search_ms = 0;  // the window is left alone before this
  uint32_t process_id = 0;      // the owner when the record was made
};

// What the loop does after one turn: end the thread, or park until woken or the limit (none: no limit).
struct WatcherStep {
  bool end = false;
  std::optional<std::chrono::milliseconds> park;
};

class FrictionWatcher {
 public:
  FrictionWatcher(FrictionTools tools, std::optional<std::string> page_url);

  // One turn of the loop, up to its park.
  WatcherStep turn();

  const std::map<tallowen::platform::WindowHandle, WindowState>& windows() const { return windows_; }

 private:
  void pass(const FrictionPolicy& policy, uint64_t now_ms);
  void drop_closed_windows();
  // Finds the bar of the window; false when not found (next_search_ms is then set).
  bool search_address_bar(WindowState& record, tallowen::platform::WindowHandle window, uint64_t now_ms);
  bool out_of_time() const;

  FrictionTools tools_;
  std::optional<std::string> page_url_;
  std::map<tallowen::platform::WindowHandle, WindowState> windows_;
  bool connected_ = false;
  bool parked_for_good_ = false;
  uint64_t passes_ = 0;
  int failed_passes_ = 0;
  int failed_setups_ = 0;
  int64_t pass_deadline_ns_ = 0;
};

// Turns the watcher and parks on the exchange's wake-up signal between turns, until the watcher ends.
void run_web_friction(FrictionWatcher& watcher, FrictionExchange& exchange);

// The thread body: the watcher on this desktop and the process-wide exchange, until it ends.
void web_friction_main(std::optional<std::string> page_url);

// Starts the thread "tallowen-friction" once; a failure is logged and leaves web friction off for the run.
void start_web_friction(std::optional<std::string> page_url);

}  // namespace tallowen::friction
