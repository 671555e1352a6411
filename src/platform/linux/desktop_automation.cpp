// The desktop on Linux: X11 through XCB (EWMH active window, window properties, the keymap, XTest for Enter)
// and AT-SPI 2 for the accessibility tree, spoken over D-Bus on a connection of its own. XCB reports errors per
// request and GDBus calls wait on their own, so nothing here touches the process-wide Xlib error handler or the
// main loop that GTK relies on.
//
// A Chromium-family browser exposes its widgets and pages only when it starts with accessibility on: with
// ACCESSIBILITY_ENABLED=1 in its environment, or while the desktop's accessibility is on (org.a11y.Status
// IsEnabled, as for a screen reader); a running one cannot be switched. The request to browsers is a file in the
// application's runtime folder holding the Unix time (seconds) it lapses at: the package's
// /etc/chromium.d/tallowen, which Debian's chromium launcher reads at every start, turns accessibility on for the
// user's chromium started while the file is there and not lapsed. Other Chromium-family browsers read no file
// the package may own at their start (their launchers take only the user's own files), so the request never
// reaches them.
#include "platform/desktop_automation.hpp"

#include <gio/gio.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/app_dirs.hpp"
#include "platform/ascii.hpp"
#include "platform/atomic_file.hpp"

namespace tallowen::platform {
namespace {

// The WM_CLASS names of Chromium-family browsers; a non-default profile adds " (<folder>)".
constexpr auto kChromiumFamily = std::to_array<std::string_view>({
    "chromium", "chromium-browser", "google-chrome", "google-chrome-beta", "google-chrome-unstable",
    "brave-browser", "brave-browser-beta", "brave-browser-nightly", "vivaldi", "vivaldi-stable",
    "vivaldi-snapshot", "microsoft-edge", "microsoft-edge-beta", "microsoft-edge-dev",
});

// Keysyms of the modifier keys the rewrite respects, and of Return.
constexpr auto kModifierKeysyms = std::to_array<uint32_t>({
    0xffe1, 0xffe2,  // Shift
    0xffe3, 0xffe4,  // Control
    0xffe7, 0xffe8,  // Meta
    0xffe9, 0xffea,  // Alt
    0xffeb, 0xffec,  // Super (the Windows keys)
    0xfe03,          // AltGr (ISO level 3 shift), which turns typed keys into other characters
});
constexpr uint32_t kReturnKeysym = 0xff0d;
constexpr const char* kModifierHeld = "a modifier key is held";
constexpr uint32_t kShiftKeysym = 0xffe1;
constexpr uint32_t kControlKeysym = 0xffe3;
constexpr uint32_t kIconicState = 3;

bool is_chromium_family(std::string_view name) {
  const std::string lowered = ascii_lower(name);
  return std::ranges::any_of(kChromiumFamily, [&](std::string_view family) {
    return lowered == family || (lowered.starts_with(family) && lowered.substr(family.size()).starts_with(" ("));
  });
}

// The file of the browsers' accessibility request, in the application's runtime folder.
constexpr std::string_view kAccessibilityRequestFile = "browser-accessibility";
constexpr std::string_view kAccessibilityVariable = "ACCESSIBILITY_ENABLED=1";
constexpr std::string_view kAccessibilityFlag = "--force-renderer-accessibility";
// The program Debian's chromium launcher starts once it has read the request.
constexpr std::string_view kRequestReadingBrowser = "/usr/lib/chromium/chromium";

// A /proc file of the process, whole; none when it cannot be read.
std::optional<std::string> process_file(uint32_t process_id, const char* name) {
  std::ifstream file(fmt::format("/proc/{}/{}", process_id, name), std::ios::binary);
  if (!file) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return std::nullopt;
  return text;
}

// Whether the NUL-separated list holds the entry.
bool lists(std::string_view entries, std::string_view wanted) {
  while (!entries.empty()) {
    const std::size_t end = entries.find('\0');
    if (entries.substr(0, end) == wanted) return true;
    if (end == std::string_view::npos) break;
    entries.remove_prefix(end + 1);
  }
  return false;
}

// Nanoseconds since boot (suspended time included), the clock that process start times count on.
int64_t boot_time_ns() {
  timespec now{};
  if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return 0;
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// When the process started, in nanoseconds since boot; none when it is gone or unreadable.
std::optional<int64_t> process_start_ns(uint32_t process_id) {
  const std::optional<std::string> stat = process_file(process_id, "stat");
  if (!stat) return std::nullopt;
  // The fields after the command name (which may hold spaces and parentheses): the state is field 3, the start
  // time in clock ticks field 22.
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(close + 1));
  std::string skipped;
  for (int field = 3; field < 22; ++field) {
    if (!(fields >> skipped)) return std::nullopt;
  }
  unsigned long long ticks = 0;
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (!(fields >> ticks) || ticks_per_second <= 0) return std::nullopt;
  return static_cast<int64_t>(ticks * 1'000'000'000ULL / static_cast<unsigned long long>(ticks_per_second));
}

std::string take_error(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// The keyboard through XTest: what is held, and keys sent to the window holding the keyboard focus.
class XKeyboard {
 public:
  void attach(xcb_connection_t* connection, const xcb_setup_t* setup) {
    connection_ = connection;
    const xcb_keycode_t first = setup->min_keycode;
    const auto count = static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    xcb_get_keyboard_mapping_reply_t* mapping =
        xcb_get_keyboard_mapping_reply(connection, xcb_get_keyboard_mapping(connection, first, count), nullptr);
    if (mapping == nullptr) return;
    const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(mapping);
    const int per_code = mapping->keysyms_per_keycode;
    for (int code = 0; code < count; ++code) {
      for (int column = 0; column < per_code; ++column) {
        const xcb_keysym_t keysym = keysyms[code * per_code + column];
        const auto keycode = static_cast<xcb_keycode_t>(first + code);
        if (std::ranges::find(kModifierKeysyms, keysym) != kModifierKeysyms.end()) modifier_codes_.insert(keycode);
        if (keysym == kReturnKeysym && return_code_ == 0) return_code_ = keycode;
        if (keysym == kShiftKeysym && shift_code_ == 0) shift_code_ = keycode;
        if (keysym == kControlKeysym && control_code_ == 0) control_code_ = keycode;
        // Printable ASCII keysyms equal their character; the first two columns are plain and shifted.
        if (column < 2 && keysym >= 0x20 && keysym <= 0x7e && !typing_.contains(static_cast<char>(keysym))) {
          typing_[static_cast<char>(keysym)] = {keycode, column == 1};
        }
      }
    }
    free(mapping);
  }

  bool modifier_held() {
    if (connection_ == nullptr) return false;
    xcb_query_keymap_reply_t* keymap = xcb_query_keymap_reply(connection_, xcb_query_keymap(connection_), nullptr);
    if (keymap == nullptr) return true;  // unknown counts as held: the rewrite stops
    bool held = false;
    for (const xcb_keycode_t code : modifier_codes_) held = held || (keymap->keys[code / 8] & (1u << (code % 8))) != 0;
    free(keymap);
    return held;
  }

  // Enter, unless a modifier key is held (Shift, Control or Alt with Enter opens the address elsewhere).
  KeySend send_enter() {
    if (connection_ == nullptr || return_code_ == 0 || modifier_held()) return KeySend::nothing_sent;
    if (!key(XCB_KEY_PRESS, return_code_)) return KeySend::nothing_sent;
    if (!key(XCB_KEY_RELEASE, return_code_)) return KeySend::half_sent;
    return KeySend::sent;
  }

  // Selects everything in the focused field and types the text over it; fails before any key when a character
  // cannot be typed on this keymap. The user's keys are looked at right before each step, the select-all and
  // every character: with a modifier held a key would be a browser shortcut (Control+Shift+A opens the tab
  // search, Control+W closes the tab) or the wrong character, so typing stops there, leaving in the field what
  // was typed so far. The keymap read is a round trip, after which the server has taken the keys sent before.
  Status type_replacing(std::string_view text) {
    if (connection_ == nullptr || control_code_ == 0 || shift_code_ == 0) return fail("keyboard unavailable");
    for (const char c : text) {
      if (!typing_.contains(c)) return fail(fmt::format("cannot type the character {:#04x} on this keymap", static_cast<unsigned char>(c)));
    }
    const auto select_all = typing_.find('a');
    if (select_all == typing_.end()) return fail("cannot type on this keymap");
    std::vector<xcb_void_cookie_t> sent;
    const auto send = [&](uint8_t type, xcb_keycode_t code) {
      sent.push_back(xcb_test_fake_input_checked(connection_, type, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0));
    };
    const auto refused = [&] {
      bool failed = false;
      for (const xcb_void_cookie_t cookie : sent) {
        if (xcb_generic_error_t* error = xcb_request_check(connection_, cookie)) {
          free(error);
          failed = true;
        }
      }
      return failed;
    };
    if (modifier_held()) return fail(kModifierHeld);
    send(XCB_KEY_PRESS, control_code_);
    send(XCB_KEY_PRESS, select_all->second.code);
    send(XCB_KEY_RELEASE, select_all->second.code);
    send(XCB_KEY_RELEASE, control_code_);
    for (const char c : text) {
      if (modifier_held()) return refused() ? fail("keyboard input refused") : fail(kModifierHeld);
      const TypedKey& typed = typing_.at(c);
      if (typed.shifted) send(XCB_KEY_PRESS, shift_code_);
      send(XCB_KEY_PRESS, typed.code);
      send(XCB_KEY_RELEASE, typed.code);
      if (typed.shifted) send(XCB_KEY_RELEASE, shift_code_);
    }
    if (xcb_flush(connection_) <= 0 || refused()) return fail("keyboard input refused");
    return {};
  }

 private:
  struct TypedKey {
    xcb_keycode_t code = 0;
    bool shifted = false;
  };

  bool key(uint8_t type, xcb_keycode_t code) {
    const xcb_void_cookie_t cookie =
        xcb_test_fake_input_checked(connection_, type, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_generic_error_t* error = xcb_request_check(connection_, cookie);
    if (error != nullptr) {
      free(error);
      return false;
    }
    return xcb_flush(connection_) > 0;
  }

  xcb_connection_t* connection_ = nullptr;
  std::set<xcb_keycode_t> modifier_codes_;
  std::map<char, TypedKey> typing_;
  xcb_keycode_t return_code_ = 0;
  xcb_keycode_t shift_code_ = 0;
  xcb_keycode_t control_code_ = 0;
};

// A private connection to a bus (the accessibility bus, or the session bus for the desktop's accessibility
// status). The AT-SPI client library keeps one connection per process, which GTK's own accessibility bridge
// shares and drives from the main loop; these are web friction's alone.
class PrivateBus {
 public:
  explicit PrivateBus(GDBusConnection* connection) : connection_(connection) {}
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  ~PrivateBus() { g_object_unref(connection_); }

  // One method call with its reply (of the reply type), bounded by the call time-out.
  Result<GVariant*> call(const std::string& bus_name, const std::string& path, const char* interface,
                         const char* method, GVariant* parameters, const char* reply_type) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection_, bus_name.c_str(), path.c_str(), interface, method,
                                                  parameters, G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                                  kCallTimeoutMs, nullptr, &error);
    if (reply == nullptr) return fail(fmt::format("accessibility {}: {}", method, take_error(error)));
    return reply;
  }

  Result<uint32_t> process_of(const std::string& bus_name) {
    auto reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "GetConnectionUnixProcessID", g_variant_new("(s)", bus_name.c_str()), "(u)");
    if (!reply) return fail(reply.error());
    uint32_t pid = 0;
    g_variant_get(*reply, "(u)", &pid);
    g_variant_unref(*reply);
    return pid;
  }

 private:
  static constexpr int kCallTimeoutMs = 750;
  GDBusConnection* connection_;
};

struct AccessibleRef {
  std::string bus_name;
  std::string path;
};

struct ScreenRect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const ScreenRect&) const = default;
};

