// The desktop as web friction sees it: the foreground top-level window and its owner, window facts, the
// keyboard's modifier keys, Enter sent to a window, the accessibility tree of a window with the address bar's
// text, focus and value and the page of the tab, and the request that browsers expose that tree. Linux: X11
// with EWMH, XTest and AT-SPI 2 (linux/desktop_automation.cpp); tests use the scripted FakeDesktop
// (fake/desktop_automation.hpp).
//
// One thread owns an instance and every element it hands out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace tallowen::platform {

// A top-level window; 0 is no window.
using WindowHandle = uint64_t;

// The window class of Chromium-family browser windows, as the layer reports it for every such browser.
inline constexpr std::string_view kChromiumWindowClass = "Chrome_WidgetWin_1";

// The page a web document shows: which document it is (every navigation makes another, even to the same
// address), the address it was loaded from (the browser's own address for its error pages), and whether it is
// still loading (no address yet, or the document busy).
struct UiPage {
  std::string document;
  std::string address;
  bool loading = false;
};

// The value of an element (the text of an editable field): read and replaced whole. A field that takes text
// only from the keyboard (Chromium's address bar) has it typed over its selected content, each key sent only while
// no modifier key is held: a held key stops the typing with a failure, leaving what was typed so far.
class UiValue {
 public:
  virtual ~UiValue() = default;
  virtual Result<std::string> current_value() = 0;
  virtual Status set_value(std::string_view text) = 0;
};

// One element of a window's accessibility tree.
class UiElement {
 public:
  virtual ~UiElement() = default;
  // The top-level window the element itself stands for, or 0 when it is part of one.
  virtual Result<WindowHandle> native_window() = 0;
  // The toolkit's class of the element ("OmniboxViewViews" for Chromium's address bar).
  virtual Result<std::string> class_name() = 0;
  // The first child, and the next sibling; none at the end.
  virtual Result<std::shared_ptr<UiElement>> first_child() = 0;
  virtual Result<std::shared_ptr<UiElement>> next_sibling() = 0;
  // The element's value; none when it has no value.
  virtual Result<std::shared_ptr<UiValue>> value_pattern() = 0;
  virtual Result<bool> has_keyboard_focus() = 0;
  virtual Status set_focus() = 0;
  // The element is a web page's document: what lies under it is the page's content, not the browser's own.
  virtual Result<bool> is_document() = 0;
  // The page of a document element.
  virtual Result<UiPage> page() = 0;
};

enum class KeySend { sent, nothing_sent, half_sent };

// What a browser whose windows show no accessibility tree needs before its address bar can be read.
enum class BrowserReach {
  exposed,      // it started with accessibility on: its tree is on its way
  restart,      // it started before the browsers' request began, which reaches it once it starts again
  unreachable,  // the request never reaches it: its start does not read it
};

struct BrowserStart {
  int64_t started_ns = 0;  // since boot; with the process id it names this start of the browser
  BrowserReach reach = BrowserReach::exposed;
};

class DesktopAutomation {
 public:
  virtual ~DesktopAutomation() = default;

  // Reaches the accessibility service (a failure means web friction cannot work this run).
  virtual Status connect() = 0;

  virtual WindowHandle foreground_window() = 0;
  virtual bool window_exists(WindowHandle window) = 0;
  virtual bool window_minimised(WindowHandle window) = 0;
  // The owner process, 0 when unknown.
  virtual uint32_t window_process(WindowHandle window) = 0;
  virtual std::optional<std::string> window_class(WindowHandle window) = 0;
  // The title; none when it cannot be read.
  virtual std::optional<std::string> window_title(WindowHandle window) = 0;
  virtual uint32_t own_process() = 0;

  // Shift, Control, Alt or a Windows (Super) key is held.
  virtual bool modifier_held() = 0;
  // Enter pressed then released in the window; nothing is sent while a modifier key is held.
  virtual KeySend send_enter(WindowHandle window) = 0;

  // The root of the window's accessibility tree; none when the window has none.
  virtual Result<std::shared_ptr<UiElement>> element_from_window(WindowHandle window) = 0;

  // Asks the browsers that start from now on to expose their accessibility tree, until the wall-clock time
  // (milliseconds since the epoch), so that a request a crash left behind lapses; none withdraws the request.
  // Browsers already running are not changed by it, nor browsers whose start does not read it.
  virtual Status request_browser_accessibility(std::optional<int64_t> until_ms) = 0;
  // This start of a browser process whose windows show no accessibility tree, and what it takes to read its
  // address bar; none when the process is gone or not this user's.
  virtual std::optional<BrowserStart> browser_start(uint32_t process_id) = 0;
};

// The desktop of this session (X11 display and accessibility bus from the environment).
std::unique_ptr<DesktopAutomation> make_desktop_automation();

}  // namespace tallowen::platform
