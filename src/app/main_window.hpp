// The main window (label "main") and the tray icon (id "main"): the window is created the first time it is
// shown and afterwards only shown, restored, focused and hidden; closing it hides it while the tray exists.
// Everything here runs on the main thread. Log target: tallowen::app.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/app.hpp"
#include "runtime/notice_texts.hpp"
#include "runtime/shell.hpp"

namespace tallowen::app {

// The window titled "Tallowen" (the countdown takes the title over while a session runs).
runtime::MainWindowSpec main_window_spec();
// "Tallowen" with the menu items "show" / "Open Tallowen" and "quit" / "Quit Tallowen", in `language`. "Open
// Tallowen" stays first: on AppIndicator hosts, where a left click opens the menu, a middle click on the icon
// chooses it.
runtime::TraySpec main_tray_spec(platform::Language language);

// Creates the window when there is none (a failure is logged as "create main window failed: {}"), then
// shows, restores and focuses it, each step regardless of the others' failures. A close held back for the tray
// (CLOSE_WAITS_FOR_TRAY) is taken back.
void show_main_window(runtime::App& app);
// Builds the tray icon, its menu in the stored interface language; `answered` receives the tray host's answers
// on the main thread, the first and each change after (once, at once, when the icon cannot even be built).
void build_tray(runtime::App& app, std::function<void(Status)> answered);
// The command `set_interface_language` {`language`}: stores the choice and gives the tray menu its texts in
// that language at once.
runtime::CommandReply set_interface_language(runtime::App& app, const nlohmann::json& args);

// Set by start-up until the tray host's first answer: the tray is still coming. A close request meanwhile hides
// the window, as it will once the tray is there, and sets CLOSE_WAITS_FOR_TRAY; tray_answered completes that
// close when no tray comes.
inline std::atomic<bool> TRAY_COMING{false};
inline std::atomic<bool> CLOSE_WAITS_FOR_TRAY{false};

// What closing the window does while no tray host shows the tray: the first such close of a run asks the page
// (the event kCloseWithoutTrayEvent) whether to keep running in the background or to quit, and is cancelled;
// a close while that question is open goes ahead; after "keep running" a close hides the window. Main thread.
enum class CloseWithoutTray { ask, asking, keep_running };
inline std::atomic<CloseWithoutTray> CLOSE_WITHOUT_TRAY{CloseWithoutTray::ask};
inline constexpr std::string_view kCloseWithoutTrayEvent = "close-without-tray";

// The tray host's answers to start-up's tray, the first and each change after: runtime::TRAY_READY follows
// whether a host shows the tray. A first answer without a host logs "tray init failed; window will close
// normally: {}" and, when the window was closed while the tray was coming, shows it again and handles that close
// as one without a tray (CLOSE_WITHOUT_TRAY); a host that comes or goes later is logged.
void tray_answered(runtime::App& app, const Status& answer);

// Hooks: a close request hides the window while a host shows the tray or the tray is coming (true: the close is
// cancelled), else
// as CLOSE_WITHOUT_TRAY says; a left click (on release, where the shell reports clicks) and the "show" item show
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
