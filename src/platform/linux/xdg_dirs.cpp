#include "platform/xdg_dirs.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "platform/app_dirs.hpp"
#include "platform/atomic_file.hpp"
#include "platform/sysroot.hpp"

namespace tallowen::platform {

namespace {

std::vector<std::string> split_colons(const char* value) {
  std::vector<std::string> items;
  if (value == nullptr) return items;
  std::string_view text(value);
  while (!text.empty()) {
    const std::size_t colon = text.find(':');
    if (colon != 0) items.emplace_back(text.substr(0, colon));
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
  }
  return items;
}

void add_unique(std::vector<std::filesystem::path>& folders, std::filesystem::path folder) {
  folder = folder.lexically_normal();
  if (!folder.is_absolute()) return;
  if (std::ranges::find(folders, folder) == folders.end()) folders.push_back(std::move(folder));
}

// The value of `key` in the [Settings] group of a GTK settings file.
std::optional<std::string> settings_value(std::string_view text, std::string_view key) {
  bool in_settings = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("[")) {
      in_settings = line == "[Settings]";
      continue;
    }
    if (!in_settings || !line.starts_with(key)) continue;
    std::string_view rest = line.substr(key.size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!rest.starts_with("=")) continue;
    rest.remove_prefix(1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"') rest = rest.substr(1, rest.size() - 2);
    if (!rest.empty()) return std::string(rest);
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::filesystem::path> xdg_data_dirs() {
  std::vector<std::filesystem::path> folders;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (data_home != nullptr && std::filesystem::path(data_home).is_absolute()) {
    add_unique(folders, data_home);
  } else if (home != nullptr && std::filesystem::path(home).is_absolute()) {
    add_unique(folders, std::filesystem::path(home) / ".local" / "share");
  }
  std::vector<std::string> shared = split_colons(std::getenv("XDG_DATA_DIRS"));
  if (shared.empty()) shared = {"/usr/local/share", "/usr/share"};
  for (const std::string& folder : shared) add_unique(folders, folder);
  return folders;
}

std::vector<std::filesystem::path> app_export_dirs() {
  std::vector<std::filesystem::path> folders;
  const char* home = std::getenv("HOME");
  if (home != nullptr && std::filesystem::path(home).is_absolute())
    folders.push_back(std::filesystem::path(home) / ".local/share/flatpak/exports/share");
  folders.push_back(system_path("/var/lib/flatpak/exports/share"));
  folders.push_back(system_path("/var/lib/snapd/desktop"));
  return folders;
}

std::vector<std::string> current_desktops() { return split_colons(std::getenv("XDG_CURRENT_DESKTOP")); }

std::optional<std::string> configured_icon_theme() {
  std::vector<std::filesystem::path> folders;
  if (auto user = user_config_dir()) folders.push_back(*user);
  std::vector<std::string> shared = split_colons(std::getenv("XDG_CONFIG_DIRS"));
  if (shared.empty()) shared = {"/etc/xdg"};
  for (const std::string& folder : shared) folders.emplace_back(folder);
  for (const std::filesystem::path& folder : folders) {
    auto text = read_file_if_exists(folder / "gtk-3.0" / "settings.ini");
    if (!text || !*text) continue;
    if (auto theme = settings_value(**text, "gtk-icon-theme-name")) return theme;
  }
  return std::nullopt;
}

}  // namespace tallowen::platform