// The AT-SPI role of a web page's document (the Role enumeration of the accessibility bus).
constexpr uint32_t kRoleDocumentWeb = 95;
// AT-SPI state numbers (the StateType enumeration of the accessibility bus).
constexpr uint32_t kStateActive = 1;
constexpr uint32_t kStateBusy = 3;
constexpr uint32_t kStateDefunct = 6;
constexpr uint32_t kStateEditable = 7;
constexpr uint32_t kStateFocused = 12;
// The reference AT-SPI answers in place of a missing child.
constexpr std::string_view kNullAccessiblePath = "/org/a11y/atspi/null";

class AtspiElement final : public UiElement, public UiValue, public std::enable_shared_from_this<AtspiElement> {
 public:
  AtspiElement(std::shared_ptr<PrivateBus> bus, AccessibleRef ref, std::shared_ptr<AtspiElement> parent,
               int index, XKeyboard& keyboard)
      : bus_(std::move(bus)), ref_(std::move(ref)), parent_(std::move(parent)), index_(index), keyboard_(keyboard) {}

  // AT-SPI elements carry no window handle: every element counts as part of the window searched.
  Result<WindowHandle> native_window() override { return WindowHandle{0}; }

  Result<std::string> class_name() override {
    auto reply = call("org.a11y.atspi.Accessible", "GetAttributes", nullptr, "(a{ss})");
    if (!reply) return fail(reply.error());
    GVariant* attributes = g_variant_get_child_value(*reply, 0);
    const char* value = nullptr;
    std::string name;
    if (g_variant_lookup(attributes, "class", "&s", &value) && value != nullptr) name = value;
    g_variant_unref(attributes);
    g_variant_unref(*reply);
    return name;
  }

