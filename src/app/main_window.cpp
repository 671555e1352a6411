#include "app/main_window.hpp"

#include "platform/log.hpp"
#include "records/command_args.hpp"
#include "tallowen/config.hpp"

namespace tallowen::app {

runtime::MainWindowSpec main_window_spec() {
  runtime::MainWindowSpec spec;
  spec.title = fmt::format("https://{}", tallowen::config::kWebDomain);
  return spec;
}

runtime::TraySpec main_tray_spec() {
  runtime::TraySpec spec;
  spec.tooltip = "Tallowen";
  spec.menu = {runtime::TrayMenuItem{"show", "Open Tallowen"}, runtime::TrayMenuItem{"quit", "Quit Tallowen"}};
  return spec;
}

void show_main_window(runtime::App& app) {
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

Status build_tray(runtime::App& app) { return app.shell().create_tray(main_tray_spec()); }

bool on_close_requested(runtime::App& app) {
  if (runtime::TRAY_READY.load()) {
    (void)app.shell().hide_window();
    return true;
  }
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
