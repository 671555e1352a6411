#include "friction/rewrite.hpp"

#include <unicode/utf8.h>

#include "friction/address.hpp"
#include "friction/decision.hpp"
#include "runtime/app.hpp"

namespace tallowen::friction {
namespace {

using tallowen::platform::KeySend;

constexpr std::size_t kMaxTitleUnits = 510;

enum class Focus { yes, no, stop };

// UTF-16 units of UTF-8 text (a malformed byte counts as one replacement unit).
std::size_t utf16_units(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t index = 0;
  std::size_t units = 0;
  while (index < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, index, length, c);
    units += c > 0xFFFF ? 2 : 1;
  }
  return units;
}

bool out_of_time(const FrictionTools& tools, const RewriteContext& context) {
  return tools.clock.monotonic_ns() >= context.deadline_ns || runtime::APP_EXITING.load();
}

bool guard_window_unchanged(FrictionTools& tools, const RewriteContext& context) {
  if (out_of_time(tools, context)) return false;
  if (!is_foreground_browser_window(tools.desktop, context.window, context.process_id)) return false;
  const std::optional<std::string> title = window_title(tools.desktop, context.window);
  if (!title || *title != context.title) return false;
  return !tools.desktop.modifier_held();
}

bool redirect_still_wanted(FrictionTools& tools, const RewriteContext& context) {
  if (!guard_window_unchanged(tools, context)) return false;
  const auto policy = tools.exchange.current(tools.exchange.now_ms());
  if (policy == nullptr || policy->generation != context.policy_generation) return false;
  const std::optional<std::string> host = blocked_host_of(context.host, *policy);
  return host && *host == context.host;
}

Focus address_bar_focus(FrictionTools& tools, const RewriteContext& context) {
  if (out_of_time(tools, context)) return Focus::stop;
  const auto focused = context.bar->has_keyboard_focus();
  if (!focused || out_of_time(tools, context)) return Focus::stop;
  return *focused ? Focus::yes : Focus::no;
}

std::optional<std::string> read_address_bar(FrictionTools& tools, const RewriteContext& context) {
  if (out_of_time(tools, context)) return std::nullopt;
  auto text = context.bar_value->current_value();
  if (!text || out_of_time(tools, context)) return std::nullopt;
  return std::move(*text);
}

bool focus_address_bar(FrictionTools& tools, const RewriteContext& context) {
  return redirect_still_wanted(tools, context) && context.bar->set_focus().has_value();
}

bool write_address_bar(FrictionTools& tools, const RewriteContext& context, std::string_view text) {
  return guard_window_unchanged(tools, context) && context.bar_value->set_value(text).has_value();
}

void settle_pause(FrictionTools& tools, const RewriteContext& context) {
  if (!out_of_time(tools, context)) tools.pause(kSettlePause);
}

KeySend press_enter(FrictionTools& tools, const RewriteContext& context) {
  if (!redirect_still_wanted(tools, context)) return KeySend::nothing_sent;
  return tools.desktop.send_enter(context.window);
}

bool same_window_in_front(FrictionTools& tools, const RewriteContext& context) {
  return !out_of_time(tools, context) && is_foreground_browser_window(tools.desktop, context.window, context.process_id);
}

// Text the rewrite typed that may still be in the bar: the block page address, or the start of it or of the
// observed text where typing stopped at a held key.
bool shows_typed_text(std::string_view shown, std::string_view observed_text, std::string_view url) {
  if (is_block_page_url(shown, url)) return true;
  if (shown.empty()) return false;
  return url.starts_with(shown) || (shown.size() < observed_text.size() && observed_text.starts_with(shown));
}

// Waits until no modifier key is held; false when the rewrite's time ran out first.
bool wait_for_keys_up(FrictionTools& tools, const RewriteContext& context) {
  while (!out_of_time(tools, context)) {
    if (!tools.desktop.modifier_held()) return true;
    tools.pause(kKeyWaitPause);
  }
  return false;
}

// Puts the observed text back while the same window is in front and its bar, focused, still shows text the
// rewrite typed. A new title does not stop it: the tab's page may retitle itself under the rewrite. A held key
// is waited out, and typing that a key stopped starts over once it is up. True when the bar no longer holds the
// rewrite's text (put back, or changed by the user since); false when it may still hold it.
bool restore_address_bar(FrictionTools& tools, const RewriteContext& context, std::string_view observed_text,
                         std::string_view url) {
  while (wait_for_keys_up(tools, context)) {
    if (!same_window_in_front(tools, context)) return false;
    const Focus focus = address_bar_focus(tools, context);
    if (focus != Focus::yes) return focus == Focus::no;
    const std::optional<std::string> shown = read_address_bar(tools, context);
    if (!shown) return false;
    if (*shown == observed_text || !shows_typed_text(*shown, observed_text, url)) return true;
    if (!same_window_in_front(tools, context)) return false;
    if (context.bar_value->set_value(observed_text)) return true;
    if (!tools.desktop.modifier_held()) return false;  // a failure other than a key coming down
  }
  return false;
}

}  // namespace

