#include "app/global_shortcuts.hpp"

#include "app/main_window.hpp"
#include "platform/log.hpp"
#include "store/database.hpp"
#include "store/kv.hpp"

namespace tallowen::app {

namespace {

constexpr std::string_view kTarget = "tallowen::app";

bool blank(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

nlohmann::json stored_settings(runtime::App& app) {
  const store::Db* store = app.state<store::Db>();
  if (store == nullptr) return nlohmann::json::object();
  const store::DbLock lock = store::lock_db(*store);
  return store::load_settings(lock.connection());
}

}  // namespace

RegisteredShortcuts& registered_shortcuts() {
  static RegisteredShortcuts shortcuts;
  return shortcuts;
}

std::vector<std::pair<std::string, std::string>> wanted_combinations(const nlohmann::json& settings) {
  std::vector<std::pair<std::string, std::string>> wanted;
  if (settings.is_object()) {
    const auto hotkeys = settings.find("hotkeys");
    if (hotkeys != settings.end() && hotkeys->is_boolean() && !hotkeys->get<bool>()) return wanted;
  }
  for (const ShortcutBinding& binding : kShortcutBindings) {
    std::string combination(binding.default_combination);
    if (settings.is_object()) {
      const auto member = settings.find(binding.settings_key);
      if (member != settings.end() && member->is_string()) combination = member->get<std::string>();
    }
    wanted.emplace_back(std::move(combination), std::string(binding.action));
  }
  return wanted;
}

void register_shortcuts(runtime::App& app) {
  runtime::Shell& shell = app.shell();
  RegisteredShortcuts& registered = registered_shortcuts();
  {
    const std::scoped_lock lock(registered.mutex);
    for (const auto& [shortcut, action] : registered.pairs) (void)shell.unregister_shortcut(shortcut);
    registered.pairs.clear();
  }
  const auto wanted = wanted_combinations(stored_settings(app));
  const std::scoped_lock lock(registered.mutex);
  if (wanted.empty()) return;
  if (auto available = shell.shortcuts_available(); !available) {
    if (!registered.unavailable_said)
      tallowen::platform::log_warn(kTarget, "global shortcuts are not available in this session: {}",
                                   available.error());
    registered.unavailable_said = true;
    return;
  }
  for (const auto& [combination, action] : wanted) {
    if (blank(combination)) continue;
    auto shortcut = shell.parse_shortcut(combination);
    if (!shortcut) {
      tallowen::platform::log_warn(kTarget, "parse shortcut '{}' ({}) failed: {}", combination, action,
                                   shortcut.error());
      continue;
    }
    if (auto bound = shell.register_shortcut(*shortcut); !bound) {
      tallowen::platform::log_warn(kTarget, "register shortcut '{}' ({}) failed: {}", combination, action,
                                   bound.error());
      continue;
    }
    registered.pairs.emplace_back(std::move(*shortcut), action);
  }
}

void on_global_shortcut(runtime::App& app, const std::string& shortcut, runtime::ShortcutState state) {
  if (state != runtime::ShortcutState::pressed) return;
  std::string action;
  {
    RegisteredShortcuts& registered = registered_shortcuts();
    const std::scoped_lock lock(registered.mutex);
    for (const auto& [registered_shortcut, registered_action] : registered.pairs) {
      if (registered_shortcut == shortcut) {
        action = registered_action;
        break;
      }
    }
  }
  if (!action.empty()) dispatch_shortcut(app, action);
}

void dispatch_shortcut(runtime::App& app, std::string_view action) {
  runtime::Shell& shell = app.shell();
  if (action == "show-hide") {
    if (!shell.main_window_exists()) return;
    const auto visible = shell.window_visible();
    if (visible && *visible) {
      (void)shell.hide_window();
    } else {
      show_main_window(app);
    }
    return;
  }
  show_main_window(app);
  shell.emit("shortcut", std::string(action));
}

runtime::CommandReply refresh_shortcuts(runtime::App& app, const nlohmann::json&) {
  register_shortcuts(app);
  return std::string("null");
}

runtime::CommandReply shortcuts_available(runtime::App& app, const nlohmann::json&) {
  return std::string(app.shell().shortcuts_available() ? "true" : "false");
}

}  // namespace tallowen::app
