// The desktop shell as the application core sees it: the window-and-tray framework with its plugins
// (notifications, login autostart, global shortcuts, single instance), the main thread's event loop, the one
// main window, the tray icon, events to the web front end, and opening links and folders. The GTK shell
// implements it; RecordingShell (recording_shell.hpp) stands in for it in tests.
//
// Threads: the shell calls every hook on the main thread. The window, tray, shortcut and autostart operations
// are called on the main thread only; emit, show_notification, run_on_main_thread and request_exit may be
// called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/events.hpp"
#include "runtime/assets.hpp"
#include "platform/result.hpp"

namespace tallowen::runtime {

using tallowen::Result;
using tallowen::Status;

// ---- commands from the web front end ---------------------------------------------------------------------

// A command's answer: its value as JSON text, or its error text (sent to the page as a JSON string).
using CommandReply = Result<std::string>;

// One call of a command: the name, the payload (normally a JSON object of arguments by key; the bridge may
// also deliver raw bytes) and the resolver that settles the page's promise. The resolver is called exactly
// once, from any thread.
struct Invocation {
  std::string command;
  std::variant<nlohmann::json, std::string> payload = nlohmann::json::object();
  std::function<void(CommandReply)> resolve;
};

// ---- assembly ---------------------------------------------------------------------------------------------

enum class Plugin { updater, notifications, autostart, global_shortcuts, single_instance };

enum class TrayClick { left_up, other };
enum class ShortcutState { pressed, released };

// What the shell calls back. Every hook is optional; an empty one means "nothing to do".
struct ShellHooks {
  // The command router. False: the name is unknown and the shell rejects the call (command_not_found text).
  std::function<bool(Invocation)> invoke;
  // A close request of the main window: true when the close is cancelled (the window was hidden instead).
  std::function<bool()> on_close_requested;
  // A second start of the program handed over its arguments and working directory.
  std::function<void(std::vector<std::string>, std::filesystem::path)> on_second_instance;
  std::function<void(std::string shortcut, ShortcutState)> on_global_shortcut;
  std::function<void(TrayClick)> on_tray_click;
  std::function<void(std::string item_id)> on_tray_menu;
};

// The compiled-in application context handed to the shell: identity and the embedded web front end.
struct AppContext {
  std::string product_name;
  std::string identifier;
  std::string version;
  std::span<const runtime::EmbeddedAsset> assets;
};

struct Assembly {
  std::vector<Plugin> plugins;                   // initialised in this order
  std::vector<std::string> autostart_arguments;  // the login entry's launcher arguments
  ShellHooks hooks;
  AppContext context;
};

enum class BuildOutcome {
  primary,            // this process is the running instance
  handed_to_primary,  // another instance runs and received this start's arguments; this process ends (0)
};

// ---- window and tray --------------------------------------------------------------------------------------

struct MainWindowSpec {
  std::string label = "main";
  std::string page = "index.html";
  std::string title;
  uint32_t width = 1440;
  uint32_t height = 900;
  uint32_t min_width = 1080;
  uint32_t min_height = 700;
  bool resizable = true;
  bool decorations = false;
  bool visible = false;
};

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool operator==(const TrayMenuItem&) const = default;
};

struct TraySpec {
  std::string id = "main";
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = false;
};

// A 32 x 32 RGBA image, rows from the top.
using TrayImage = std::array<uint8_t, 32 * 32 * 4>;

// A modal open-file dialog: its title and its one filter.
struct FileDialogSpec {
  std::string title;
  std::string filter_name;
  bool programs_only = false;  // the filter shows folders and the files this user can run
};

// ---- the shell --------------------------------------------------------------------------------------------

class Shell : public EventSink {
 public:
  // Initialises the plugins in the assembly's order and installs the hooks. Fails with the first plugin's error.
  virtual Result<BuildOutcome> build(const Assembly& assembly) = 0;
  // Runs the event loop on the calling (main) thread until an exit is requested; returns that exit code.
  virtual int run_event_loop() = 0;
  // Asks the event loop to end with the code.
  virtual void request_exit(int code) = 0;
  // Runs the work on the main thread: at once when called there, otherwise queued to the event loop.
  virtual void run_on_main_thread(std::function<void()> work) = 0;
  // Queues the work to the event loop, to run once nothing more urgent waits (input, drawing, the page's calls).
  // Main thread only.
  virtual void run_when_idle(std::function<void()> work) = 0;

  // The main window (label "main").
  virtual bool main_window_exists() = 0;
  virtual Status create_main_window(const MainWindowSpec& spec) = 0;
  virtual Status show_window() = 0;
  virtual Status unminimize_window() = 0;
  virtual Status focus_window() = 0;
  virtual Status hide_window() = 0;
  virtual Result<bool> window_visible() = 0;
  virtual Status set_window_title(std::string_view title) = 0;

  // The tray icon (id "main"); clicks and menu items arrive through the hooks. Creation returns at once and the
  // icon stays for the run, shown whenever a tray host is there. The host's answers follow on the main thread
  // through `answered`: success when a host took the icon, a failure when none is there (none answered within
  // 5 s, or the host went away); again at each change, as hosts come and go.
  virtual Status create_tray(const TraySpec& spec, std::function<void(Status)> answered) = 0;
  virtual bool tray_exists() = 0;
  // Gives the tray menu's items (matched by id) the texts of `menu`.
  virtual Status set_tray_menu(const std::vector<TrayMenuItem>& menu) = 0;
  // Replaces the tray image; none restores the application's default icon.
  virtual Status set_tray_icon(const std::optional<TrayImage>& image) = 0;

  // A desktop notification with a title and a body, both plain text (the shell escapes them for any markup
  // its platform reads).
  virtual Status show_notification(std::string_view title, std::string_view body) = 0;
  // A small modal error message (a title, a plain text and a close button) that returns once the user closed it:
  // for what must be seen where no notification can be shown. Main thread only.
  virtual Status show_error_dialog(std::string_view title, std::string_view text) = 0;

  // Global shortcuts: whether keys typed into any program can reach a registered combination in this session
  // (fails with why not: no X11 display, a Wayland session); parse a combination ("Ctrl+Shift+L") into the
  // shell's canonical form, then register it.
  virtual Status shortcuts_available() = 0;
  virtual Result<std::string> parse_shortcut(std::string_view combination) = 0;
  virtual Status register_shortcut(std::string_view shortcut) = 0;
  virtual Status unregister_shortcut(std::string_view shortcut) = 0;

  // The per-user login entry that starts the program with the assembly's autostart arguments.
  virtual Status enable_autostart() = 0;

  // Opens a link in the user's browser; shows a file in the file manager.
  virtual Status open_url(std::string_view url) = 0;
  virtual Status reveal_in_folder(const std::filesystem::path& path) = 0;

  // Shows the open-file dialog over the main window until the user chooses a file (its path) or cancels
  // (none). Main thread only.
  virtual Result<std::optional<std::filesystem::path>> choose_file(const FileDialogSpec& spec) = 0;
};

}  // namespace tallowen::runtime