  // The children come in one call and the siblings from that list: a walk costs one round trip per element
  // looked under instead of two per child, which is what lets a search finish on a loaded machine.
  Result<std::shared_ptr<UiElement>> first_child() override {
    auto listed = call("org.a11y.atspi.Accessible", "GetChildren", nullptr, "(a(so))");
    if (!listed) return fail(listed.error());
    children_.clear();
    GVariantIter* iter = nullptr;
    const char* bus_name = nullptr;
    const char* path = nullptr;
    g_variant_get(*listed, "(a(so))", &iter);
    while (g_variant_iter_loop(iter, "(&s&o)", &bus_name, &path)) children_.push_back(AccessibleRef{bus_name, path});
    g_variant_iter_free(iter);
    g_variant_unref(*listed);
    return listed_child(shared_from_this(), 0);
  }

  Result<std::shared_ptr<UiElement>> next_sibling() override {
    if (parent_ == nullptr) return std::shared_ptr<UiElement>();
    return listed_child(parent_, index_ + 1);
  }

  Result<std::shared_ptr<UiValue>> value_pattern() override {
    auto interfaces = this->interfaces();
    if (!interfaces) return fail(interfaces.error());
    auto states = this->states();
    if (!states) return fail(states.error());
    if (!interfaces->contains("org.a11y.atspi.Text") || !has_state(*states, kStateEditable)) {
      return std::shared_ptr<UiValue>();
    }
    return std::shared_ptr<UiValue>(shared_from_this());
  }

