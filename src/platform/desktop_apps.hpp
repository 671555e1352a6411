// The applications the desktop shows this user, and the icon its themes give a program. Every call reads the
// machine again.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowen::platform {

// One application the desktop shows.
struct DesktopApp {
  std::string name;                     // in the user's language; empty when the desktop gives none
  std::string untranslated_name;
  std::string program_file_name;        // the program's file name as found (case kept)
  std::optional<std::string> path;      // the program file; none when a sandbox starts it (Flatpak)
  std::vector<std::string> categories;  // as the desktop files them
  bool exported = false;                // found among the Snap and Flatpak exports, not the desktop's own folders
  std::optional<std::string> icon;      // a PNG data URL
};

class DesktopApps {
 public:
  virtual ~DesktopApps() = default;

  // The applications in the desktop's order of precedence, each with its icon. `offered` sees each one once, in
  // that order and before its icon is looked up; those it refuses are left out.
  virtual std::vector<DesktopApp> list(const std::function<bool(const DesktopApp&)>& offered) = 0;

  // The icon the desktop's themes give a program of this file name, as a PNG data URL; none when no theme has
  // one or it cannot be read.
  virtual std::optional<std::string> program_icon(std::string_view program_file_name) = 0;
};

// This user's session: the desktop entries of the XDG data folders (user entries overriding system entries of
// the same desktop-file id, Flatpak exports included through XDG_DATA_DIRS), then the Snap and Flatpak exports
// not already named there, with the icons of the GTK icon theme (else Adwaita), then hicolor.
DesktopApps& system_desktop_apps();

}  // namespace tallowen::platform
