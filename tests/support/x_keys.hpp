// Key presses and typed text synthesised on an X display through XTest, and key grabs held by a client of the
// test (global shortcuts, answering a dialog). Each object owns its own connection to the display.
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
    const auto found = find_key(keysym);
    if (!found || found->shifted) return std::nullopt;
    return found->code;
  }

  // Presses the keys in order, then releases them in reverse order.
  bool press(const std::vector<uint32_t>& keysyms) {
    std::vector<xcb_keycode_t> codes;
    for (uint32_t keysym : keysyms) {
      const auto code = keycode(keysym);
      if (!code) return false;
      codes.push_back(*code);
    }
    return send(codes);
  }

  // Types the text character by character, with Shift for the characters on a key's shifted level.
  bool type(const std::string& text) {
    const auto shift = keycode(kShiftKeysym);
    if (!shift) return false;
    for (const char c : text) {
      const auto key = find_key(static_cast<unsigned char>(c));
      if (!key) return false;
      if (!send(key->shifted ? std::vector<xcb_keycode_t>{*shift, key->code} : std::vector<xcb_keycode_t>{key->code}))
        return false;
    }
    return true;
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
  static constexpr uint32_t kShiftKeysym = 0xffe1;

  struct Key {
    xcb_keycode_t code;
    bool shifted;
  };

  bool send(const std::vector<xcb_keycode_t>& codes) {
    for (xcb_keycode_t code : codes) xcb_test_fake_input(connection_, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    for (auto code = codes.rbegin(); code != codes.rend(); ++code)
      xcb_test_fake_input(connection_, XCB_KEY_RELEASE, *code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    // A round trip: the server has taken the keys before a request on another connection reaches it.
    std::unique_ptr<xcb_get_input_focus_reply_t, decltype(&free)> synced(
        xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr), &free);
    return synced != nullptr;
  }

  // The key giving the symbol on its first level, else on its second (shifted) level.
  std::optional<Key> find_key(uint32_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    const uint8_t count = static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype(&free)> mapping(
        xcb_get_keyboard_mapping_reply(connection_, xcb_get_keyboard_mapping(connection_, setup->min_keycode, count),
                                       nullptr),
        &free);
    if (!mapping) return std::nullopt;
    const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(mapping.get());
    const int per_key = mapping->keysyms_per_keycode;
    for (const int level : {0, 1}) {
      if (level >= per_key) break;
      for (int code = 0; code < count; ++code) {
        if (symbols[code * per_key + level] == keysym) return Key{static_cast<xcb_keycode_t>(setup->min_keycode + code), level == 1};
      }
    }
    return std::nullopt;
  }

  xcb_connection_t* connection_;
};

// Key symbols used by the tests.
inline constexpr uint32_t kKeyControl = 0xffe3;
inline constexpr uint32_t kKeyShift = 0xffe1;
inline constexpr uint32_t kKeyAlt = 0xffe9;
inline constexpr uint32_t kKeySpace = 0x20;
inline constexpr uint32_t kKeyReturn = 0xff0d;
inline constexpr uint32_t kKeyEscape = 0xff1b;
inline constexpr uint32_t kKeyEnd = 0xff57;

}  // namespace tallowen::test
