#include "runtime/recording_shell.hpp"

#include <utility>

namespace tallowen::runtime {

RecordingShell::RecordingShell() : main_thread_(std::this_thread::get_id()) {}

void RecordingShell::fail(const std::string& operation, const std::string& error) {
  std::lock_guard lock(mutex_);
  failures_[operation] = error;
}

void RecordingShell::on_emit(std::function<void(std::string_view)> hook) {
  std::lock_guard lock(mutex_);
  emit_hook_ = std::move(hook);
}

std::vector<std::string> RecordingShell::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<ShownNotification> RecordingShell::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

std::vector<ShownNotification> RecordingShell::error_dialogs() const {
  std::lock_guard lock(mutex_);
  return error_dialogs_;
}

std::optional<Assembly> RecordingShell::assembly() const {
  std::lock_guard lock(mutex_);
  return assembly_;
}

std::optional<MainWindowSpec> RecordingShell::window_spec() const {
  std::lock_guard lock(mutex_);
  return window_spec_;
}

std::optional<TraySpec> RecordingShell::tray_spec() const {
  std::lock_guard lock(mutex_);
  return tray_spec_;
}

std::set<std::string> RecordingShell::registered_shortcuts() const {
  std::lock_guard lock(mutex_);
  return shortcuts_;
}

std::optional<int> RecordingShell::requested_exit() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

std::size_t RecordingShell::run_pending_main_work() {
  std::size_t done = 0;
  while (true) {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      if (main_work_.empty()) return done;
      work = std::move(main_work_.front());
      main_work_.pop_front();
    }
    work();
    ++done;
  }
}

void RecordingShell::wait_for_main_work() {
  std::unique_lock lock(mutex_);
  main_work_ready_.wait(lock, [this] { return !main_work_.empty() || exit_code_.has_value(); });
}

Status RecordingShell::record(const std::string& operation) {
  std::lock_guard lock(mutex_);
  calls_.push_back(operation);
  if (const auto found = failures_.find(operation); found != failures_.end()) return tallowen::fail(found->second);
  return {};
}

void RecordingShell::emit(std::string_view name, const nlohmann::json& payload) {
  events_.emit(name, payload);
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(mutex_);
    hook = emit_hook_;
  }
  if (hook) hook(name);
}

Result<BuildOutcome> RecordingShell::build(const Assembly& assembly) {
  if (auto status = record("build"); !status) return tallowen::fail(status.error());
  std::lock_guard lock(mutex_);
  assembly_ = assembly;
  return second_instance_ ? BuildOutcome::handed_to_primary : BuildOutcome::primary;
}

int RecordingShell::run_event_loop() {
  (void)record("run_event_loop");
  while (true) {
    run_pending_main_work();
    std::unique_lock lock(mutex_);
    if (exit_code_) return *exit_code_;
    main_work_ready_.wait(lock, [this] { return !main_work_.empty() || exit_code_.has_value(); });
  }
}

void RecordingShell::request_exit(int code) {
  (void)record("request_exit");
  std::lock_guard lock(mutex_);
  if (!exit_code_) exit_code_ = code;
  main_work_ready_.notify_all();
}

void RecordingShell::run_on_main_thread(std::function<void()> work) {
  if (std::this_thread::get_id() == main_thread_) {
    work();
    return;
  }
  std::lock_guard lock(mutex_);
  main_work_.push_back(std::move(work));
  main_work_ready_.notify_all();
}

void RecordingShell::run_when_idle(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  main_work_.push_back(std::move(work));
  main_work_ready_.notify_all();
}

bool RecordingShell::main_window_exists() {
  std::lock_guard lock(mutex_);
  return window_spec_.has_value();
}

Status RecordingShell::create_main_window(const MainWindowSpec& spec) {
  if (auto status = record("create_main_window"); !status) return status;
  std::lock_guard lock(mutex_);
  window_spec_ = spec;
  window_visible_ = spec.visible;
  return {};
}

Status RecordingShell::show_window() {
  if (auto status = record("show_window"); !status) return status;
  std::lock_guard lock(mutex_);
  window_visible_ = true;
  return {};
}

Status RecordingShell::unminimize_window() { return record("unminimize_window"); }

Status RecordingShell::focus_window() { return record("focus_window"); }

Status RecordingShell::hide_window() {
  if (auto status = record("hide_window"); !status) return status;
  std::lock_guard lock(mutex_);
  window_visible_ = false;
  return {};
}

Result<bool> RecordingShell::window_visible() {
  if (auto status = record("window_visible"); !status) return tallowen::fail(status.error());
  std::lock_guard lock(mutex_);
  return window_visible_;
}

Status RecordingShell::set_window_title(std::string_view title) {
  return record("set_window_title " + std::string(title));
}

