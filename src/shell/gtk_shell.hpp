// The desktop shell on GTK 3 and WebKitGTK: the main loop on the main thread, the frameless main window with
// the embedded front end (app_window.hpp), the tray item (tray.hpp), desktop notifications, global shortcuts,
// login autostart, one instance per user (single_instance.hpp) and opening links and folders.
//
// build() claims the single instance before anything else, so that a second start hands over its arguments
// and ends without needing a display. Notifications and global shortcuts are set up at their first use, so
// that nothing of theirs stands before the main window's page.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/shell.hpp"
#include "shell/app_window.hpp"
#include "shell/main_thread.hpp"
#include "shell/single_instance.hpp"
#include "shell/tray.hpp"

typedef struct _GMainLoop GMainLoop;

namespace tallowen::shell {

struct ShellOptions {
  // Let a WebDriver client drive the main window (WebKitWebDriver starts the program with this switch).
  bool automation = false;
};

class GtkShell final : public runtime::Shell {
 public:
  // The constructing thread is the main thread. Nothing of GTK is touched before build().
  explicit GtkShell(ShellOptions options = {});
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // The main window and its web view while the window exists, else null.
  GtkWindow* main_window() const { return window_ ? window_->window() : nullptr; }
  WebKitWebView* web_view() const { return window_ ? window_->web_view() : nullptr; }

  void emit(std::string_view name, const nlohmann::json& payload) override;
  tallowen::Result<runtime::BuildOutcome> build(const runtime::Assembly& assembly) override;
  int run_event_loop() override;
  void request_exit(int code) override;
  void run_on_main_thread(std::function<void()> work) override;
  void run_when_idle(std::function<void()> work) override;
  bool main_window_exists() override;
  tallowen::Status create_main_window(const runtime::MainWindowSpec& spec) override;
  tallowen::Status show_window() override;
  tallowen::Status unminimize_window() override;
  tallowen::Status focus_window() override;
  tallowen::Status hide_window() override;
  tallowen::Result<bool> window_visible() override;
  tallowen::Status set_window_title(std::string_view title) override;
  tallowen::Status create_tray(const runtime::TraySpec& spec, std::function<void(tallowen::Status)> answered) override;
  bool tray_exists() override;
  tallowen::Status set_tray_menu(const std::vector<runtime::TrayMenuItem>& menu) override;
  tallowen::Status set_tray_icon(const std::optional<runtime::TrayImage>& image) override;
  tallowen::Status show_notification(std::string_view title, std::string_view body) override;
  tallowen::Status show_error_dialog(std::string_view title, std::string_view text) override;
  tallowen::Status shortcuts_available() override;
  tallowen::Result<std::string> parse_shortcut(std::string_view combination) override;
  tallowen::Status register_shortcut(std::string_view shortcut) override;
  tallowen::Status unregister_shortcut(std::string_view shortcut) override;
  tallowen::Status enable_autostart() override;
  tallowen::Status open_url(std::string_view url) override;
  tallowen::Status reveal_in_folder(const std::filesystem::path& path) override;
  tallowen::Result<std::optional<std::filesystem::path>> choose_file(const runtime::FileDialogSpec& spec) override;

 private:
  tallowen::Result<bool> claim_instance();
  // Sets up the global shortcuts the first time they are needed (main thread).
  tallowen::Status ready_shortcuts();
  void window_destroyed();

  ShellOptions options_;
  MainThread main_thread_;
  // Work posted to the main thread checks this before touching the shell.
  std::shared_ptr<GtkShell*> alive_;
  runtime::ShellHooks hooks_;
  runtime::AppContext context_;
  std::vector<std::string> autostart_arguments_;
  bool gtk_ready_ = false;
  bool notifications_wanted_ = false;
  bool shortcuts_wanted_ = false;
  bool shortcuts_ready_ = false;
  std::string token_;
  GMainLoop* loop_ = nullptr;
  std::atomic<bool> exit_requested_{false};
  std::atomic<int> exit_code_{0};
  WebKitWebContext* web_context_ = nullptr;
  std::unique_ptr<AppWindow> window_;
  std::unique_ptr<Tray> tray_;
  std::unique_ptr<SingleInstance> instance_;
};

}  // namespace tallowen::shell