  Result<bool> has_keyboard_focus() override {
    auto states = this->states();
    if (!states) return fail(states.error());
    if (has_state(*states, kStateDefunct)) return fail("accessibility state: element gone");
    return has_state(*states, kStateFocused);
  }

  Status set_focus() override {
    auto reply = call("org.a11y.atspi.Component", "GrabFocus", nullptr, "(b)");
    if (!reply) return fail(reply.error());
    gboolean done = FALSE;
    g_variant_get(*reply, "(b)", &done);
    g_variant_unref(*reply);
    if (done == FALSE) return fail("accessibility focus: refused");
    return {};
  }

  Result<bool> is_document() override {
    auto reply = call("org.a11y.atspi.Accessible", "GetRole", nullptr, "(u)");
    if (!reply) return fail(reply.error());
    uint32_t role = 0;
    g_variant_get(*reply, "(u)", &role);
    g_variant_unref(*reply);
    return role == kRoleDocumentWeb;
  }

  // Chromium names the document's address "URI" among its document attributes, and marks the document busy
  // while it loads; each document is an object of its own, gone (defunct) once the tab navigated. A new tab
  // shows an empty document without an address until its first page arrives.
  Result<UiPage> page() override {
    auto reply = call("org.a11y.atspi.Document", "GetAttributes", nullptr, "(a{ss})");
    if (!reply) return fail(reply.error());
    GVariant* attributes = g_variant_get_child_value(*reply, 0);
    const char* address = nullptr;
    UiPage page{ref_.bus_name + ref_.path, "", false};
    if (g_variant_lookup(attributes, "URI", "&s", &address) && address != nullptr) page.address = address;
    g_variant_unref(attributes);
    g_variant_unref(*reply);
    auto states = this->states();
    if (!states) return fail(states.error());
    page.loading = page.address.empty() || has_state(*states, kStateBusy);
    return page;
  }

  Result<std::string> current_value() override {
    auto reply = call("org.a11y.atspi.Text", "GetText", g_variant_new("(ii)", 0, -1), "(s)");
    if (!reply) return fail(reply.error());
    const char* text = nullptr;
    g_variant_get(*reply, "(&s)", &text);
    std::string value = text != nullptr ? text : "";
    g_variant_unref(*reply);
    return value;
  }

