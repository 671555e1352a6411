#include "app/main_window.hpp"

#include "platform/log.hpp"
#include "records/command_args.hpp"

namespace tallowen::app {

runtime::MainWindowSpec main_window_spec() {
  runtime::MainWindowSpec spec;
  spec.title = "Tallowen";
  return spec;
}

runtime::TraySpec main_tray_spec(platform::Language language) {
  const runtime::TrayTexts texts = runtime::tray_texts(language);
  runtime::TraySpec spec;
  spec.tooltip = "Tallowen";
  spec.menu = {runtime::TrayMenuItem{"show", texts.show}, runtime::TrayMenuItem{"quit", texts.quit}};
  return spec;
}

void show_main_window(runtime::App& app) {
  CLOSE_WAITS_FOR_TRAY.store(false);  // shown again: a close held back for the tray is taken back
  runtime::Shell& shell = app.shell();
  if (!shell.main_window_exists()) {
    if (auto created = shell.create_main_window(main_window_spec()); !created) {
      tallowen::platform::log_warn("tallowen::app", "create main window failed: {}", created.error());
      return;
    }
  }
  (void)shell.show_window();
  (void)shell.unminimize_window();
  (void)shell.focus_window();
}

void build_tray(runtime::App& app, std::function<void(Status)> answered) {
  if (auto created = app.shell().create_tray(main_tray_spec(runtime::interface_language(app)), answered); !created)
    answered(created);
}

runtime::CommandReply set_interface_language(runtime::App& app, const nlohmann::json& args) {
  auto stored = runtime::set_interface_language(app, args);
  if (!stored) return stored;
  runtime::Shell& shell = app.shell();
  if (shell.tray_exists()) {
    if (auto relabelled = shell.set_tray_menu(main_tray_spec(runtime::interface_language(app)).menu); !relabelled)
      tallowen::platform::log_warn("tallowen::app", "tray menu not relabelled: {}", relabelled.error());
  }
  return stored;
}

namespace {

// A close while no tray is there or coming, as CLOSE_WITHOUT_TRAY says; false when the close goes ahead.
bool close_without_tray(runtime::App& app) {
  switch (CLOSE_WITHOUT_TRAY.load()) {
    case CloseWithoutTray::keep_running:
      (void)app.shell().hide_window();
      return true;
    case CloseWithoutTray::asking:
      return false;
    case CloseWithoutTray::ask:
      break;
  }
  // Without a tray a hidden window cannot be brought back from the desktop, and quitting stops the schedules
  // and the application's own blocking: the user chooses.
  CLOSE_WITHOUT_TRAY.store(CloseWithoutTray::asking);
  app.shell().emit(kCloseWithoutTrayEvent, nlohmann::json());
  return true;
}

}  // namespace

void tray_answered(runtime::App& app, const Status& answer) {
  const bool first = TRAY_COMING.exchange(false);
  const bool close_waited = CLOSE_WAITS_FOR_TRAY.exchange(false);
  runtime::TRAY_READY.store(answer.has_value());
  if (answer) {
    if (!first) tallowen::platform::log_info("tallowen::app", "a tray host came: the tray icon shows");
    return;
  }
  if (!first) {
    tallowen::platform::log_warn("tallowen::app", "the tray host went away: {}", answer.error());
    return;
  }
  tallowen::platform::log_warn("tallowen::app", "tray init failed; window will close normally: {}", answer.error());
  if (!close_waited) return;
  // Without a tray the close that was held back is taken as a close without a tray: the window comes back for
  // the question (or the close goes ahead).
  show_main_window(app);
  if (!close_without_tray(app)) app.shell().request_exit(0);
}

bool on_close_requested(runtime::App& app) {
  if (!runtime::TRAY_READY.load() && !TRAY_COMING.load()) return close_without_tray(app);
  if (!runtime::TRAY_READY.load()) CLOSE_WAITS_FOR_TRAY.store(true);
  (void)app.shell().hide_window();
  return true;
}

runtime::CommandReply window_close_answer(runtime::App& app, const nlohmann::json& args) {
  auto choice = records::read_typed_arg<std::string>(args, "window_close_answer", "choice");
  if (!choice) return tallowen::fail(std::move(choice.error()));
  if (*choice == "background") {
    CLOSE_WITHOUT_TRAY.store(CloseWithoutTray::keep_running);
    tallowen::platform::log_info("tallowen::app", "the window is hidden; the application keeps running without a tray");
    (void)app.shell().hide_window();
  } else if (*choice == "quit") {
    runtime::APP_EXITING.store(true);
    app.shell().request_exit(0);
  } else if (*choice == "stay") {
    CLOSE_WITHOUT_TRAY.store(CloseWithoutTray::ask);
  } else {
    return tallowen::fail(fmt::format("window_close_answer: unknown choice \"{}\"", *choice));
  }
  return std::string("null");
}

void on_tray_click(runtime::App& app, runtime::TrayClick click) {
  if (click == runtime::TrayClick::left_up) show_main_window(app);
}

void on_tray_menu(runtime::App& app, const std::string& item_id) {
  if (item_id == "show") {
    show_main_window(app);
  } else if (item_id == "quit") {
    runtime::APP_EXITING.store(true);
    app.shell().request_exit(0);
  }
}

void on_second_instance(runtime::App& app, const std::vector<std::string>&, const std::filesystem::path&) {
  show_main_window(app);
}

}  // namespace tallowen::app
