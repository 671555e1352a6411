#include "app/main_window.hpp"

#include "platform/log.hpp"

namespace tallowen::app {

runtime::MainWindowSpec main_window_spec() {
  runtime::MainWindowSpec spec;
  spec.title = "Tallowen";
  return spec;
}

runtime::TraySpec main_tray_spec(runtime::Language language) {
  const runtime::TrayTexts texts = runtime::tray_texts(language);
  runtime::TraySpec spec;
  spec.tooltip = "Tallowen";
  spec.menu = {runtime::TrayMenuItem{"show", texts.show}, runtime::TrayMenuItem{"quit", texts.quit}};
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

Status build_tray(runtime::App& app) {
  return app.shell().create_tray(main_tray_spec(runtime::interface_language(app)));
}

bool on_close_requested(runtime::App& app) {
  if (!runtime::TRAY_READY.load()) return false;
  (void)app.shell().hide_window();
  return true;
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
