// The installed applications the window offers: the desktop's applications less the exclusions, the first
// for each program file name, sorted by name. Every call asks the desktop again.
#pragma once

#include <vector>

#include "platform/desktop_apps.hpp"
#include "records/apps.hpp"

namespace tallowen::apps {

std::vector<records::InstalledApp> installed_apps(platform::DesktopApps& desktop = platform::system_desktop_apps());

}  // namespace tallowen::apps
