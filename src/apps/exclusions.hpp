// What the installed-application list never offers: the desktop's own tools (terminals, settings panels,
// system monitors, package managers, uninstallers, help viewers, file managers) and both Tallowen programs.
// Three tables, all lower-case: words of entry names, fragments of program paths, exact program file names.
// The executable picker applies none of them.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace tallowen::apps {

// Skipped when the entry's lower-cased untranslated name contains one of these.
inline constexpr auto ENTRY_NAME_EXCLUSIONS = std::to_array<std::string_view>({
    "uninstall", "readme", "release notes", "manual", "documentation", " help", "license", "terminal", "console",
    "xterm", "command prompt", "settings", "control center", "system monitor", "task manager", "package manager",
    "software updater", "software & updates", "update manager", "disk usage", "disks", "log viewer",
    "file manager", "help viewer",
});

// Skipped when the lower-cased path of the program contains one of these.
inline constexpr auto PROGRAM_PATH_EXCLUSIONS = std::to_array<std::string_view>({
    "/usr/libexec/", "/usr/lib/gnome-", "/usr/lib/xfce4/", "/usr/lib/mate-", "/usr/lib/cinnamon-",
    "/usr/lib/x86_64-linux-gnu/libexec/", "/usr/lib/systemd/", "/usr/share/tallowen/", "/opt/tallowen/",
});

// Skipped when the program's lower-cased file name is one of these.
inline constexpr auto EXCLUDED_PROGRAM_NAMES = std::to_array<std::string_view>({
    // terminals
    "gnome-terminal", "konsole", "xterm", "uxterm", "koi8rxterm", "lxterm", "xfce4-terminal", "mate-terminal",
    "lxterminal", "qterminal", "tilix", "terminator", "kitty", "alacritty", "foot", "footclient", "urxvt",
    "rxvt", "st", "sakura", "guake", "yakuake", "kgx", "gnome-console", "x-terminal-emulator",
    // settings panels and desktop tools
    "gnome-control-center", "systemsettings", "systemsettings5", "xfce4-settings-manager", "mate-control-center",
    "cinnamon-settings", "lxqt-config", "gnome-tweaks", "dconf-editor", "nm-connection-editor",
    "gnome-session-properties", "gnome-shell-extension-prefs", "gnome-extensions-app", "xdg-open",
    // system monitors
    "gnome-system-monitor", "ksysguard", "plasma-systemmonitor", "xfce4-taskmanager", "mate-system-monitor",
    "lxtask", "htop", "top", "btop",
    // package managers and updaters
    "synaptic", "synaptic-pkexec", "gnome-software", "plasma-discover", "gdebi-gtk", "update-manager",
    "software-properties-gtk", "apper", "pamac-manager", "mintinstall", "mintupdate", "apt", "aptitude",
    // help viewers and file managers
    "yelp", "khelpcenter", "nautilus", "dolphin", "thunar", "pcmanfm", "pcmanfm-qt", "nemo", "caja",
    // disk and log tools
    "gnome-disks", "gparted", "baobab", "gnome-logs", "ksystemlog",
    // this product
    "tallowen", "tallowen-blocker-service",
});

// Skipped when the entry carries one of these categories: the desktop marks them as its own tools.
inline constexpr auto DESKTOP_OWN_CATEGORIES = std::to_array<std::string_view>({
    "TerminalEmulator", "Settings", "DesktopSettings", "HardwareSettings", "PackageManager", "Monitor",
    "X-GNOME-Settings-Panel", "X-XFCE-SettingsDialog", "X-XFCE-HardwareSettings", "X-KDE-settings-system",
});

// The tables applied to one entry: its untranslated name, its program's path and file name (as found, not
// lower-cased) and its categories. `own_program_name` is the running program's lower-cased file name (may be
// empty).
bool is_excluded_entry(std::string_view untranslated_name, std::string_view program_path,
                       std::string_view program_file_name, std::span<const std::string> categories,
                       std::string_view own_program_name);

}  // namespace tallowen::apps
