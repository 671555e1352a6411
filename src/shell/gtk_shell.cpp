#include "shell/gtk_shell.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/app_dirs.hpp"
#include "platform/log.hpp"
#include "platform/process_table.hpp"
#include "shell/app_icon.hpp"
#include "shell/automation.hpp"
#include "shell/autostart.hpp"
#include "shell/bridge.hpp"
#include "shell/file_chooser.hpp"
#include "shell/file_manager.hpp"
#include "shell/notifications.hpp"
#include "shell/shortcuts.hpp"
#include "shell/web_context.hpp"

namespace tallowen::shell {

namespace {

constexpr std::string_view kTarget = "tallowen::shell";
constexpr const char* kDisplayName = "Tallowen";

// This process's command-line arguments without the program name.
std::vector<std::string> own_arguments() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < raw.size()) {
    const std::size_t end = raw.find('\0', start);
    arguments.push_back(raw.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (!arguments.empty()) arguments.erase(arguments.begin());
  return arguments;
}

tallowen::Status no_window() { return tallowen::fail("the main window does not exist"); }

}  // namespace

GtkShell::GtkShell(ShellOptions options) : options_(options), alive_(std::make_shared<GtkShell*>(this)) {}

GtkShell::~GtkShell() {
  alive_.reset();
  tray_.reset();
  window_.reset();
  if (web_context_ != nullptr) g_object_unref(web_context_);
  instance_.reset();
}

tallowen::Result<bool> GtkShell::claim_instance() {
  auto folder = instance_folder(context_.identifier);
  if (!folder) return tallowen::fail(fmt::format("single instance: {}", folder.error()));
  std::error_code ignored;
  Handover mine{own_arguments(), std::filesystem::current_path(ignored)};
  auto claimed = SingleInstance::claim(*folder, mine);
  if (!claimed) return tallowen::fail(fmt::format("single instance: {}", claimed.error()));
  instance_ = std::move(*claimed);
  return instance_ != nullptr;
}

tallowen::Result<runtime::BuildOutcome> GtkShell::build(const runtime::Assembly& assembly) {
  hooks_ = assembly.hooks;
  context_ = assembly.context;
  autostart_arguments_ = assembly.autostart_arguments;
  const auto& plugins = assembly.plugins;

  // A second start ends here, before it needs a display.
  if (std::ranges::find(plugins, runtime::Plugin::single_instance) != plugins.end()) {
    auto primary = claim_instance();
    if (!primary) return tallowen::fail(std::move(primary.error()));
    if (!*primary) return runtime::BuildOutcome::handed_to_primary;
  }

  if (!gtk_init_check(nullptr, nullptr)) return tallowen::fail("cannot open the display (is DISPLAY set?)");
  gtk_ready_ = true;
  g_set_prgname(context_.product_name.c_str());
  g_set_application_name(kDisplayName);
  if (auto icon = use_app_icon_for_windows(); !icon)
    tallowen::platform::log_warn(kTarget, "window icon not set: {}", icon.error());
  auto token = new_launch_token();
  if (!token) return tallowen::fail(std::move(token.error()));
  token_ = std::move(*token);

  const std::weak_ptr<GtkShell*> alive = alive_;
  for (runtime::Plugin plugin : plugins) {
    switch (plugin) {
      case runtime::Plugin::updater:
      case runtime::Plugin::autostart:
        // Both act only when the application asks (update commands, enable_autostart).
        break;
      case runtime::Plugin::notifications:
        notifications_wanted_ = true;
        break;
      case runtime::Plugin::global_shortcuts:
        shortcuts_wanted_ = true;
        break;
      case runtime::Plugin::single_instance:
        if (instance_) {
          instance_->serve([main_thread = main_thread_, alive](Handover handover) {
            main_thread.post([alive, handover = std::move(handover)] {
              const auto shell = alive.lock();
              if (shell && (*shell)->hooks_.on_second_instance)
                (*shell)->hooks_.on_second_instance(handover.arguments, handover.cwd);
            });
          });
        }
        break;
    }
  }
  return runtime::BuildOutcome::primary;
}

int GtkShell::run_event_loop() {
  if (!exit_requested_.load()) {
    loop_ = g_main_loop_new(nullptr, FALSE);
    if (!exit_requested_.load()) g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    loop_ = nullptr;
  }
  // The process ends next without its destructors: the instance's socket goes now.
  instance_.reset();
  return exit_code_.load();
}

void GtkShell::request_exit(int code) {
  exit_code_.store(code);
  exit_requested_.store(true);
  main_thread_.post([alive = std::weak_ptr<GtkShell*>(alive_)] {
    const auto shell = alive.lock();
    if (shell && (*shell)->loop_ != nullptr) g_main_loop_quit((*shell)->loop_);
  });
}

void GtkShell::run_on_main_thread(std::function<void()> work) { main_thread_.run_or_post(std::move(work)); }

void GtkShell::run_when_idle(std::function<void()> work) {
  using Idle = std::pair<std::weak_ptr<GtkShell*>, std::function<void()>>;
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        auto& [alive, queued] = *static_cast<Idle*>(data);
        if (alive.lock()) queued();
        return G_SOURCE_REMOVE;
      },
      new Idle(alive_, std::move(work)), [](gpointer data) { delete static_cast<Idle*>(data); });
}

