// The desktop's applications from its desktop entries (read strictly, Exec lines seen through their launch
// forms and wrapper scripts) and the icons of its icon themes.
#include "platform/desktop_apps.hpp"

#include <algorithm>
#include <filesystem>
#include <set>

#include "platform/atomic_file.hpp"
#include "platform/child.hpp"
#include "platform/executable_file.hpp"
#include "platform/linux/exec_line.hpp"
#include "platform/linux/icon_theme.hpp"
#include "platform/linux/key_file.hpp"
#include "platform/xdg_dirs.hpp"

namespace tallowen::platform {

namespace {

namespace fs = std::filesystem;

constexpr int kIconSize = 48;
constexpr std::uintmax_t kMaxEntryBytes = 1 << 20;  // larger "desktop entries" are not read
constexpr std::uintmax_t kMaxScriptBytes = 64 << 10;

struct ScanOptions {
  std::vector<fs::path> data_dirs;       // XDG data folders, the one that wins first
  std::vector<fs::path> export_dirs;     // Snap and Flatpak data folders, scanned after them
  Locale locale;                         // for localised names
  std::vector<std::string> desktops;     // the current desktop names, for OnlyShowIn/NotShowIn
  std::vector<std::string> icon_themes;  // the chosen theme; hicolor is always searched last
};

// The options of this user's session: the XDG variables, the message locale, the current desktop, the GTK
// icon theme (else Adwaita), and the Flatpak and Snap folders that XDG_DATA_DIRS does not already name.
ScanOptions scan_options_from_environment() {
  ScanOptions options;
  options.data_dirs = xdg_data_dirs();
  for (fs::path& folder : app_export_dirs()) {
    if (std::ranges::find(options.data_dirs, folder) == options.data_dirs.end())
      options.export_dirs.push_back(std::move(folder));
  }
  options.locale = locale_from_environment();
  options.desktops = current_desktops();
  options.icon_themes = {configured_icon_theme().value_or("Adwaita")};
  return options;
}

// The folders whose icon themes are searched: the data folders, then the export folders.
std::vector<fs::path> icon_dirs(const ScanOptions& options) {
  std::vector<fs::path> dirs = options.data_dirs;
  dirs.insert(dirs.end(), options.export_dirs.begin(), options.export_dirs.end());
  return dirs;
}

// One listed application and its icon name (a theme name or an absolute path; empty when none).
struct EntryApp {
  DesktopApp app;
  std::string icon_name;
};

std::string base_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Reads a file of at most `limit` bytes; none when it is missing, larger or unreadable.
std::optional<std::string> read_small_file(const fs::path& path, std::uintmax_t limit) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  if (error || size > limit) return std::nullopt;
  auto text = read_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// A program named by a desktop entry: a path as it is, a bare name through PATH.
std::optional<fs::path> locate_program(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    if (!fs::path(program).is_absolute()) return std::nullopt;
    return fs::path(program);
  }
  return find_program(program);
}

// The program file the entry runs, seen through a wrapper script's exec line where that is well defined.
std::optional<fs::path> resolve_program(const std::string& program) {
  std::optional<fs::path> path = locate_program(program);
  if (!path) return std::nullopt;
  switch (executable_kind(*path)) {
    case ExecutableKind::not_executable: return std::nullopt;
    case ExecutableKind::binary: return path;
    case ExecutableKind::script: break;
  }
  const std::optional<std::string> script = read_small_file(*path, kMaxScriptBytes);
  if (!script) return path;
  const std::optional<std::string> target = wrapper_exec_target(*script);
  if (target && executable_kind(*target) == ExecutableKind::binary) return fs::path(*target);
  return path;
}

// The command a Flatpak application runs by default: [Application] command= of its installed metadata. The
// entry's data folder is <installation>/exports/share.
std::optional<std::string> flatpak_default_command(const fs::path& data_dir, const std::string& app_id) {
  if (app_id.empty() || app_id.find('/') != std::string::npos || app_id.starts_with(".")) return std::nullopt;
  const fs::path installation = data_dir.parent_path().parent_path();
  const std::optional<std::string> text =
      read_small_file(installation / "app" / app_id / "current" / "active" / "metadata", kMaxEntryBytes);
  if (!text) return std::nullopt;
  auto metadata = parse_key_file(*text);
  if (!metadata) return std::nullopt;
  const KeyFileGroup* application = metadata->group("Application");
  if (application == nullptr) return std::nullopt;
  auto command = plain_string(*application, "command");
  if (!command || !*command || (*command)->empty()) return std::nullopt;
  return **command;
}

bool shown_in(const std::vector<std::string>& only, const std::vector<std::string>& not_in,
              const std::vector<std::string>& desktops) {
  auto current = [&](const std::string& name) { return std::ranges::find(desktops, name) != desktops.end(); };
  if (!only.empty() && std::ranges::none_of(only, current)) return false;
  return std::ranges::none_of(not_in, current);
}

std::optional<EntryApp> read_entry(std::string_view text, const fs::path& data_dir, const ScanOptions& options) {
  auto file = parse_key_file(text);
  if (!file || file->groups.empty() || file->groups.front().name != "Desktop Entry") return std::nullopt;
  const KeyFileGroup& entry = file->groups.front();
  if (entry.raw("Type") != std::optional<std::string_view>("Application")) return std::nullopt;
  const auto hidden = boolean_or(entry, "Hidden", false);
  const auto no_display = boolean_or(entry, "NoDisplay", false);
  if (!hidden || !no_display || *hidden || *no_display) return std::nullopt;
  const auto only = list_or_empty(entry, "OnlyShowIn");
  const auto not_in = list_or_empty(entry, "NotShowIn");
  if (!only || !not_in || !shown_in(*only, *not_in, options.desktops)) return std::nullopt;

  const auto try_exec = plain_string(entry, "TryExec");
  if (!try_exec) return std::nullopt;
  if (*try_exec) {
    const std::optional<fs::path> found = locate_program(**try_exec);
    if (!found || executable_kind(*found) == ExecutableKind::not_executable) return std::nullopt;
  }
  const auto exec = plain_string(entry, "Exec");
  if (!exec || !*exec) return std::nullopt;
  const auto words = split_exec(**exec);
  if (!words) return std::nullopt;
  const auto target = launch_target(*words);
  if (!target) return std::nullopt;

  std::optional<std::string> path;
  std::string file_name;
  if (target->flatpak) {
    const std::optional<std::string> command =
        target->flatpak_command ? target->flatpak_command : flatpak_default_command(data_dir, *target->flatpak);
    if (!command) return std::nullopt;
    file_name = base_name(*command);
  } else {
    const std::optional<fs::path> program = resolve_program(target->program);
    if (!program) return std::nullopt;
    path = program->string();
    file_name = program->filename().string();
  }
  if (file_name.empty()) return std::nullopt;

  const auto untranslated_name = plain_string(entry, "Name");
  const auto name = localized_string(entry, "Name", options.locale);
  const auto categories = list_or_empty(entry, "Categories");
  const auto icon = plain_string(entry, "Icon");
  if (!untranslated_name || !*untranslated_name || !name || !categories || !icon) return std::nullopt;

  EntryApp result;
  result.app.name = name->value_or("");
  result.app.untranslated_name = std::move(**untranslated_name);
  result.app.program_file_name = std::move(file_name);
  result.app.path = std::move(path);
  result.app.categories = std::move(*categories);
  result.icon_name = icon->value_or("");
  return result;
}

// Every desktop entry under <data dir>/applications: desktop-file id (the relative path with "/" as "-")
// to its file, in name order within each folder.
void collect_entries(const fs::path& folder, const std::string& prefix, int depth,
                     std::vector<std::pair<std::string, fs::path>>& found) {
  if (depth > 16) return;
  std::error_code error;
  std::vector<fs::directory_entry> children;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    children.push_back(*it);
  }
  std::ranges::sort(children, {}, [](const fs::directory_entry& child) { return child.path().filename(); });
  for (const fs::directory_entry& child : children) {
    const std::string name = child.path().filename().string();
    std::error_code kind_error;
    if (child.is_directory(kind_error)) {
      collect_entries(child.path(), prefix + name + "-", depth + 1, found);
    } else if (name.ends_with(".desktop") && child.is_regular_file(kind_error)) {
      found.emplace_back(prefix + name, child.path());
    }
  }
}

