// What a start that ends before its event loop tells the user. Standard error and the log get the text; where
// the desktop shell runs (someone may have started the program from the menu, with no terminal to read), a
// desktop notification says it in the desktop's language, or, where no notification can be shown, a small
// message dialog.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/desktop_language.hpp"
#include "runtime/shell.hpp"

namespace tallowen::app {

// A folder the start could not create, and the system's reason.
struct FolderFailure {
  std::filesystem::path folder;
  std::string reason;
};

// Why the start ended: the text for standard error and the log, and the folder when that was the cause.
struct StartupFailure {
  std::string text;
  std::optional<FolderFailure> folder;
};

// "create app_data_dir failed: {folder}: {reason}"
StartupFailure folder_failure(const std::filesystem::path& folder, std::string reason);

struct StartupFailureTexts {
  std::string title;
  std::string body;
};

// The desktop's message for the failure in `language`: the folder and the reason where a folder was the cause,
// else the failure's text.
StartupFailureTexts startup_failure_texts(platform::Language language, const StartupFailure& failure);

// Shows the message as a desktop notification, or as a message dialog (which returns once closed) when the
// notification cannot be shown. Main thread; the shell must be built.
void tell_desktop(runtime::Shell& shell, const StartupFailureTexts& texts);

}  // namespace tallowen::app