std::optional<std::string> window_title(tallowen::platform::DesktopAutomation& desktop,
                                        tallowen::platform::WindowHandle window) {
  std::optional<std::string> title = desktop.window_title(window);
  if (!title) return std::nullopt;
  const std::size_t units = utf16_units(*title);
  if (units == 0 || units > kMaxTitleUnits) return std::nullopt;
  return title;
}

bool is_foreground_browser_window(tallowen::platform::DesktopAutomation& desktop,
                                  tallowen::platform::WindowHandle window, uint32_t process_id) {
  if (window == 0 || window != desktop.foreground_window()) return false;
  if (!desktop.window_exists(window) || desktop.window_minimised(window)) return false;
  if (desktop.window_process(window) != process_id) return false;
  const std::optional<std::string> window_class = desktop.window_class(window);
  return window_class && *window_class == tallowen::platform::kChromiumWindowClass;
}

RewriteOutcome rewrite_and_submit(FrictionTools& tools, const RewriteContext& context, std::string_view observed_text,
                                  std::string_view url) {
  using enum RewriteOutcome;
  if (!redirect_still_wanted(tools, context)) return stopped;
  if (address_bar_focus(tools, context) != Focus::no) return stopped;
  const std::optional<std::string> before = read_address_bar(tools, context);
  if (!before || *before != observed_text) return stopped;
  if (address_bar_focus(tools, context) != Focus::no || !redirect_still_wanted(tools, context)) return stopped;
  if (!focus_address_bar(tools, context)) return stopped;
  const std::optional<std::string> focused_text = read_address_bar(tools, context);
  if (!focused_text || !same_address(*focused_text, observed_text)) return stopped;
  if (address_bar_focus(tools, context) != Focus::yes || !redirect_still_wanted(tools, context)) return stopped;

  // From here on a stop puts the observed text back (typing may stop part-way at a held key).
  const auto stop = [&] { return restore_address_bar(tools, context, observed_text, url) ? stopped : left_in_bar; };
  if (!write_address_bar(tools, context, url)) return stop();
  settle_pause(tools, context);
  if (!redirect_still_wanted(tools, context)) return stop();
  const std::optional<std::string> written = read_address_bar(tools, context);
  if (!written || !is_block_page_url(*written, url)) return stop();
  if (address_bar_focus(tools, context) != Focus::yes || !redirect_still_wanted(tools, context)) return stop();
  switch (press_enter(tools, context)) {
    case KeySend::sent:
      return submitted;
    case KeySend::nothing_sent:
      return stop();
    case KeySend::half_sent:
      return stopped;  // the key-down is on its way: nothing is put back
  }
  return stopped;
}

RewriteOutcome finish_left_text(FrictionTools& tools, const RewriteContext& context, std::string_view observed_text,
                                std::string_view url) {
  using enum RewriteOutcome;
  if (tools.desktop.modifier_held() || !same_window_in_front(tools, context)) return left_in_bar;
  const Focus focus = address_bar_focus(tools, context);
  if (focus != Focus::yes) return focus == Focus::no ? stopped : left_in_bar;
  const std::optional<std::string> shown = read_address_bar(tools, context);
  if (!shown) return left_in_bar;
  if (*shown == observed_text || !shows_typed_text(*shown, observed_text, url)) return stopped;
  if (is_block_page_url(*shown, url) && press_enter(tools, context) != KeySend::nothing_sent) return submitted;
  return restore_address_bar(tools, context, observed_text, url) ? stopped : left_in_bar;
}

}  // namespace tallowen::friction
