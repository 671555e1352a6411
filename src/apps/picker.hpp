// The executable picker: the desktop's open-file dialog, filtered to programs, and the chosen program as an
// application the user may block. No exclusion applies: the user may pick any program.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/desktop_apps.hpp"
#include "records/apps.hpp"
#include "runtime/notice_texts.hpp"
#include "runtime/shell.hpp"

namespace tallowen::apps {

// The chosen file as an application: a native program only (a script, a folder or a file this user cannot run
// gives none). Its icon is the one the desktop gives its file name.
std::optional<records::InstalledApp> app_from_chosen_file(const std::filesystem::path& chosen,
                                                          platform::DesktopApps& desktop);

// Shows the dialog, titled in `language`, on the shell's main thread and waits for the choice; call it from a
// task thread. Cancel gives none.
tallowen::Result<std::optional<records::InstalledApp>> pick_app_exe(
    runtime::Shell& shell, platform::Language language,
    platform::DesktopApps& desktop = platform::system_desktop_apps());

}  // namespace tallowen::apps