  // An editable text interface replaces the text directly; a field without one (Chromium's address bar) gets
  // it typed over its selected content, key by key while no modifier key is held, and the call returns once the
  // field shows it (at most 1.5 s).
  Status set_value(std::string_view value) override {
    auto interfaces = this->interfaces();
    if (!interfaces) return fail(interfaces.error());
    if (interfaces->contains("org.a11y.atspi.EditableText")) {
      const std::string text(value);
      auto reply = call("org.a11y.atspi.EditableText", "SetTextContents", g_variant_new("(s)", text.c_str()), "(b)");
      if (!reply) return fail(reply.error());
      gboolean done = FALSE;
      g_variant_get(*reply, "(b)", &done);
      g_variant_unref(*reply);
      if (done == FALSE) return fail("accessibility text: write refused");
      return {};
    }
    if (auto typed = keyboard_.type_replacing(value); !typed) return typed;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1'500);
    while (std::chrono::steady_clock::now() < until) {
      auto shown = current_value();
      if (shown && *shown == value) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return fail("accessibility text: the field did not take the typed text");
  }

  Result<std::string> name() {
    auto value = property("Name");
    if (!value) return fail(value.error());
    std::string text = g_variant_is_of_type(*value, G_VARIANT_TYPE_STRING) ? g_variant_get_string(*value, nullptr) : "";
    g_variant_unref(*value);
    return text;
  }

  bool is_active() {
    auto states = this->states();
    return states && has_state(*states, kStateActive);
  }

  // Where the element is on the screen; none when that cannot be read.
  std::optional<ScreenRect> extents() {
    constexpr uint32_t kScreenCoordinates = 0;
    auto reply = call("org.a11y.atspi.Component", "GetExtents", g_variant_new("(u)", kScreenCoordinates), "((iiii))");
    if (!reply) return std::nullopt;
    ScreenRect rect;
    g_variant_get(*reply, "((iiii))", &rect.x, &rect.y, &rect.width, &rect.height);
    g_variant_unref(*reply);
    return rect;
  }

  const AccessibleRef& ref() const { return ref_; }

  // The child at the index; none past the last one.
  static Result<std::shared_ptr<AtspiElement>> child_at(const std::shared_ptr<AtspiElement>& parent, int index) {
    auto count = parent->property("ChildCount");
    if (!count) return fail(count.error());
    const int children = g_variant_is_of_type(*count, G_VARIANT_TYPE_INT32) ? g_variant_get_int32(*count) : 0;
    g_variant_unref(*count);
    if (index >= children) return std::shared_ptr<AtspiElement>();
    auto reply = parent->call("org.a11y.atspi.Accessible", "GetChildAtIndex", g_variant_new("(i)", index), "((so))");
    if (!reply) return fail(reply.error());
    const char* bus_name = nullptr;
    const char* path = nullptr;
    g_variant_get(*reply, "((&s&o))", &bus_name, &path);
    AccessibleRef ref{bus_name != nullptr ? bus_name : "", path != nullptr ? path : ""};
    g_variant_unref(*reply);
    if (ref.path == kNullAccessiblePath) return std::shared_ptr<AtspiElement>();
    return std::make_shared<AtspiElement>(parent->bus_, std::move(ref), parent, index, parent->keyboard_);
  }

 private:
  // The child at the index of the parent's last listed children; none past the last one.
  static std::shared_ptr<UiElement> listed_child(const std::shared_ptr<AtspiElement>& parent, int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= parent->children_.size()) return nullptr;
    const AccessibleRef& ref = parent->children_[static_cast<std::size_t>(index)];
    if (ref.path == kNullAccessiblePath) return nullptr;
    return std::make_shared<AtspiElement>(parent->bus_, ref, parent, index, parent->keyboard_);
  }

  Result<GVariant*> call(const char* interface, const char* method, GVariant* parameters, const char* reply_type) {
    return bus_->call(ref_.bus_name, ref_.path, interface, method, parameters, reply_type);
  }

  // A property of the Accessible interface, unboxed.
  Result<GVariant*> property(const char* name) {
    auto reply = call("org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", "org.a11y.atspi.Accessible", name),
                      "(v)");
    if (!reply) return fail(reply.error());
    GVariant* boxed = g_variant_get_child_value(*reply, 0);
    GVariant* value = g_variant_get_variant(boxed);
    g_variant_unref(boxed);
    g_variant_unref(*reply);
    return value;
  }

  Result<std::array<uint32_t, 2>> states() {
    auto reply = call("org.a11y.atspi.Accessible", "GetState", nullptr, "(au)");
    if (!reply) return fail(reply.error());
    std::array<uint32_t, 2> words{};
    GVariant* array = g_variant_get_child_value(*reply, 0);
    const gsize count = g_variant_n_children(array);
    for (gsize i = 0; i < count && i < words.size(); ++i) {
      GVariant* word = g_variant_get_child_value(array, i);
      words[i] = g_variant_get_uint32(word);
      g_variant_unref(word);
    }
    g_variant_unref(array);
    g_variant_unref(*reply);
    return words;
  }

  static bool has_state(const std::array<uint32_t, 2>& words, uint32_t state) {
    return (words[state / 32] & (1u << (state % 32))) != 0;
  }

  Result<std::set<std::string>> interfaces() {
    auto reply = call("org.a11y.atspi.Accessible", "GetInterfaces", nullptr, "(as)");
    if (!reply) return fail(reply.error());
    std::set<std::string> names;
    GVariantIter* iter = nullptr;
    const char* name = nullptr;
    g_variant_get(*reply, "(as)", &iter);
    while (g_variant_iter_loop(iter, "&s", &name)) names.insert(name);
    g_variant_iter_free(iter);
    g_variant_unref(*reply);
    return names;
  }

  std::shared_ptr<PrivateBus> bus_;
  AccessibleRef ref_;
  std::shared_ptr<AtspiElement> parent_;
  int index_;
  std::vector<AccessibleRef> children_;  // as the last first_child listed them
  XKeyboard& keyboard_;
};

