// The main window (label "main") and the tray icon (id "main"): the window is created the first time it is
// shown and afterwards only shown, restored, focused and hidden; closing it hides it while the tray exists.
// Everything here runs on the main thread. Log target: tallowen::app.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "runtime/app.hpp"
#include "runtime/shell.hpp"

namespace tallowen::app {

runtime::MainWindowSpec main_window_spec();
// "Tallowen" with the menu items "show" / "Open Tallowen" and "quit" / "Quit Tallowen". "Open Tallowen" stays
// first: on AppIndicator hosts, where a left click opens the menu, a middle click on the icon chooses it.
runtime::TraySpec main_tray_spec();

// Creates the window when there is none (a failure is logged as "create main window failed: {}"), then
// shows, restores and focuses it, each step regardless of the others' failures. A close held back for the tray
// (CLOSE_WAITS_FOR_TRAY) is taken back.
void show_main_window(runtime::App& app);
// Builds the tray icon; `answered` receives the tray host's answer on the main thread (at once when the icon
// cannot even be built).
void build_tray(runtime::App& app, std::function<void(Status)> answered);

// Set by start-up until the tray host has answered: the tray is still coming. A close request meanwhile hides
// the window, as it will once the tray is there, and sets CLOSE_WAITS_FOR_TRAY; tray_answered completes that
// close when no tray comes.
inline std::atomic<bool> TRAY_COMING{false};
inline std::atomic<bool> CLOSE_WAITS_FOR_TRAY{false};
// The tray host's answer to start-up's tray: sets runtime::TRAY_READY, or logs "tray init failed; window will
// close normally: {}" and ends the application with 0 when the window was closed while the tray was coming.
void tray_answered(runtime::App& app, const Status& answer);

// Hooks: a close request hides the window while the tray is ready or coming (true: the close is cancelled); a
// left click (on release, where the shell reports clicks) and the "show" item show the window; "quit" sets
// runtime::APP_EXITING and asks to exit with 0; a second start shows the window.
bool on_close_requested(runtime::App& app);
void on_tray_click(runtime::App& app, runtime::TrayClick click);
void on_tray_menu(runtime::App& app, const std::string& item_id);
void on_second_instance(runtime::App& app, const std::vector<std::string>& arguments, const std::filesystem::path& cwd);

}  // namespace tallowen::app
