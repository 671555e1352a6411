// A scripted desktop for tests: windows, an accessibility tree per window, the keyboard's modifiers and Enter.
// Every call is written to `calls` and first runs `before_call`, so a test can change the desktop at any step
// (a modifier pressed just before the bar is written, the window closed mid-way). Calls named in `failing`
// fail. A value is typed, as into Chromium's bar, and typing and Enter look at the modifier keys before each
// key, as the desktop does.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/desktop_automation.hpp"

namespace tallowen::platform {

class FakeDesktop;

class FakeElement final : public UiElement, public UiValue, public std::enable_shared_from_this<FakeElement> {
 public:
  FakeElement(FakeDesktop& desktop, std::string class_name) : desktop_(desktop), class_name_(std::move(class_name)) {}

  // Adds a child (last) and returns it; removes one.
  std::shared_ptr<FakeElement> add_child(std::string class_name);
  void remove_child(const std::shared_ptr<FakeElement>& child);
  const std::vector<std::shared_ptr<FakeElement>>& children() const { return children_; }

  WindowHandle native = 0;
  bool has_value = false;
  std::string value;
  bool focused = false;
  std::optional<UiPage> shown_page;  // set: the element is a web page's document showing this page

  Result<WindowHandle> native_window() override;
  Result<std::string> class_name() override;
  Result<std::shared_ptr<UiElement>> first_child() override;
  Result<std::shared_ptr<UiElement>> next_sibling() override;
  Result<std::shared_ptr<UiValue>> value_pattern() override;
  Result<bool> has_keyboard_focus() override;
  Status set_focus() override;
  Result<bool> is_document() override;
  Result<UiPage> page() override;
  Result<std::string> current_value() override;
  Status set_value(std::string_view text) override;

 private:
  FakeDesktop& desktop_;
  std::string class_name_;
  std::weak_ptr<FakeElement> parent_;
  std::vector<std::shared_ptr<FakeElement>> children_;
};

struct FakeWindow {
  uint32_t process_id = 0;
  std::string window_class = std::string(kChromiumWindowClass);
  std::optional<std::string> title = "Page - Chromium";
  bool minimised = false;
  std::shared_ptr<FakeElement> root;  // none: the window has no accessibility tree
  std::shared_ptr<FakeElement> tab;   // the element listing the tab's document
  int documents = 0;                  // documents the tab has shown
};

class FakeDesktop final : public DesktopAutomation {
 public:
  std::map<WindowHandle, FakeWindow> windows;
  WindowHandle foreground = 0;
  uint32_t own_process_id = 1;
  bool modifier = false;
  KeySend enter_outcome = KeySend::sent;
  std::set<std::string> failing;  // names of calls that fail
  std::vector<std::string> calls;
  std::function<void(const std::string& call)> before_call;
  int connect_calls = 0;
  // The browser-accessibility request in force (none: withdrawn or never made), and what the browser processes
  // that show no tree need (a process not listed is not this user's).
  std::optional<int64_t> accessibility_until;
  std::map<uint32_t, BrowserStart> browsers;

  // A browser window with the usual chrome around an address bar showing text, and the tab's document showing
  // the page; returns the bar.
  std::shared_ptr<FakeElement> add_browser_window(WindowHandle window, uint32_t process_id, std::string bar_text,
                                                  std::string page_address = "about:blank");
  // The window's tab navigates: a new document ("<window>-<count>") showing the address replaces the old one
  // (without an address, it is the empty document of a tab still loading its first page). Returns it.
  std::shared_ptr<FakeElement> navigate(WindowHandle window, std::string address);

  Status connect() override;
  WindowHandle foreground_window() override;
  bool window_exists(WindowHandle window) override;
  bool window_minimised(WindowHandle window) override;
  uint32_t window_process(WindowHandle window) override;
  std::optional<std::string> window_class(WindowHandle window) override;
  std::optional<std::string> window_title(WindowHandle window) override;
  uint32_t own_process() override;
  bool modifier_held() override;
  KeySend send_enter(WindowHandle window) override;
  Result<std::shared_ptr<UiElement>> element_from_window(WindowHandle window) override;
  Status request_browser_accessibility(std::optional<int64_t> until_ms) override;
  std::optional<BrowserStart> browser_start(uint32_t process_id) override;

  // Records the call and runs the hook; false when the call is set to fail.
  bool enter(const std::string& call);
};

}  // namespace tallowen::platform
