#include "app/main_window.hpp"

#include "platform/log.hpp"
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
  if (auto created = app.shell().create_tray(main_tray_spec(), answered); !created) answered(created);
}

void tray_answered(runtime::App& app, const Status& answer) {
  const bool close_waited = CLOSE_WAITS_FOR_TRAY.exchange(false);
  if (answer) runtime::TRAY_READY.store(true);
  TRAY_COMING.store(false);
  if (answer) return;
  tallowen::platform::log_warn("tallowen::app", "tray init failed; window will close normally: {}", answer.error());
  // Without a tray the close that was held back ends the application, as it would have at once.
  if (close_waited) app.shell().request_exit(0);
}

bool on_close_requested(runtime::App& app) {
  if (!runtime::TRAY_READY.load() && !TRAY_COMING.load()) return false;
  if (!runtime::TRAY_READY.load()) CLOSE_WAITS_FOR_TRAY.store(true);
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
