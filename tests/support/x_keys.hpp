// Key presses synthesised on an X display through XTest, and key grabs held by a client of the test, for tests
// of global shortcuts. Each object owns its own connection to the display.
#pragma once

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tallowen::test {

class XKeys {
 public:
  explicit XKeys(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {}
  ~XKeys() { xcb_disconnect(connection_); }
  XKeys(const XKeys&) = delete;
  XKeys& operator=(const XKeys&) = delete;

  bool connected() const { return xcb_connection_has_error(connection_) == 0; }

  // The first key code that gives the key symbol without modifiers.
  std::optional<xcb_keycode_t> keycode(uint32_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    const uint8_t count = static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype(&free)> mapping(
        xcb_get_keyboard_mapping_reply(connection_, xcb_get_keyboard_mapping(connection_, setup->min_keycode, count),
                                       nullptr),
        &free);
    if (!mapping) return std::nullopt;
    const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(mapping.get());
    for (int code = 0; code < count; ++code) {
      if (symbols[code * mapping->keysyms_per_keycode] == keysym) return static_cast<xcb_keycode_t>(setup->min_keycode + code);
    }
    return std::nullopt;
  }

  // Presses the keys in order, then releases them in reverse order.
  bool press(const std::vector<uint32_t>& keysyms) {
    std::vector<xcb_keycode_t> codes;
    for (uint32_t keysym : keysyms) {
      const auto code = keycode(keysym);
      if (!code) return false;
      codes.push_back(*code);
    }
    for (xcb_keycode_t code : codes) xcb_test_fake_input(connection_, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    for (auto code = codes.rbegin(); code != codes.rend(); ++code)
      xcb_test_fake_input(connection_, XCB_KEY_RELEASE, *code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    return xcb_flush(connection_) > 0;
  }

  // Grabs the key with the modifier mask on the root window, as another program holding a shortcut would.
  bool grab(uint32_t keysym, uint16_t modifiers) {
    const auto code = keycode(keysym);
    if (!code) return false;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    xcb_generic_error_t* error = xcb_request_check(
        connection_, xcb_grab_key_checked(connection_, 1, root, modifiers, *code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    const bool grabbed = error == nullptr;
    free(error);
    return grabbed;
  }

 private:
  xcb_connection_t* connection_;
};

// Key symbols used by the tests.
inline constexpr uint32_t kKeyControl = 0xffe3;
inline constexpr uint32_t kKeyShift = 0xffe1;
inline constexpr uint32_t kKeyAlt = 0xffe9;
inline constexpr uint32_t kKeySpace = 0x20;

}  // namespace tallowen::test
