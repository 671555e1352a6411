#include "platform/fake/desktop_automation.hpp"

namespace tallowen::platform {

std::shared_ptr<FakeElement> FakeElement::add_child(std::string class_name) {
  auto child = std::make_shared<FakeElement>(desktop_, std::move(class_name));
  child->parent_ = weak_from_this();
  children_.push_back(child);
  return child;
}

void FakeElement::remove_child(const std::shared_ptr<FakeElement>& child) { std::erase(children_, child); }

Result<WindowHandle> FakeElement::native_window() {
  if (!desktop_.enter("native_window")) return fail("native window failed");
  return native;
}

Result<std::string> FakeElement::class_name() {
  if (!desktop_.enter("class_name")) return fail("class name failed");
  return class_name_;
}

Result<std::shared_ptr<UiElement>> FakeElement::first_child() {
  if (!desktop_.enter("first_child")) return fail("first child failed");
  if (children_.empty()) return std::shared_ptr<UiElement>();
  return std::shared_ptr<UiElement>(children_.front());
}

Result<std::shared_ptr<UiElement>> FakeElement::next_sibling() {
  if (!desktop_.enter("next_sibling")) return fail("next sibling failed");
  const std::shared_ptr<FakeElement> parent = parent_.lock();
  if (parent == nullptr) return std::shared_ptr<UiElement>();
  const auto& siblings = parent->children_;
  for (std::size_t i = 0; i + 1 < siblings.size(); ++i) {
    if (siblings[i].get() == this) return std::shared_ptr<UiElement>(siblings[i + 1]);
  }
  return std::shared_ptr<UiElement>();
}

Result<std::shared_ptr<UiValue>> FakeElement::value_pattern() {
  if (!desktop_.enter("value_pattern")) return fail("value pattern failed");
  if (!has_value) return std::shared_ptr<UiValue>();
  return std::shared_ptr<UiValue>(shared_from_this());
}

Result<bool> FakeElement::has_keyboard_focus() {
  if (!desktop_.enter("has_focus")) return fail("focus read failed");
  return focused;
}

Status FakeElement::set_focus() {
  if (!desktop_.enter("set_focus")) return fail("set focus failed");
  focused = true;
  return {};
}

Result<bool> FakeElement::is_document() {
  if (!desktop_.enter("is_document")) return fail("role read failed");
  return shown_page.has_value();
}

Result<UiPage> FakeElement::page() {
  if (!desktop_.enter("page")) return fail("page read failed");
  if (!shown_page) return fail("not a document");
  return *shown_page;
}

Result<std::string> FakeElement::current_value() {
  if (!desktop_.enter("value")) return fail("value read failed");
  return value;
}

// Typed as on Chromium's bar: a select-all, then each character over the selection, each step only while no
// modifier key is held; a held key stops the typing with what was typed so far in the field.
Status FakeElement::set_value(std::string_view text) {
  if (!desktop_.enter("set_value:" + std::string(text)) || desktop_.failing.contains("set_value")) {
    return fail("value write failed");
  }
  if (desktop_.modifier_held()) return fail("a modifier key is held");
  for (std::size_t typed = 0; typed < text.size(); ++typed) {
    if (desktop_.modifier_held()) return fail("a modifier key is held");
    value = text.substr(0, typed + 1);
  }
  return {};
}

std::shared_ptr<FakeElement> FakeDesktop::add_browser_window(WindowHandle window, uint32_t process_id,
                                                             std::string bar_text, std::string page_address) {
  FakeWindow& record = windows[window];
  record = FakeWindow{};
  record.process_id = process_id;
  record.root = std::make_shared<FakeElement>(*this, "BrowserRootView");
  auto browser = record.root->add_child("NonClientView")->add_child("BrowserView");
  auto toolbar = browser->add_child("TopContainerView")->add_child("ToolbarView");
  toolbar->add_child("BackForwardButton");
  auto location = toolbar->add_child("LocationBarView");
  location->add_child("LocationIconView");
  auto bar = location->add_child("OmniboxViewViews");
  bar->has_value = true;
  bar->value = std::move(bar_text);
  record.tab = browser->add_child("MultiContentsView")->add_child("ContentsContainerView");
  record.tab->add_child("ContentsWebView")->add_child("RenderWidgetHostViewAura");
  navigate(window, std::move(page_address));
  return bar;
}

std::shared_ptr<FakeElement> FakeDesktop::navigate(WindowHandle window, std::string address) {
  FakeWindow& record = windows.at(window);
  for (const std::shared_ptr<FakeElement>& child : std::vector(record.tab->children())) {
    if (child->shown_page) record.tab->remove_child(child);
  }
  auto document = record.tab->add_child("");
  const bool loading = address.empty();
  document->shown_page =
      UiPage{std::to_string(window) + "-" + std::to_string(++record.documents), std::move(address), loading};
  document->add_child("OmniboxViewViews")->has_value = true;  // page markup, never the browser's bar
  return document;
}

bool FakeDesktop::enter(const std::string& call) {
  calls.push_back(call);
  if (before_call) before_call(call);
  return !failing.contains(call);
}

Status FakeDesktop::connect() {
  ++connect_calls;
  if (!enter("connect")) return fail("accessibility bus unreachable");
  return {};
}

WindowHandle FakeDesktop::foreground_window() {
  enter("foreground_window");
  return foreground;
}

bool FakeDesktop::window_exists(WindowHandle window) { return windows.contains(window); }

bool FakeDesktop::window_minimised(WindowHandle window) {
  const auto found = windows.find(window);
  return found != windows.end() && found->second.minimised;
}

uint32_t FakeDesktop::window_process(WindowHandle window) {
  const auto found = windows.find(window);
  return found == windows.end() ? 0 : found->second.process_id;
}

std::optional<std::string> FakeDesktop::window_class(WindowHandle window) {
  enter("window_class");
  const auto found = windows.find(window);
  if (found == windows.end()) return std::nullopt;
  return found->second.window_class;
}

std::optional<std::string> FakeDesktop::window_title(WindowHandle window) {
  const auto found = windows.find(window);
  if (found == windows.end()) return std::nullopt;
  return found->second.title;
}

uint32_t FakeDesktop::own_process() { return own_process_id; }

bool FakeDesktop::modifier_held() {
  enter("modifier_held");
  return modifier;
}

KeySend FakeDesktop::send_enter(WindowHandle window) {
  if (modifier_held()) return KeySend::nothing_sent;
  enter("enter:" + std::to_string(window));
  return enter_outcome;
}

Result<std::shared_ptr<UiElement>> FakeDesktop::element_from_window(WindowHandle window) {
  if (!enter("element_from_window")) return fail("no element for the window");
  const auto found = windows.find(window);
  if (found == windows.end() || found->second.root == nullptr) return std::shared_ptr<UiElement>();
  return std::shared_ptr<UiElement>(found->second.root);
}

Status FakeDesktop::request_browser_accessibility(std::optional<int64_t> until_ms) {
  if (!enter("request_browser_accessibility")) return fail("runtime folder unavailable");
  accessibility_until = until_ms;
  return {};
}

std::optional<BrowserStart> FakeDesktop::browser_start(uint32_t process_id) {
  enter("browser_start");
  const auto found = browsers.find(process_id);
  if (found == browsers.end()) return std::nullopt;
  return found->second;
}

}  // namespace tallowen::platform
