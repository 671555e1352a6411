// The web-friction thread: while a blocked-site policy is current, it asks the browsers that start to expose
// their accessibility tree and looks about once a second at the foreground window; for a Chromium-family browser
// it finds the address bar and the tab's document in the accessibility tree, reads them, lets the redirect
// decision judge them, and runs the rewrites and landed reports the decision asks for. A browser in front that
// exposes no tree is reported: one that a restart would expose once per block (the user is told to restart it),
// one that the request never reaches once per start of it (the user is told that its blocked sites fail to load
// instead of showing the block page). Without a policy it withdraws the request and sleeps; a new policy wakes it
// at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "friction/decision.hpp"
#include "friction/rewrite.hpp"
#include "platform/desktop_automation.hpp"
#include "runtime/app.hpp"

namespace tallowen::friction {

inline constexpr std::size_t kMaxTrackedWindows = 64;
inline constexpr std::chrono::milliseconds kPassInterval{1'000};
inline constexpr std::chrono::milliseconds kIdlePark{5'000};
inline constexpr std::chrono::milliseconds kSetupRetryPark{300'000};
inline constexpr std::chrono::milliseconds kPassTime{2'000};
inline constexpr uint64_t kSearchRetryMs = 5'000;
// How soon a blocked host whose page is still loading is looked at again.
inline constexpr uint64_t kLoadingLookMs = 250;
inline constexpr uint64_t kSearchGiveUpMs = 60'000;
// The browser-accessibility request lasts this long (so that one a crash left behind lapses) and is renewed once
// less than kAccessibilityRenewMs of it is left.
inline constexpr int64_t kAccessibilityRequestMs = 120'000;
inline constexpr int64_t kAccessibilityRenewMs = 60'000;

// What a stopped rewrite may have left typed in a window's bar: the redirect it was for and the text it replaced.
struct LeftText {
  std::string host;
  std::string url;
  std::string observed_text;
  std::string title;
};

struct WindowState {
  RedirectTracker tracker;
  std::optional<LeftText> left_text;  // finished at the next looks, before anything else is decided
  std::shared_ptr<tallowen::platform::UiElement> bar;
  std::shared_ptr<tallowen::platform::UiValue> bar_value;  // present exactly when bar is
  std::shared_ptr<tallowen::platform::UiElement> tab;       // what lists the tab's document among its children
  std::size_t page_index = 0;                               // where it listed the document at the last look
  uint64_t next_search_ms = 0;      // the window is left alone before this
  uint64_t next_tab_search_ms = 0;  // a bar found without the tab's document: that is looked for again from this
  bool showed_no_tree = false;      // the last search of the window found no tree
  uint32_t process_id = 0;          // the owner when the record was made
};

// What the user is told about a browser in front whose address bar cannot be read.
enum class BrowserNotice {
  restart,    // it was open before the block: once restarted, its blocked sites go to the block page
  unwatched,  // its bar cannot be read at all: its blocked sites stay blocked but never show the block page
};

// What the loop does after one turn: end the thread, or park until woken or the limit (none: no limit).
struct WatcherStep {
  bool end = false;
  std::optional<std::chrono::milliseconds> park;
};

class FrictionWatcher {
 public:
  // `tell_user`: how the user hears about a browser whose bar cannot be read.
  FrictionWatcher(FrictionTools tools, std::optional<std::string> page_url,
                  std::function<void(BrowserNotice)> tell_user = {});

  // One turn of the loop, up to its park.
  WatcherStep turn();

  const std::map<tallowen::platform::WindowHandle, WindowState>& windows() const { return windows_; }

 private:
  enum class SearchOutcome { found, no_tree, not_found };

  void pass(const FrictionPolicy& policy, uint64_t now_ms);
  // Reads the window's bar and tab, lets the decision judge them, and carries out what it asks for.
  void look(const FrictionPolicy& policy, WindowState& record, tallowen::platform::WindowHandle window,
            uint64_t now_ms);
  // Submits or takes back the text a stopped rewrite left in the window's bar, once the user's keys are up.
  void finish_left_text(const FrictionPolicy& policy, WindowState& record, tallowen::platform::WindowHandle window,
                        uint64_t now_ms);
  void drop_closed_windows();
  // Finds the bar of the window and, past it, the tab's document (what the record lacks of them); next_search_ms
  // is set unless the bar is found.
  SearchOutcome search_window(WindowState& record, tallowen::platform::WindowHandle window, uint64_t now_ms);
  // The page of the tab: the document it lists now.
  std::optional<tallowen::platform::UiPage> read_page(WindowState& record);
  bool out_of_time() const;
  // Keeps the browsers' accessibility request in force, or withdraws it.
  void renew_accessibility_request();
  void withdraw_accessibility_request();
  // The window shows no tree: a browser whose tree is on its way is searched again at the next pass, and the
  // user is told what one needs that still shows none at a later search.
  void check_browser(WindowState& record);

  FrictionTools tools_;
  std::optional<std::string> page_url_;
  std::function<void(BrowserNotice)> tell_user_;
  std::map<tallowen::platform::WindowHandle, WindowState> windows_;
  std::optional<int64_t> accessibility_until_;  // the request in force (wall-clock ms)
  std::string accessibility_error_;             // the last failure of the request, logged once
  std::set<uint32_t> restart_reported_;         // browser processes told to restart during this block
  std::set<std::pair<uint32_t, int64_t>> unwatched_reported_;  // browser starts (process, start) told unwatched
  std::optional<uint64_t> look_due_ms_;  // the next look is due before a whole pass interval: from then on
  bool connected_ = false;
  bool parked_for_good_ = false;
  uint64_t passes_ = 0;
  int failed_passes_ = 0;
  int failed_setups_ = 0;
  int64_t pass_deadline_ns_ = 0;
};

// The application's answer to a browser whose bar cannot be read: a desktop notification in the interface
// language, and the window's problem "browser_restart" or "browser_unwatched" as well.
void tell_user_about_browser(runtime::App& app, BrowserNotice notice);

// Turns the watcher and parks on the exchange's wake-up signal between turns, until the watcher ends.
void run_web_friction(FrictionWatcher& watcher, FrictionExchange& exchange);

// The thread body: the watcher on this desktop and the process-wide exchange, until it ends.
void web_friction_main(runtime::App& app, std::optional<std::string> page_url);

// Starts the thread "tallowen-friction" once; a failure is logged and leaves web friction off for the run.
void start_web_friction(runtime::App& app, std::optional<std::string> page_url);

}  // namespace tallowen::friction