void GtkShell::emit(std::string_view name, const nlohmann::json& payload) {
  main_thread_.run_or_post([alive = std::weak_ptr<GtkShell*>(alive_), script = event_script(name, payload)] {
    const auto shell = alive.lock();
    if (shell && (*shell)->window_) (*shell)->window_->deliver(script);
  });
}

bool GtkShell::main_window_exists() { return window_ != nullptr; }

tallowen::Status GtkShell::create_main_window(const runtime::MainWindowSpec& spec) {
  if (!gtk_ready_) return tallowen::fail("the desktop shell is not built");
  if (window_) return tallowen::fail("the main window exists already");
  if (web_context_ == nullptr) {
    std::optional<std::filesystem::path> data_folder;
    if (auto folder = tallowen::platform::app_data_dir()) {
      data_folder = *folder / "webview";
    } else {
      tallowen::platform::log_warn(kTarget, "web view data kept in memory only: {}", folder.error());
    }
    web_context_ = new_app_web_context(context_.assets, data_folder);
    if (options_.automation) {
      tallowen::platform::log_warn(kTarget, "automation allowed: a WebDriver client may drive the window");
      allow_automation(web_context_, context_.product_name, context_.version, [this] { return web_view(); });
    }
  }
  AppWindowHooks hooks;
  hooks.close_requested = [this] { return hooks_.on_close_requested && hooks_.on_close_requested(); };
  hooks.destroyed = [this] { window_destroyed(); };
  hooks.invoke = [this](runtime::Invocation invocation) { return hooks_.invoke && hooks_.invoke(std::move(invocation)); };
  auto created = AppWindow::create(web_context_, spec, token_, context_.version, main_thread_, std::move(hooks),
                                   options_.automation);
  if (!created) return tallowen::fail(std::move(created.error()));
  window_ = std::move(*created);
  return {};
}

void GtkShell::window_destroyed() {
  // Closed for real (no tray to hide in): with no window left the application ends.
  main_thread_.post([alive = std::weak_ptr<GtkShell*>(alive_)] {
    const auto shell = alive.lock();
    if (!shell) return;
    (*shell)->window_.reset();
    (*shell)->request_exit(0);
  });
}

tallowen::Status GtkShell::show_window() {
  if (!window_) return no_window();
  gtk_widget_show(GTK_WIDGET(window_->window()));
  return {};
}

tallowen::Status GtkShell::unminimize_window() {
  if (!window_) return no_window();
  gtk_window_deiconify(window_->window());
  return {};
}

tallowen::Status GtkShell::focus_window() {
  if (!window_) return no_window();
  gtk_window_present(window_->window());
  return {};
}

tallowen::Status GtkShell::hide_window() {
  if (!window_) return no_window();
  gtk_widget_hide(GTK_WIDGET(window_->window()));
  return {};
}

tallowen::Result<bool> GtkShell::window_visible() {
  if (!window_) return tallowen::fail(no_window().error());
  return gtk_widget_get_visible(GTK_WIDGET(window_->window())) != FALSE;
}

tallowen::Status GtkShell::set_window_title(std::string_view title) {
  if (!window_) return no_window();
  gtk_window_set_title(window_->window(), std::string(title).c_str());
  return {};
}

