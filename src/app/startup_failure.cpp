#include "app/startup_failure.hpp"

#include <fmt/format.h>

#include "platform/log.hpp"

namespace tallowen::app {

namespace {

constexpr std::string_view kTarget = "tallowen::app";

}  // namespace

StartupFailure folder_failure(const std::filesystem::path& folder, std::string reason) {
  return {fmt::format("create app_data_dir failed: {}: {}", folder.string(), reason), FolderFailure{folder, std::move(reason)}};
}

StartupFailureTexts startup_failure_texts(platform::Language language, const StartupFailure& failure) {
  if (language == platform::Language::fr) {
    if (failure.folder) {
      return {"Tallowen ne peut pas démarrer",
              fmt::format("Tallowen n’a pas pu créer son dossier {} : {}. Vérifie que ce dossier peut être créé et "
                          "modifié, puis relance Tallowen.",
                          failure.folder->folder.string(), failure.folder->reason)};
    }
    return {"Tallowen ne peut pas démarrer", fmt::format("Tallowen s’est arrêté au démarrage : {}", failure.text)};
  }
  if (failure.folder) {
    return {"Tallowen cannot start",
            fmt::format("Tallowen could not create its folder {}: {}. Make sure this folder can be created and "
                        "written to, then start Tallowen again.",
                        failure.folder->folder.string(), failure.folder->reason)};
  }
  return {"Tallowen cannot start", fmt::format("Tallowen stopped while starting: {}", failure.text)};
}

void tell_desktop(runtime::Shell& shell, const StartupFailureTexts& texts) {
  const Status notified = shell.show_notification(texts.title, texts.body);
  if (notified) return;
  platform::log_warn(kTarget, "start-up failure not shown as a notification ({}): showing a dialog", notified.error());
  if (auto shown = shell.show_error_dialog(texts.title, texts.body); !shown)
    platform::log_warn(kTarget, "start-up failure not shown: {}", shown.error());
}

}  // namespace tallowen::app
