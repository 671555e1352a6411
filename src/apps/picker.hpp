// The executable picker: the desktop's open-file dialog, filtered to programs, and the chosen program as an
// application the user may block. No exclusion applies: the user may pick any program.
#pragma once

#include <filesystem>
#include <optional>

#include "apps/scan.hpp"
#include "records/apps.hpp"
#include "runtime/notice_texts.hpp"
#include "runtime/shell.hpp"

namespace tallowen::apps {

// The chosen file as an application: a native program only (a script, a folder or a file this user cannot run
// gives none). Its icon comes from the icon themes under the program's file name.
std::optional<records::InstalledApp> app_from_chosen_file(const std::filesystem::path& chosen,
                                                          const ScanOptions& options);

// Shows the dialog, titled in `language`, on the shell's main thread and waits for the choice; call it from a
// task thread. Cancel gives none.
tallowen::Result<std::optional<records::InstalledApp>> pick_app_exe(runtime::Shell& shell, const ScanOptions& options,
                                                                     platform::Language language);

}  // namespace tallowen::apps
