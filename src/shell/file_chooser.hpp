// The desktop's open-file dialog, modal over the main window. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <optional>

#include "platform/result.hpp"
#include "runtime/shell.hpp"

namespace tallowen::shell {

// Runs the dialog until the user chooses a file (its path) or cancels (none). With `programs_only` the one
// filter shows folders and the files this user can run.
tallowen::Result<std::optional<std::filesystem::path>> run_file_chooser(GtkWindow* parent,
                                                                        const runtime::FileDialogSpec& spec);

}  // namespace tallowen::shell