class LinuxDesktop final : public DesktopAutomation {
 public:
  LinuxDesktop() = default;
  LinuxDesktop(const LinuxDesktop&) = delete;
  LinuxDesktop& operator=(const LinuxDesktop&) = delete;
  ~LinuxDesktop() override {
    if (connection_ != nullptr) xcb_disconnect(connection_);
  }

  Status connect() override {
    if (auto display = open_display(); !display) return display;
    if (bus_ == nullptr) {
      auto session_address = session_bus_address();
      auto session = session_address ? open_bus(*session_address) : fail(session_address.error());
      if (!session) return fail(fmt::format("session bus: {}", session.error()));
      auto bus_address = accessibility_bus_address(**session);
      auto bus = bus_address ? open_bus(*bus_address) : fail(bus_address.error());
      if (!bus) return fail(fmt::format("accessibility bus: {}", bus.error()));
      session_ = std::move(*session);
      bus_ = std::move(*bus);
    }
    if (auto first = AtspiElement::child_at(desktop_root(), 0); !first) {
      return fail(fmt::format("accessibility bus unreachable: {}", first.error()));
    }
    return {};
  }

  WindowHandle foreground_window() override {
    if (connection_ == nullptr) return 0;
    if (const std::vector<uint32_t> active = cardinals(root_, atoms_.net_active_window, XCB_ATOM_WINDOW);
        !active.empty() && active[0] != 0) {
      return active[0];
    }
    // No EWMH window manager: the top-level window that holds the keyboard focus.
    xcb_get_input_focus_reply_t* focus = xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr);
    if (focus == nullptr) return 0;
    xcb_window_t window = focus->focus;
    free(focus);
    if (window == XCB_NONE || window == XCB_INPUT_FOCUS_POINTER_ROOT || window == root_) return 0;
    while (true) {
      xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr);
      if (tree == nullptr) return 0;
      const xcb_window_t parent = tree->parent;
      free(tree);
      if (parent == root_ || parent == XCB_NONE) return window;
      window = parent;
    }
  }

  bool window_exists(WindowHandle window) override {
    if (connection_ == nullptr || window == 0) return false;
    xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(
        connection_, xcb_get_window_attributes(connection_, static_cast<xcb_window_t>(window)), nullptr);
    if (attributes == nullptr) return false;
    free(attributes);
    return true;
  }

  bool window_minimised(WindowHandle window) override {
    if (connection_ == nullptr) return false;
    const std::vector<uint32_t> state = cardinals(static_cast<xcb_window_t>(window), atoms_.wm_state, atoms_.wm_state);
    if (!state.empty() && state[0] == kIconicState) return true;
    const std::vector<uint32_t> net_state =
        cardinals(static_cast<xcb_window_t>(window), atoms_.net_wm_state, XCB_ATOM_ATOM);
    return std::ranges::find(net_state, atoms_.net_wm_state_hidden) != net_state.end();
  }

  uint32_t window_process(WindowHandle window) override {
    if (connection_ == nullptr) return 0;
    const std::vector<uint32_t> pid = cardinals(static_cast<xcb_window_t>(window), atoms_.net_wm_pid, XCB_ATOM_CARDINAL);
    return pid.empty() ? 0 : pid[0];
  }

  std::optional<std::string> window_class(WindowHandle window) override {
    if (connection_ == nullptr) return std::nullopt;
    const std::optional<std::string> raw = text_property(static_cast<xcb_window_t>(window), XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
    if (!raw) return std::nullopt;
    // "instance\0class\0"
    const std::string_view all(*raw);
    const std::string_view instance = all.substr(0, all.find('\0'));
    std::string_view class_part = instance.size() < all.size() ? all.substr(instance.size() + 1) : std::string_view{};
    class_part = class_part.substr(0, class_part.find('\0'));
    if (is_chromium_family(instance) || is_chromium_family(class_part)) return std::string(kChromiumWindowClass);
    return std::string(class_part);
  }

  std::optional<std::string> window_title(WindowHandle window) override {
    if (connection_ == nullptr) return std::nullopt;
    const auto id = static_cast<xcb_window_t>(window);
    if (auto title = text_property(id, atoms_.net_wm_name, atoms_.utf8_string)) return title;
    return text_property(id, XCB_ATOM_WM_NAME, XCB_ATOM_ANY);
  }

  uint32_t own_process() override { return static_cast<uint32_t>(getpid()); }

  bool modifier_held() override { return keyboard_.modifier_held(); }

  // XTest delivers the key to the window holding the keyboard focus, which the caller has just checked is
  // this browser window with its address bar focused.
  KeySend send_enter(WindowHandle /*window*/) override { return keyboard_.send_enter(); }

  // The frame of the application owning the window: the one covering the window's place on the screen, else the
  // one named like the window, else the active one. (Chromium names a frame after its page, which the window title
  // does not always follow, and marks it active only while the window holds the keyboard.)
  Result<std::shared_ptr<UiElement>> element_from_window(WindowHandle window) override {
    const uint32_t pid = window_process(window);
    const std::optional<std::string> title = window_title(window);
    const std::optional<ScreenRect> place = window_place(static_cast<xcb_window_t>(window));
    if (pid == 0) return fail("accessibility: window owner unknown");
    if (bus_ == nullptr) return fail("accessibility bus not connected");
    const std::shared_ptr<AtspiElement> desktop = desktop_root();
    for (int i = 0;; ++i) {
      auto application = AtspiElement::child_at(desktop, i);
      if (!application) return fail(fmt::format("accessibility applications: {}", application.error()));
      if (*application == nullptr) break;
      auto owner = bus_->process_of((*application)->ref().bus_name);
      if (!owner || *owner != pid) continue;
      if (auto frame = frame_of(*application, place, title)) return std::shared_ptr<UiElement>(frame);
    }
    return std::shared_ptr<UiElement>();
  }

  Status request_browser_accessibility(std::optional<int64_t> until_ms) override {
    auto folder = app_runtime_dir();
    if (!folder) return fail(fmt::format("browser accessibility request: {}", folder.error()));
    const std::filesystem::path file = *folder / kAccessibilityRequestFile;
    if (!until_ms) {
      request_began_ns_.reset();
      std::error_code error;
      std::filesystem::remove(file, error);
      if (error) return fail(fmt::format("remove {}: {}", file.string(), error.message()));
      return {};
    }
    if (auto written = replace_file_atomically(file, fmt::format("{}\n", *until_ms / 1000)); !written) return written;
    if (!request_began_ns_) request_began_ns_ = boot_time_ns();
    return {};
  }

  // What /proc shows of a running Chromium's environment loses the variable a moment after the start (the browser
  // rewrites that memory), so the request's flag on the command line, which stays, counts as well.
  std::optional<BrowserStart> browser_start(uint32_t process_id) override {
    const std::optional<int64_t> started = process_start_ns(process_id);
    // Another user's process (unreadable) is left alone: it is not this user's browser.
    const std::optional<std::string> environment = process_file(process_id, "environ");
    const std::optional<std::string> arguments = process_file(process_id, "cmdline");
    if (!started || !environment || !arguments) return std::nullopt;
    BrowserStart start{*started, BrowserReach::exposed};
    if (lists(*environment, kAccessibilityVariable) || lists(*arguments, kAccessibilityFlag) ||
        desktop_accessibility_on()) {
      return start;
    }
    std::error_code error;
    const bool reads_request =
        std::filesystem::read_symlink(fmt::format("/proc/{}/exe", process_id), error).string() == kRequestReadingBrowser;
    const bool before_request = request_began_ns_ && *started < *request_began_ns_;
    start.reach = reads_request && before_request ? BrowserReach::restart : BrowserReach::unreachable;
    return start;
  }

 private:
  struct Atoms {
    xcb_atom_t net_active_window = XCB_NONE;
    xcb_atom_t net_wm_pid = XCB_NONE;
    xcb_atom_t net_wm_name = XCB_NONE;
    xcb_atom_t net_wm_state = XCB_NONE;
    xcb_atom_t net_wm_state_hidden = XCB_NONE;
    xcb_atom_t wm_state = XCB_NONE;
    xcb_atom_t utf8_string = XCB_NONE;
  };

  Status open_display() {
    if (connection_ != nullptr) return {};
    int screen_number = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(connection) != 0) {
      xcb_disconnect(connection);
      return fail("X display unreachable");
    }
    const xcb_setup_t* setup = xcb_get_setup(connection);
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem == 0) {
      xcb_disconnect(connection);
      return fail("X display without a screen");
    }
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(connection, &xcb_test_id);
    if (xtest == nullptr || xtest->present == 0) {
      xcb_disconnect(connection);
      return fail("X display without the XTest extension");
    }
    connection_ = connection;
    root_ = screens.data->root;
    atoms_.net_active_window = atom("_NET_ACTIVE_WINDOW");
    atoms_.net_wm_pid = atom("_NET_WM_PID");
    atoms_.net_wm_name = atom("_NET_WM_NAME");
    atoms_.net_wm_state = atom("_NET_WM_STATE");
    atoms_.net_wm_state_hidden = atom("_NET_WM_STATE_HIDDEN");
    atoms_.wm_state = atom("WM_STATE");
    atoms_.utf8_string = atom("UTF8_STRING");
    keyboard_.attach(connection, setup);
    return {};
  }

  xcb_atom_t atom(const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<uint16_t>(std::string_view(name).size()), name), nullptr);
    if (reply == nullptr) return XCB_NONE;
    const xcb_atom_t value = reply->atom;
    free(reply);
    return value;
  }

  std::optional<std::string> text_property(xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, property, type, 0, 4096), nullptr);
    if (reply == nullptr) return std::nullopt;
    std::optional<std::string> text;
    if (reply->format == 8 && reply->type != XCB_NONE) {
      text.emplace(static_cast<const char*>(xcb_get_property_value(reply)),
                   static_cast<std::size_t>(xcb_get_property_value_length(reply)));
    }
    free(reply);
    return text;
  }

  std::vector<uint32_t> cardinals(xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
    std::vector<uint32_t> values;
    if (property == XCB_NONE) return values;
    xcb_get_property_reply_t* reply =
        xcb_get_property_reply(connection_, xcb_get_property(connection_, 0, window, property, type, 0, 64), nullptr);
    if (reply == nullptr) return values;
    if (reply->format == 32) {
      const auto* data = static_cast<const uint32_t*>(xcb_get_property_value(reply));
      values.assign(data, data + xcb_get_property_value_length(reply) / 4);
    }
    free(reply);
    return values;
  }

  std::shared_ptr<AtspiElement> desktop_root() {
    return std::make_shared<AtspiElement>(
        bus_, AccessibleRef{"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"}, nullptr, 0, keyboard_);
  }

  // The application's frame at the window's place, else the one named like the window, else its active frame.
  static std::shared_ptr<AtspiElement> frame_of(const std::shared_ptr<AtspiElement>& application,
                                                const std::optional<ScreenRect>& place,
                                                const std::optional<std::string>& title) {
    std::shared_ptr<AtspiElement> named;
    std::shared_ptr<AtspiElement> active;
    for (int i = 0;; ++i) {
      auto frame = AtspiElement::child_at(application, i);
      if (!frame || *frame == nullptr) break;
      if (place && (*frame)->extents() == place) return *frame;
      auto name = (*frame)->name();
      if (named == nullptr && title && name && *name == *title) named = *frame;
      if (active == nullptr && (*frame)->is_active()) active = *frame;
    }
    return named != nullptr ? named : active;
  }

  // The window's rectangle on the screen; none when it is gone.
  std::optional<ScreenRect> window_place(xcb_window_t window) {
    if (connection_ == nullptr) return std::nullopt;
    xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr);
    if (geometry == nullptr) return std::nullopt;
    ScreenRect place{0, 0, geometry->width, geometry->height};
    free(geometry);
    xcb_translate_coordinates_reply_t* origin =
        xcb_translate_coordinates_reply(connection_, xcb_translate_coordinates(connection_, window, root_, 0, 0), nullptr);
    if (origin == nullptr) return std::nullopt;
    place.x = origin->dst_x;
    place.y = origin->dst_y;
    free(origin);
    return place;
  }

  static Result<std::string> session_bus_address() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) return fail(fmt::format("address unknown: {}", take_error(error)));
    std::string text = address;
    g_free(address);
    return text;
  }

  // The accessibility bus's address, from its launcher on the session bus.
  static Result<std::string> accessibility_bus_address(PrivateBus& session) {
    auto reply = session.call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, "(s)");
    if (!reply) return fail(fmt::format("address unknown: {}", reply.error()));
    const char* address = nullptr;
    g_variant_get(*reply, "(&s)", &address);
    std::string text = address != nullptr ? address : "";
    g_variant_unref(*reply);
    return text;
  }

  // A connection of web friction's own to the bus at the address.
  static Result<std::shared_ptr<PrivateBus>> open_bus(const std::string& address) {
    const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &error);
    if (connection == nullptr) return fail(fmt::format("unreachable: {}", take_error(error)));
    return std::make_shared<PrivateBus>(connection);
  }

  // The desktop's accessibility switch (on for a screen reader), which every browser that starts obeys.
  bool desktop_accessibility_on() {
    if (session_ == nullptr) return false;
    auto reply = session_->call("org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
                                g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), "(v)");
    if (!reply) return false;
    GVariant* boxed = g_variant_get_child_value(*reply, 0);
    GVariant* value = g_variant_get_variant(boxed);
    const bool on = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value) != FALSE;
    g_variant_unref(value);
    g_variant_unref(boxed);
    g_variant_unref(*reply);
    return on;
  }

  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = XCB_NONE;
  Atoms atoms_;
  XKeyboard keyboard_;
  std::shared_ptr<PrivateBus> session_;
  std::shared_ptr<PrivateBus> bus_;  // the accessibility bus
  std::optional<int64_t> request_began_ns_;  // when the browsers' accessibility request began (since boot)
};

}  // namespace

std::unique_ptr<DesktopAutomation> make_desktop_automation() { return std::make_unique<LinuxDesktop>(); }

}  // namespace tallowen::platform
