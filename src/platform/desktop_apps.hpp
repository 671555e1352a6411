// The installed applications: the desktop entries of the XDG data folders (user entries overriding system
// entries of the same desktop-file id, Flatpak exports included through XDG_DATA_DIRS), then the Snap and
// Flatpak exports not already listed, each with its icon from the icon themes. Every call scans again.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "apps/key_file.hpp"
#include "records/apps.hpp"

namespace tallowen::apps {

struct ScanOptions {
  std::vector<std::filesystem::path> data_dirs;    // XDG data folders, the one that wins first
  std::vector<std::filesystem::path> export_dirs;  // Snap and Flatpak data folders, scanned after them
  Locale locale;                                   // for localised names
  std::vector<std::string> desktops;               // the current desktop names, for OnlyShowIn/NotShowIn
  std::vector<std::string> icon_themes;            // the chosen theme; hicolor is always searched last
  std::string own_program_name;                    // the running program's lower-cased file name
  int icon_size = 48;
};

// The options of this user's session: the XDG variables, the message locale, the current desktop, the GTK
// icon theme (else Adwaita), and the Flatpak and Snap folders that XDG_DATA_DIRS does not already name.
ScanOptions scan_options_from_environment();

// The sorted list; the first entry for a program file name wins.
std::vector<records::InstalledApp> scan_installed_apps(const ScanOptions& options);

}  // namespace tallowen::apps