tallowen::Status GtkShell::create_tray(const runtime::TraySpec& spec,
                                       std::function<void(tallowen::Status)> answered) {
  if (!gtk_ready_) return tallowen::fail("the desktop shell is not built");
  if (tray_) return tallowen::fail("the tray icon exists already");
  auto folder = instance_folder(context_.identifier);
  if (!folder) return tallowen::fail(fmt::format("tray icon folder: {}", folder.error()));
  const std::weak_ptr<GtkShell*> alive = alive_;
  // Each answer is handed on from the main loop's next turn, outside the tray's own signal.
  auto on_answer = [alive, main_thread = main_thread_, answered = std::move(answered)](tallowen::Status answer) {
    main_thread.post([alive, answered, answer = std::move(answer)] {
      if (alive.lock()) answered(answer);
    });
  };
  auto created = Tray::create(
      spec, context_.product_name, *folder,
      [alive](std::string item_id) {
        const auto shell = alive.lock();
        if (shell && (*shell)->hooks_.on_tray_menu) (*shell)->hooks_.on_tray_menu(item_id);
      },
      std::move(on_answer));
  if (!created) return tallowen::fail(std::move(created.error()));
  tray_ = std::move(*created);
  return {};
}

bool GtkShell::tray_exists() { return tray_ != nullptr; }

tallowen::Status GtkShell::set_tray_menu(const std::vector<runtime::TrayMenuItem>& menu) {
  if (!tray_) return tallowen::fail("the tray icon does not exist");
  tray_->set_menu_texts(menu);
  return {};
}

tallowen::Status GtkShell::set_tray_icon(const std::optional<runtime::TrayImage>& image) {
  if (!tray_) return tallowen::fail("the tray icon does not exist");
  return tray_->set_image(image);
}

tallowen::Status GtkShell::show_notification(std::string_view title, std::string_view body) {
  if (notifications_wanted_) {
    if (auto ready = init_notifications(context_.product_name); !ready)
      return tallowen::fail(fmt::format("notifications: {}", ready.error()));
  }
  return show_desktop_notification(title, body);
}

tallowen::Status GtkShell::show_error_dialog(std::string_view title, std::string_view text) {
  if (!gtk_ready_) return tallowen::fail("the desktop shell is not built");
  GtkWidget* dialog = gtk_message_dialog_new(main_window(), GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE,
                                             "%s", std::string(title).c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", std::string(text).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), kDisplayName);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return {};
}

tallowen::Status GtkShell::shortcuts_available() {
  if (!shortcuts_wanted_ || !gtk_ready_) return tallowen::fail("global shortcuts are not initialised");
  return grabs_available();
}

tallowen::Status GtkShell::ready_shortcuts() {
  if (auto available = shortcuts_available(); !available) return available;
  if (!shortcuts_ready_) {
    init_shortcuts([alive = std::weak_ptr<GtkShell*>(alive_)](std::string accelerator) {
      const auto shell = alive.lock();
      if (shell && (*shell)->hooks_.on_global_shortcut)
        (*shell)->hooks_.on_global_shortcut(std::move(accelerator), runtime::ShortcutState::pressed);
    });
    shortcuts_ready_ = true;
  }
  return {};
}

tallowen::Result<std::string> GtkShell::parse_shortcut(std::string_view combination) {
  return parse_shortcut_combination(combination);
}

tallowen::Status GtkShell::register_shortcut(std::string_view shortcut) {
  if (auto ready = ready_shortcuts(); !ready) return ready;
  return bind_shortcut(shortcut);
}

tallowen::Status GtkShell::unregister_shortcut(std::string_view shortcut) {
  if (auto ready = ready_shortcuts(); !ready) return ready;
  return unbind_shortcut(shortcut);
}

tallowen::Status GtkShell::enable_autostart() {
  auto entry = autostart_entry_path(context_.product_name);
  if (!entry) return tallowen::fail(std::move(entry.error()));
  auto program = tallowen::platform::current_executable_path();
  if (!program) return tallowen::fail(fmt::format("locate the running program: {}", program.error()));
  auto text = autostart_entry_text(kDisplayName, *program, autostart_arguments_);
  if (!text) return tallowen::fail(std::move(text.error()));
  return write_autostart_entry(*entry, *text);
}

tallowen::Status GtkShell::open_url(std::string_view url) { return launch_default_for(std::string(url)); }

tallowen::Status GtkShell::reveal_in_folder(const std::filesystem::path& path) {
  return show_file_in_file_manager(path);
}

tallowen::Result<std::optional<std::filesystem::path>> GtkShell::choose_file(const runtime::FileDialogSpec& spec) {
  if (!gtk_ready_) return tallowen::fail("the desktop shell is not built");
  return run_file_chooser(main_window(), spec);
}

}  // namespace tallowen::shell