// Adds the applications of the folders' entries whose desktop-file ids are new and that `offered` keeps.
void scan_data_dirs(const std::vector<fs::path>& data_dirs, bool exported, const ScanOptions& options,
                    const std::function<bool(const DesktopApp&)>& offered, std::set<std::string>& seen_ids,
                    std::vector<EntryApp>& listed) {
  for (const fs::path& data_dir : data_dirs) {
    std::vector<std::pair<std::string, fs::path>> entries;
    collect_entries(data_dir / "applications", "", 0, entries);
    for (const auto& [desktop_id, file] : entries) {
      // An entry of an earlier folder with the same id wins, even when it is hidden.
      if (!seen_ids.insert(desktop_id).second) continue;
      const std::optional<std::string> text = read_small_file(file, kMaxEntryBytes);
      if (!text) continue;
      std::optional<EntryApp> entry = read_entry(*text, data_dir, options);
      if (!entry) continue;
      entry->app.exported = exported;
      if (offered(entry->app)) listed.push_back(std::move(*entry));
    }
  }
}

void add_icons(std::vector<EntryApp>& listed, const ScanOptions& options) {
  std::set<std::string> wanted;
  for (const EntryApp& item : listed) {
    if (!item.icon_name.empty() && !item.icon_name.starts_with("/")) wanted.insert(item.icon_name);
  }
  const IconLocator locator(icon_dirs(options), options.icon_themes, wanted, kIconSize);
  std::vector<EntryApp*> with_icon;
  std::vector<IconFile> files;
  for (EntryApp& item : listed) {
    const std::string& icon_name = item.icon_name;
    std::optional<IconFile> file;
    if (icon_name.starts_with("/")) {
      const fs::path path(icon_name);
      const std::string extension = path.extension().string();
      if (extension == ".png") file = IconFile{path, IconFormat::png};
      if (extension == ".svg") file = IconFile{path, IconFormat::svg};
      if (extension == ".xpm") file = IconFile{path, IconFormat::xpm};
    } else if (!icon_name.empty()) {
      file = locator.find(icon_name);
    }
    if (!file) continue;
    with_icon.push_back(&item);
    files.push_back(std::move(*file));
  }
  // One renderer call for every icon that must be rendered.
  std::vector<Result<std::string>> urls = icon_data_urls(files, kIconSize);
  for (std::size_t i = 0; i < with_icon.size() && i < urls.size(); ++i) {
    if (urls[i]) with_icon[i]->app.icon = std::move(*urls[i]);
  }
}

