// The three system-wide key combinations (start a focus session, show or hide the main window, pause the focus
// sounds), registered from the user's Settings and turned into their actions on a press. Log target:
// tallowen::app.
#pragma once

#include <array>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/app.hpp"
#include "runtime/shell.hpp"

namespace tallowen::app {

struct ShortcutBinding {
  std::string_view action;
  std::string_view settings_key;
  std::string_view default_combination;
};

// In registration order. Show-hide is not Alt+Space, the window menu's key on GNOME, KDE and Xfce; none of the
// three binds Ctrl+Shift with a letter by default.
inline constexpr std::array<ShortcutBinding, 3> kShortcutBindings{{
    {"start-focus", "scStartFocus", "Ctrl+Shift+L"},
    {"show-hide", "scShowHide", "Ctrl+Shift+H"},
    {"pause-sounds", "scPauseSounds", "Ctrl+Shift+M"},
}};

// What the last run of register_shortcuts registered: (shortcut in the shell's form, action id) pairs; and
// whether the log said why this session cannot have global shortcuts (it says so once a run).
struct RegisteredShortcuts {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> pairs;
  bool unavailable_said = false;
};
RegisteredShortcuts& registered_shortcuts();

// The combinations the settings ask for, in table order; empty when the "hotkeys" switch is off.
std::vector<std::pair<std::string, std::string>> wanted_combinations(const nlohmann::json& settings);

// Unregisters what was registered, then registers the bindings of the stored Settings; where the session cannot
// have global shortcuts, registers none and logs why, once. Main thread.
void register_shortcuts(runtime::App& app);
// The shell's press handler: a press of a registered shortcut runs its action; releases do nothing.
void on_global_shortcut(runtime::App& app, const std::string& shortcut, runtime::ShortcutState state);
// "show-hide" toggles the main window; any other action shows it and emits "shortcut" to the page.
void dispatch_shortcut(runtime::App& app, std::string_view action);

// Command refresh_shortcuts: runs register_shortcuts and answers null.
runtime::CommandReply refresh_shortcuts(runtime::App& app, const nlohmann::json& args);
// Command shortcuts_available: whether this session can have global shortcuts at all (false under Wayland or
// without an X11 display), so that Settings does not show them as working.
runtime::CommandReply shortcuts_available(runtime::App& app, const nlohmann::json& args);

}  // namespace tallowen::app
