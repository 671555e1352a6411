#include "apps/scan.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "apps/exclusions.hpp"
#include "apps/exec_line.hpp"
#include "apps/icon_theme.hpp"
#include "apps/names.hpp"
#include "blocking/process.hpp"
#include "platform/atomic_file.hpp"
#include "platform/child.hpp"
#include "platform/executable_file.hpp"
#include "platform/log.hpp"
#include "platform/xdg_dirs.hpp"

namespace tallowen::apps {

namespace {

namespace fs = std::filesystem;
namespace platform = tallowen::platform;

constexpr std::string_view kTarget = "tallowen::apps";
constexpr std::uintmax_t kMaxEntryBytes = 1 << 20;  // larger "desktop entries" are not read
constexpr std::uintmax_t kMaxScriptBytes = 64 << 10;

// One listed application and its icon name (a theme name or an absolute path; empty when none).
struct EntryApp {
  records::InstalledApp app;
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
  auto text = platform::read_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// A program named by a desktop entry: a path as it is, a bare name through PATH.
std::optional<fs::path> locate_program(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    if (!fs::path(program).is_absolute()) return std::nullopt;
    return fs::path(program);
  }
  return platform::find_program(program);
}

// The program file the entry runs, seen through a wrapper script's exec line where that is well defined.
std::optional<fs::path> resolve_program(const std::string& program) {
  std::optional<fs::path> path = locate_program(program);
  if (!path) return std::nullopt;
  switch (platform::executable_kind(*path)) {
    case platform::ExecutableKind::not_executable: return std::nullopt;
    case platform::ExecutableKind::binary: return path;
    case platform::ExecutableKind::script: break;
  }
  const std::optional<std::string> script = read_small_file(*path, kMaxScriptBytes);
  if (!script) return path;
  const std::optional<std::string> target = wrapper_exec_target(*script);
  if (target && platform::executable_kind(*target) == platform::ExecutableKind::binary) return fs::path(*target);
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
    if (!found || platform::executable_kind(*found) == platform::ExecutableKind::not_executable) return std::nullopt;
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
  if (is_excluded_entry(**untranslated_name, path.value_or(""), file_name, *categories, options.own_program_name))
    return std::nullopt;

  EntryApp result;
  result.app.id = app_id_for_file_name(file_name);
  result.app.name = name->value_or("");
  if (result.app.name.empty()) result.app.name = pretty_exe_name(file_name);
  result.app.path = std::move(path);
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

struct Listed {
  EntryApp entry;
  std::string sort_key;
};

// Adds the applications of the folders' entries whose desktop-file ids and program names are new.
void scan_data_dirs(const std::vector<fs::path>& data_dirs, const ScanOptions& options,
                    std::set<std::string>& seen_ids, std::vector<Listed>& listed,
                    std::unordered_set<std::string>& app_ids) {
  for (const fs::path& data_dir : data_dirs) {
    std::vector<std::pair<std::string, fs::path>> entries;
    collect_entries(data_dir / "applications", "", 0, entries);
    for (const auto& [desktop_id, file] : entries) {
      // An entry of an earlier folder with the same id wins, even when it is hidden.
      if (!seen_ids.insert(desktop_id).second) continue;
      const std::optional<std::string> text = read_small_file(file, kMaxEntryBytes);
      if (!text) continue;
      std::optional<EntryApp> entry = read_entry(*text, data_dir, options);
      if (!entry || !app_ids.insert(entry->app.id).second) continue;
      std::string key = name_sort_key(entry->app.name);
      listed.push_back(Listed{std::move(*entry), std::move(key)});
    }
  }
}

void add_icons(std::vector<Listed>& listed, const ScanOptions& options) {
  std::vector<fs::path> icon_dirs = options.data_dirs;
  icon_dirs.insert(icon_dirs.end(), options.export_dirs.begin(), options.export_dirs.end());
  std::set<std::string> wanted;
  for (const Listed& item : listed) {
    if (!item.entry.icon_name.empty() && !item.entry.icon_name.starts_with("/")) wanted.insert(item.entry.icon_name);
  }
  const IconLocator locator(icon_dirs, options.icon_themes, wanted, options.icon_size);
  std::vector<Listed*> with_icon;
  std::vector<IconFile> files;
  for (Listed& item : listed) {
    const std::string& icon_name = item.entry.icon_name;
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
  std::vector<tallowen::Result<std::string>> urls = icon_data_urls(files, options.icon_size);
  for (std::size_t i = 0; i < with_icon.size() && i < urls.size(); ++i) {
    if (urls[i]) with_icon[i]->entry.app.icon = std::move(*urls[i]);
  }
}

}  // namespace

ScanOptions scan_options_from_environment() {
  ScanOptions options;
  options.data_dirs = platform::xdg_data_dirs();
  for (fs::path& folder : platform::app_export_dirs()) {
    if (std::ranges::find(options.data_dirs, folder) == options.data_dirs.end())
      options.export_dirs.push_back(std::move(folder));
  }
  options.locale = locale_from_environment();
  options.desktops = platform::current_desktops();
  options.icon_themes = {platform::configured_icon_theme().value_or("Adwaita")};
  options.own_program_name = blocking::own_exe_name();
  return options;
}

std::vector<records::InstalledApp> scan_installed_apps(const ScanOptions& options) {
  std::set<std::string> seen_ids;
  std::unordered_set<std::string> app_ids;
  std::vector<Listed> listed;
  scan_data_dirs(options.data_dirs, options, seen_ids, listed, app_ids);
  const std::size_t from_entries = listed.size();
  scan_data_dirs(options.export_dirs, options, seen_ids, listed, app_ids);
  add_icons(listed, options);
  std::ranges::stable_sort(listed, {}, &Listed::sort_key);
  platform::log_info(kTarget, "installed apps found: {} ({} from Snap and Flatpak exports)", listed.size(),
                     listed.size() - from_entries);
  std::vector<records::InstalledApp> apps;
  apps.reserve(listed.size());
  for (Listed& item : listed) apps.push_back(std::move(item.entry.app));
  return apps;
}

}  // namespace tallowen::apps