class XdgDesktopApps final : public DesktopApps {
 public:
  std::vector<DesktopApp> list(const std::function<bool(const DesktopApp&)>& offered) override {
    const ScanOptions options = scan_options_from_environment();
    std::set<std::string> seen_ids;
    std::vector<EntryApp> listed;
    scan_data_dirs(options.data_dirs, false, options, offered, seen_ids, listed);
    scan_data_dirs(options.export_dirs, true, options, offered, seen_ids, listed);
    add_icons(listed, options);
    std::vector<DesktopApp> apps;
    apps.reserve(listed.size());
    for (EntryApp& item : listed) apps.push_back(std::move(item.app));
    return apps;
  }

  std::optional<std::string> program_icon(std::string_view program_file_name) override {
    const ScanOptions options = scan_options_from_environment();
    const std::string name(program_file_name);
    const IconLocator locator(icon_dirs(options), options.icon_themes, {name}, kIconSize);
    const std::optional<IconFile> icon = locator.find(name);
    if (!icon) return std::nullopt;
    auto url = icon_data_url(*icon, kIconSize);
    if (!url) return std::nullopt;
    return std::move(*url);
  }
};

}  // namespace

DesktopApps& system_desktop_apps() {
  static XdgDesktopApps apps;
  return apps;
}

}  // namespace tallowen::platform
