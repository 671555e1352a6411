// The address-bar rewrite: writes the block page address into the browser's own bar and presses Enter,
// checking before every step that the window, its title, the policy and the keyboard are as they were when
// the redirect was decided, and putting the old text back when it stops after writing. Nothing is typed while
// the user holds a modifier key: a stop waits for the keys to come up before the old text goes back, and a bar
// still holding the rewrite's text once its time is over is finished at a later look.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "friction/policy.hpp"
#include "platform/clock.hpp"
#include "platform/desktop_automation.hpp"

namespace tallowen::friction {

// What the web-friction thread and the rewrite work with; tests hand in fakes and a clock they move.
struct FrictionTools {
  tallowen::platform::DesktopAutomation& desktop;
  FrictionExchange& exchange;
  const tallowen::platform::Clock& clock;
  std::function<void(std::chrono::milliseconds)> pause;  // a short wait on the thread
};

inline constexpr std::chrono::milliseconds kRewriteTime{2'000};
inline constexpr std::chrono::milliseconds kSettlePause{80};
// How often a stopped rewrite looks whether the user's modifier keys are up again.
inline constexpr std::chrono::milliseconds kKeyWaitPause{25};

enum class RewriteOutcome {
  submitted,    // Enter was sent with the block page address in the bar
  stopped,      // the bar holds no text the rewrite typed
  left_in_bar,  // the bar may still hold text the rewrite typed (a key held to the end, the window left the front)
};

struct RewriteContext {
  int64_t deadline_ns = 0;  // on the tools' monotonic clock
  std::shared_ptr<tallowen::platform::UiElement> bar;
  std::shared_ptr<tallowen::platform::UiValue> bar_value;
  std::string host;   // the decided host
  std::string title;  // the window title of the observation
  tallowen::platform::WindowHandle window = 0;
  uint64_t policy_generation = 0;
  uint32_t process_id = 0;
};

// The title of 1 to 510 UTF-16 units; none for an empty, unreadable or longer one.
std::optional<std::string> window_title(tallowen::platform::DesktopAutomation& desktop,
                                        tallowen::platform::WindowHandle window);

// The window is the foreground window, exists, is not minimised, belongs to the process and is a
// Chromium-family browser window.
bool is_foreground_browser_window(tallowen::platform::DesktopAutomation& desktop,
                                  tallowen::platform::WindowHandle window, uint32_t process_id);

RewriteOutcome rewrite_and_submit(FrictionTools& tools, const RewriteContext& context, std::string_view observed_text,
                                  std::string_view url);

// A later look at a bar a rewrite left holding its text: once the keys are up, with the same window in front and
// the bar focused, the block page address is submitted while the redirect is still wanted, and otherwise the
// observed text goes back. left_in_bar: nothing could be done yet.
RewriteOutcome finish_left_text(FrictionTools& tools, const RewriteContext& context, std::string_view observed_text,
                                std::string_view url);

}  // namespace tallowen::friction