Status RecordingShell::create_tray(const TraySpec& spec, std::function<void(Status)> answered) {
  if (auto status = record("create_tray"); !status) return status;
  std::lock_guard lock(mutex_);
  tray_spec_ = spec;
  tray_answered_ = std::move(answered);
  if (!tray_answer_held_) {
    main_work_.push_back([answered = tray_answered_] { answered({}); });
    main_work_ready_.notify_all();
  }
  return {};
}

void RecordingShell::hold_tray_answer() {
  std::lock_guard lock(mutex_);
  tray_answer_held_ = true;
}

void RecordingShell::answer_tray(Status answer) {
  std::function<void(Status)> answered;
  {
    std::lock_guard lock(mutex_);
    tray_answer_held_ = false;
    answered = tray_answered_;
  }
  if (answered) answered(std::move(answer));
}

bool RecordingShell::tray_exists() {
  std::lock_guard lock(mutex_);
  return tray_spec_.has_value();
}

Status RecordingShell::set_tray_menu(const std::vector<TrayMenuItem>& menu) {
  std::string texts;
  for (const TrayMenuItem& item : menu) texts += (texts.empty() ? "" : ", ") + item.text;
  if (auto status = record("set_tray_menu " + texts); !status) return status;
  std::lock_guard lock(mutex_);
  if (!tray_spec_) return tallowen::fail("the tray icon does not exist");
  for (TrayMenuItem& item : tray_spec_->menu) {
    for (const TrayMenuItem& given : menu) {
      if (given.id == item.id) item.text = given.text;
    }
  }
  return {};
}

Status RecordingShell::set_tray_icon(const std::optional<TrayImage>& image) {
  return record(image ? "set_tray_icon badge" : "set_tray_icon default");
}

Status RecordingShell::show_notification(std::string_view title, std::string_view body) {
  if (auto status = record("show_notification"); !status) return status;
  std::unique_lock lock(mutex_);
  ++waiting_shows_;
  notifications_released_.wait(lock, [this] { return !notifications_held_; });
  --waiting_shows_;
  notifications_.push_back(ShownNotification{std::string(title), std::string(body)});
  return {};
}

Status RecordingShell::show_error_dialog(std::string_view title, std::string_view text) {
  if (auto status = record("show_error_dialog"); !status) return status;
  std::lock_guard lock(mutex_);
  error_dialogs_.push_back(ShownNotification{std::string(title), std::string(text)});
  return {};
}

void RecordingShell::hold_notifications() {
  std::lock_guard lock(mutex_);
  notifications_held_ = true;
}

void RecordingShell::release_notifications() {
  {
    std::lock_guard lock(mutex_);
    notifications_held_ = false;
  }
  notifications_released_.notify_all();
}

std::size_t RecordingShell::waiting_shows() const {
  std::lock_guard lock(mutex_);
  return waiting_shows_;
}

Status RecordingShell::shortcuts_available() {
  std::lock_guard lock(mutex_);
  if (const auto found = failures_.find("shortcuts_available"); found != failures_.end())
    return tallowen::fail(found->second);
  return {};
}

Result<std::string> RecordingShell::parse_shortcut(std::string_view combination) {
  if (auto status = record("parse_shortcut " + std::string(combination)); !status)
    return tallowen::fail(status.error());
  return std::string(combination);
}

Status RecordingShell::register_shortcut(std::string_view shortcut) {
  if (auto status = record("register_shortcut " + std::string(shortcut)); !status) return status;
  std::lock_guard lock(mutex_);
  shortcuts_.insert(std::string(shortcut));
  return {};
}

Status RecordingShell::unregister_shortcut(std::string_view shortcut) {
  if (auto status = record("unregister_shortcut " + std::string(shortcut)); !status) return status;
  std::lock_guard lock(mutex_);
  shortcuts_.erase(std::string(shortcut));
  return {};
}

Status RecordingShell::enable_autostart() { return record("enable_autostart"); }

Status RecordingShell::open_url(std::string_view url) { return record("open_url " + std::string(url)); }

Status RecordingShell::reveal_in_folder(const std::filesystem::path& path) {
  return record("reveal_in_folder " + path.string());
}

void RecordingShell::answer_file_dialogs(std::vector<Result<std::optional<std::filesystem::path>>> answers) {
  std::lock_guard lock(mutex_);
  file_answers_.assign(std::make_move_iterator(answers.begin()), std::make_move_iterator(answers.end()));
}

std::vector<FileDialogSpec> RecordingShell::file_dialogs() const {
  std::lock_guard lock(mutex_);
  return file_dialogs_;
}

Result<std::optional<std::filesystem::path>> RecordingShell::choose_file(const FileDialogSpec& spec) {
  if (auto status = record("choose_file"); !status) return tallowen::fail(status.error());
  std::lock_guard lock(mutex_);
  file_dialogs_.push_back(spec);
  if (file_answers_.empty()) return std::optional<std::filesystem::path>();
  Result<std::optional<std::filesystem::path>> answer = std::move(file_answers_.front());
  file_answers_.pop_front();
  return answer;
}

}  // namespace tallowen::runtime
