#include "app/main_window.hpp"

#include "platform/log.hpp"
#include "tallowen/config.hpp"

namespace app_lib::app {

MainWindowSpec main_window_spec() {
  MainWindowSpec spec;
  spec.title = fmt::format("https://{}", tallowen::config::kWebDomain);
  return spec;
}

TraySpec main_tray_spec() {
  TraySpec spec;
  spec.tooltip = "Tallowen";
  spec.menu = {TrayMenuItem{"show", "Open Tallowen"}, TrayMenuItem{"quit", "Quit Tallowen"}};
  return spec;
}

void show_main_window(App& app) {
  Shell& shell = app.shell();
  if (!shell.main_window_exists()) {
    if (auto created = shell.create_main_window(main_window_spec()); !created) {
      tallowen::platform::log_warn("app_lib", "create main window failed: {}", created.error());
      return;
    }
  }
  (void)shell.show_window();
  (void)shell.unminimize_window();
  (void)shell.focus_window();
}

Status build_tray(App& app) { return app.shell().create_tray(main_tray_spec()); }

bool on_close_requested(App& app) {
  if (!TRAY_READY.load()) return false;
  (void)app.shell().hide_window();
  return true;
}

void on_tray_click(App& app, TrayClick click) {
  if (click == TrayClick::left_up) show_main_window(app);
}

void on_tray_menu(App& app, const std::string& item_id) {
  if (item_id == "show") {
    show_main_window(app);
  } else if (item_id == "quit") {
    APP_EXITING.store(true);
    app.shell().request_exit(0);
  }
}

void on_second_instance(App& app, const std::vector<std::string>&, const std::filesystem::path&) {
  show_main_window(app);
}

}  // namespace app_lib::app
