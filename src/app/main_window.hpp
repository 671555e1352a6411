// The main window (label "main") and the tray icon (id "main"): the window is created the first time it is
// shown and afterwards only shown, restored, focused and hidden; closing it hides it while the tray exists.
// Everything here runs on the main thread. Log target: tallowen::app.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/app.hpp"
#include "runtime/shell.hpp"

namespace tallowen::app {

runtime::MainWindowSpec main_window_spec();
// "Tallowen" with the menu items "show" / "Open Tallowen" and "quit" / "Quit Tallowen". "Open Tallowen" stays
// first: on AppIndicator hosts, where a left click opens the menu, a middle click on the icon chooses it.
runtime::TraySpec main_tray_spec();

// Creates the window when there is none (a failure is logged as "create main window failed: {}"), then
// shows, restores and focuses it, each step regardless of the others' failures.
void show_main_window(runtime::App& app);
// Builds the tray icon; the first failure comes back.
Status build_tray(runtime::App& app);

// What closing the window does while no tray can bring it back: the first close of a run asks the page
// (the event kCloseWithoutTrayEvent) whether to keep running in the background or to quit, and is cancelled;
// a close while that question is open goes ahead; after "keep running" a close hides the window. Main thread.
enum class CloseWithoutTray { ask, asking, keep_running };
inline std::atomic<CloseWithoutTray> CLOSE_WITHOUT_TRAY{CloseWithoutTray::ask};
inline constexpr std::string_view kCloseWithoutTrayEvent = "close-without-tray";

// Hooks: a close request hides the window while the tray is ready (true: the close is cancelled), else as
// CLOSE_WITHOUT_TRAY says; a left click (on release, where the shell reports clicks) and the "show" item show
// the window; "quit" sets runtime::APP_EXITING and asks to exit with 0; a second start shows the window.
bool on_close_requested(runtime::App& app);
// The command `window_close_answer` {choice}: "background" keeps the application running with the window
// hidden (a later start of the program shows it again), "quit" quits as the tray's "quit" does, "stay" keeps
// the window open and asks again at the next close.
runtime::CommandReply window_close_answer(runtime::App& app, const nlohmann::json& args);
void on_tray_click(runtime::App& app, runtime::TrayClick click);
void on_tray_menu(runtime::App& app, const std::string& item_id);
void on_second_instance(runtime::App& app, const std::vector<std::string>& arguments, const std::filesystem::path& cwd);

}  // namespace tallowen::app
