#include "shell/shortcuts.hpp"

#include <keybinder.h>

#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/ascii.hpp"

namespace tallowen::shell {

namespace {

enum Modifier : unsigned { kCtrl = 1, kShift = 2, kAlt = 4, kSuper = 8 };

struct Name {
  std::string_view name;
  std::string_view value;
};

// Modifier names of the combination syntax (lower case).
constexpr std::pair<std::string_view, Modifier> kModifiers[] = {
    {"ctrl", kCtrl},
    {"control", kCtrl},
    {"cmdorctrl", kCtrl},
    {"cmdorcontrol", kCtrl},
    {"commandorctrl", kCtrl},
    {"commandorcontrol", kCtrl},
    {"shift", kShift},
    {"alt", kAlt},
    {"option", kAlt},
    {"super", kSuper},
    {"meta", kSuper},
    {"cmd", kSuper},
    {"command", kSuper},
};

// Key names (lower case) and their X key names; letters, digits and F1 to F24 are handled apart.
constexpr Name kKeys[] = {
    {"space", "space"},          {"enter", "Return"},
    {"return", "Return"},        {"tab", "Tab"},
    {"backspace", "BackSpace"},  {"escape", "Escape"},
    {"esc", "Escape"},           {"delete", "Delete"},
    {"del", "Delete"},           {"insert", "Insert"},
    {"home", "Home"},            {"end", "End"},
    {"pageup", "Page_Up"},       {"pagedown", "Page_Down"},
    {"up", "Up"},                {"arrowup", "Up"},
    {"down", "Down"},            {"arrowdown", "Down"},
    {"left", "Left"},            {"arrowleft", "Left"},
    {"right", "Right"},          {"arrowright", "Right"},
    {"printscreen", "Print"},    {"scrolllock", "Scroll_Lock"},
    {"pause", "Pause"},          {"capslock", "Caps_Lock"},
    {"numlock", "Num_Lock"},     {"backquote", "grave"},
    {"`", "grave"},              {"backslash", "backslash"},
    {"\\", "backslash"},         {"bracketleft", "bracketleft"},
    {"[", "bracketleft"},        {"bracketright", "bracketright"},
    {"]", "bracketright"},       {"comma", "comma"},
    {",", "comma"},              {"equal", "equal"},
    {"=", "equal"},              {"minus", "minus"},
    {"-", "minus"},              {"period", "period"},
    {".", "period"},             {"quote", "apostrophe"},
    {"'", "apostrophe"},         {"semicolon", "semicolon"},
    {";", "semicolon"},          {"slash", "slash"},
    {"/", "slash"},              {"numadd", "KP_Add"},
    {"numsubtract", "KP_Subtract"}, {"nummultiply", "KP_Multiply"},
    {"numdivide", "KP_Divide"},  {"numenter", "KP_Enter"},
};

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::optional<Modifier> modifier_named(std::string_view lowered) {
  for (const auto& [name, modifier] : kModifiers) {
    if (name == lowered) return modifier;
  }
  return std::nullopt;
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::string> key_named(std::string_view lowered) {
  std::string_view name = lowered;
  // "KeyA" and "Digit1" are the key-code spellings of letters and digits.
  if (name.size() == 4 && name.starts_with("key")) name.remove_prefix(3);
  if (name.size() == 6 && name.starts_with("digit")) name.remove_prefix(5);
  if (name.size() == 1 && ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= '0' && name[0] <= '9')))
    return std::string(name);
  if (name.size() >= 2 && name[0] == 'f' && all_digits(name.substr(1)) && name[1] != '0') {
    const int number = std::stoi(std::string(name.substr(1)));
    if (number >= 1 && number <= 24) return fmt::format("F{}", number);
  }
  for (std::string_view prefix : {std::string_view("numpad"), std::string_view("num")}) {
    if (name.size() == prefix.size() + 1 && name.starts_with(prefix) && all_digits(name.substr(prefix.size())))
      return fmt::format("KP_{}", name.back());
  }
  for (const Name& key : kKeys) {
    if (key.name == name) return std::string(key.value);
  }
  return std::nullopt;
}

std::function<void(std::string)>& press_handler() {
  static std::function<void(std::string)> handler;
  return handler;
}

void on_keybinder_press(const char* keystring, void*) {
  if (press_handler()) press_handler()(keystring);
}

}  // namespace

tallowen::Result<std::string> parse_shortcut_combination(std::string_view combination) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = combination.find('+', start);
    parts.push_back(trim(combination.substr(start, plus == std::string_view::npos ? plus : plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  unsigned modifiers = 0;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i].empty()) return tallowen::fail(fmt::format("empty part in shortcut \"{}\"", combination));
    const auto modifier = modifier_named(platform::ascii_lower(parts[i]));
    if (!modifier) return tallowen::fail(fmt::format("unknown modifier \"{}\"", parts[i]));
    modifiers |= *modifier;
  }
  const std::string_view key_part = parts.back();
  if (key_part.empty()) return tallowen::fail(fmt::format("shortcut \"{}\" names no key", combination));
  const std::string key_name = platform::ascii_lower(key_part);
  if (modifier_named(key_name)) return tallowen::fail(fmt::format("shortcut \"{}\" names no key", combination));
  const auto key = key_named(key_name);
  if (!key) return tallowen::fail(fmt::format("unknown key \"{}\"", key_part));

  std::string accelerator;
  if ((modifiers & kCtrl) != 0) accelerator += "<Ctrl>";
  if ((modifiers & kShift) != 0) accelerator += "<Shift>";
  if ((modifiers & kAlt) != 0) accelerator += "<Alt>";
  if ((modifiers & kSuper) != 0) accelerator += "<Super>";
  accelerator += *key;
  return accelerator;
}

tallowen::Status grabs_available() {
  if (!keybinder_supported()) return tallowen::fail("the display is not an X11 display");
  if (const char* wayland = g_getenv("WAYLAND_DISPLAY"); wayland != nullptr && *wayland != '\0')
    return tallowen::fail("this is a Wayland session: an X11 grab never sees the keys typed into Wayland windows");
  return {};
}

void init_shortcuts(std::function<void(std::string accelerator)> on_press) {
  press_handler() = std::move(on_press);
  keybinder_init();
  // Raw key codes, so that combinations with Shift fire as written.
  keybinder_set_use_cooked_accelerators(FALSE);
}

tallowen::Status bind_shortcut(std::string_view accelerator) {
  const std::string text(accelerator);
  if (!keybinder_bind(text.c_str(), &on_keybinder_press, nullptr))
    return tallowen::fail(fmt::format("{} is taken by another program or cannot be grabbed", text));
  return {};
}

tallowen::Status unbind_shortcut(std::string_view accelerator) {
  keybinder_unbind_all(std::string(accelerator).c_str());
  return {};
}

}  // namespace tallowen::shell
