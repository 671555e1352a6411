// The desktop's shared data: the XDG data folders in order of precedence, the current desktop names and the
// icon theme the user chose.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tallowen::platform {

// $XDG_DATA_HOME (else $HOME/.local/share), then each absolute folder of $XDG_DATA_DIRS (else /usr/local/share
// and /usr/share), duplicates dropped: the first holds the entries that win.
std::vector<std::filesystem::path> xdg_data_dirs();

// The data folders of Flatpak and Snap applications: the user's Flatpak exports ($HOME/.local/share/flatpak/
// exports/share), the system's (/var/lib/flatpak/exports/share) and the Snap desktop folder
// (/var/lib/snapd/desktop), the system ones under the system root.
std::vector<std::filesystem::path> app_export_dirs();

// The names of $XDG_CURRENT_DESKTOP (colon-separated), in order; empty when unset.
std::vector<std::string> current_desktops();

// The icon theme named by gtk-icon-theme-name in gtk-3.0/settings.ini of the user's configuration folder,
// else of $XDG_CONFIG_DIRS (else /etc/xdg); none when no file names one.
std::optional<std::string> configured_icon_theme();

}  // namespace tallowen::platform
