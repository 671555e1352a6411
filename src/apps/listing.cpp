#include "apps/listing.hpp"

#include <algorithm>
#include <unordered_set>

#include "apps/exclusions.hpp"
#include "apps/names.hpp"
#include "blocking/process.hpp"
#include "platform/log.hpp"

namespace tallowen::apps {

namespace {

constexpr std::string_view kTarget = "tallowen::apps";

struct Listed {
  records::InstalledApp app;
  std::string sort_key;
};

}  // namespace

std::vector<records::InstalledApp> installed_apps(platform::DesktopApps& desktop) {
  const std::string& own_program_name = blocking::own_exe_name();
  std::unordered_set<std::string> ids;
  const std::vector<platform::DesktopApp> found = desktop.list([&](const platform::DesktopApp& app) {
    if (is_excluded_entry(app.untranslated_name, app.path.value_or(""), app.program_file_name, app.categories,
                          own_program_name))
      return false;
    return ids.insert(app_id_for_file_name(app.program_file_name)).second;
  });
  std::vector<Listed> listed;
  listed.reserve(found.size());
  for (const platform::DesktopApp& app : found) {
    Listed item;
    item.app.id = app_id_for_file_name(app.program_file_name);
    item.app.name = app.name.empty() ? pretty_exe_name(app.program_file_name) : app.name;
    item.app.path = app.path;
    item.app.icon = app.icon;
    item.sort_key = name_sort_key(item.app.name);
    listed.push_back(std::move(item));
  }
  std::ranges::stable_sort(listed, {}, &Listed::sort_key);
  platform::log_info(kTarget, "installed apps found: {} ({} from Snap and Flatpak exports)", listed.size(),
                     std::ranges::count(found, true, &platform::DesktopApp::exported));
  std::vector<records::InstalledApp> apps;
  apps.reserve(listed.size());
  for (Listed& item : listed) apps.push_back(std::move(item.app));
  return apps;
}

}  // namespace tallowen::apps
