#include "apps/picker.hpp"

#include <future>
#include <memory>

#include "apps/names.hpp"
#include "platform/executable_file.hpp"

namespace tallowen::apps {

namespace fs = std::filesystem;

std::optional<records::InstalledApp> app_from_chosen_file(const fs::path& chosen, platform::DesktopApps& desktop) {
  const std::string file_name = chosen.filename().string();
  if (file_name.empty()) return std::nullopt;
  if (tallowen::platform::executable_kind(chosen) != tallowen::platform::ExecutableKind::binary) return std::nullopt;
  records::InstalledApp app;
  app.id = app_id_for_file_name(file_name);
  app.name = file_name;
  if (app.name.ends_with(".exe") || app.name.ends_with(".EXE")) app.name.resize(app.name.size() - 4);
  if (app.name.empty()) app.name = pretty_exe_name(app.id);
  app.path = chosen.string();
  app.icon = desktop.program_icon(file_name);
  return app;
}

tallowen::Result<std::optional<records::InstalledApp>> pick_app_exe(runtime::Shell& shell, platform::Language language,
                                                                     platform::DesktopApps& desktop) {
  using Choice = tallowen::Result<std::optional<fs::path>>;
  auto answer = std::make_shared<std::promise<Choice>>();
  std::future<Choice> choice = answer->get_future();
  const runtime::PickerTexts texts = runtime::program_picker_texts(language);
  const runtime::FileDialogSpec spec{texts.title, texts.filter, true};
  shell.run_on_main_thread([answer, spec, &shell] { answer->set_value(shell.choose_file(spec)); });
  // A main loop that ends before it runs the dialog drops the work, which breaks the promise.
  Choice chosen = choice.get();
  if (!chosen) return tallowen::fail(chosen.error());
  if (!*chosen) return std::optional<records::InstalledApp>();
  return app_from_chosen_file(**chosen, desktop);
}

}  // namespace tallowen::apps
