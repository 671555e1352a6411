// A shell for tests: every call is recorded by name in order, any operation can be made to fail, the window
// and tray keep a little state, and work posted to the main thread from another thread waits in a queue that
// the test drains (run_pending_main_work) or the event loop runs.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/events.hpp"
#include "runtime/shell.hpp"

namespace tallowen::runtime {

struct ShownNotification {
  std::string title;
  std::string body;
  bool operator==(const ShownNotification&) const = default;
};

class RecordingShell final : public Shell {
 public:
  // The constructing thread is the main thread.
  RecordingShell();

  // ---- set-up by the test ----
  // Makes the named operation ("create_main_window", "show_notification", "build", ...) fail with the text.
  void fail(const std::string& operation, const std::string& error);
  // Makes build answer that another instance runs.
  void act_as_second_instance() { second_instance_ = true; }
  // Makes show_notification wait until release_notifications(), as a notification server that does not answer.
  void hold_notifications();
  void release_notifications();
  // Called inside every emit, after it was recorded (for checks of what callers hold while they emit).
  void on_emit(std::function<void(std::string_view name)> hook);
  // Keeps the tray host's first answer back until answer_tray(), as a host that has not answered yet.
  void hold_tray_answer();
  // Gives a tray host's answer (main thread): the held first one, or a later change.
  void answer_tray(Status answer);
  // The answers of the next open-file dialogs, in order; with none left the dialog is cancelled.
  void answer_file_dialogs(std::vector<Result<std::optional<std::filesystem::path>>> answers);

  // ---- what happened ----
  // The names of the calls in order (emit and run_on_main_thread are not listed; see events()).
  std::vector<std::string> calls() const;
  std::vector<EmittedEvent> events() const { return events_.events(); }
  std::vector<ShownNotification> notifications() const;
  std::vector<ShownNotification> error_dialogs() const;
  // How many show_notification calls wait because notifications are held.
  std::size_t waiting_shows() const;
  std::optional<Assembly> assembly() const;
  std::optional<MainWindowSpec> window_spec() const;
  std::optional<TraySpec> tray_spec() const;
  std::set<std::string> registered_shortcuts() const;
  std::optional<int> requested_exit() const;
  std::vector<FileDialogSpec> file_dialogs() const;
  std::thread::id main_thread() const { return main_thread_; }
  // Runs the work queued for the main thread by other threads and for idle time (work queued meanwhile
  // included); call it on the main thread. Answers how many.
  std::size_t run_pending_main_work();
  // Blocks until some work is queued for the main thread or an exit was requested.
  void wait_for_main_work();

  // ---- Shell ----
  void emit(std::string_view name, const nlohmann::json& payload) override;
  Result<BuildOutcome> build(const Assembly& assembly) override;
  int run_event_loop() override;
  void request_exit(int code) override;
  void run_on_main_thread(std::function<void()> work) override;
  void run_when_idle(std::function<void()> work) override;
  bool main_window_exists() override;
  Status create_main_window(const MainWindowSpec& spec) override;
  Status show_window() override;
  Status unminimize_window() override;
  Status focus_window() override;
  Status hide_window() override;
  Result<bool> window_visible() override;
  Status set_window_title(std::string_view title) override;
  Status create_tray(const TraySpec& spec, std::function<void(Status)> answered) override;
  bool tray_exists() override;
  Status set_tray_menu(const std::vector<TrayMenuItem>& menu) override;
  Status set_tray_icon(const std::optional<TrayImage>& image) override;
  Status show_notification(std::string_view title, std::string_view body) override;
  Status show_error_dialog(std::string_view title, std::string_view text) override;
  // Answers the failure set with fail("shortcuts_available", ...); a question, not listed in calls().
  Status shortcuts_available() override;
  Result<std::string> parse_shortcut(std::string_view combination) override;
  Status register_shortcut(std::string_view shortcut) override;
  Status unregister_shortcut(std::string_view shortcut) override;
  Status enable_autostart() override;
  Status open_url(std::string_view url) override;
  Status reveal_in_folder(const std::filesystem::path& path) override;
  Result<std::optional<std::filesystem::path>> choose_file(const FileDialogSpec& spec) override;

 private:
  // Records the call; answers the configured failure of the operation, if any.
  Status record(const std::string& operation);

  const std::thread::id main_thread_;
  RecordingEventSink events_;
  mutable std::mutex mutex_;
  std::condition_variable main_work_ready_;
  std::vector<std::string> calls_;
  std::map<std::string, std::string> failures_;
  std::function<void(std::string_view)> emit_hook_;
  std::vector<ShownNotification> notifications_;
  std::vector<ShownNotification> error_dialogs_;
  std::optional<Assembly> assembly_;
  std::optional<MainWindowSpec> window_spec_;
  std::optional<TraySpec> tray_spec_;
  bool tray_answer_held_ = false;
  std::function<void(Status)> tray_answered_;
  std::set<std::string> shortcuts_;
  std::deque<std::function<void()>> main_work_;
  std::optional<int> exit_code_;
  std::condition_variable notifications_released_;
  bool notifications_held_ = false;
  // Shows waiting in show_notification because notifications are held.
  std::size_t waiting_shows_ = 0;
  std::deque<Result<std::optional<std::filesystem::path>>> file_answers_;
  std::vector<FileDialogSpec> file_dialogs_;
  bool second_instance_ = false;
  bool window_visible_ = false;
};

}  // namespace tallowen::runtime
