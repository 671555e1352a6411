#include "app/startup.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "app/commands.hpp"
#include "app/embedded_account_service.hpp"
#include "app/global_shortcuts.hpp"
#include "app/log_file.hpp"
#include "app/title_countdown.hpp"
#include "app/main_window.hpp"
#include "cloud/event_upload.hpp"
#include "friction/watcher.hpp"
#include "platform/app_dirs.hpp"
#include "platform/clock.hpp"
#include "platform/data_dir.hpp"
#include "platform/desktop_language.hpp"
#include "platform/log.hpp"
#include "platform/os_error.hpp"
#include "platform/url.hpp"
#include "rooms/attempts.hpp"
#include "rooms/runtime.hpp"
#include "runtime/window_problems.hpp"
#include "session/focus_invites.hpp"
#include "session/heartbeats.hpp"
#include "session/loops.hpp"
#include "session/schedule_runner.hpp"
#include "session/session.hpp"
#include "session/restore.hpp"
#include "store/kv.hpp"
#include "tallowen/config.hpp"
#include "updater/marker.hpp"
#include "updater/update_loop.hpp"
#include "updater/updater.hpp"

namespace tallowen::app {

namespace {

constexpr std::string_view kTarget = "tallowen::app";

int startup_failure(std::string_view text) {
  tallowen::platform::log_error(kTarget, "{}", text);
  fmt::print(stderr, "tallowen: {}\n", text);
  std::fflush(stderr);
  return kStartupFailureExitCode;
}

bool is_version(std::string_view text) {
  int parts = 0;
  std::size_t digits = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.' && digits > 0) {
      ++parts;
      digits = 0;
    } else {
      return false;
    }
  }
  return parts == 2 && digits > 0;
}

bool is_http_url(std::string_view text) {
  for (std::string_view scheme : {std::string_view("https://"), std::string_view("http://")}) {
    if (text.starts_with(scheme) && text.size() > scheme.size() && text[scheme.size()] != '/') return true;
  }
  return false;
}

// The fonts the block page names, in fonts/ beside it.
constexpr std::string_view kBlockPageFonts[] = {"figtree-latin-wght-normal.woff2", "eb-garamond-latin-wght-normal.woff2"};

// The file address of the block page among the programs' data (<prefix>/share/tallowen, or resources/ in
// a build tree); none, with a warning, sends blocked pages to the remote block page instead. A missing font only
// costs the page its typeface.
std::optional<std::string> bundled_block_page() {
  auto page = tallowen::platform::find_data_file("blocked.html");
  if (!page) {
    tallowen::platform::log_warn(kTarget, "web friction: bundled block page missing ({}); the remote page will be used",
                                 page.error());
    return std::nullopt;
  }
  for (std::string_view font : kBlockPageFonts) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(page->parent_path() / "fonts" / font, error))
      tallowen::platform::log_warn(kTarget, "web friction: block page font {} missing beside {}", font, page->string());
  }
  auto url = tallowen::platform::file_url_from_path(page->string());
  if (!url) return std::nullopt;
  return std::move(*url);
}

bool launch_setting(const store::Db& store) {
  const store::DbLock lock = store::lock_db(store);
  const nlohmann::json settings = store::load_settings(lock.connection());
  if (!settings.is_object()) return true;
  const auto launch = settings.find("launch");
  return launch == settings.end() || !launch->is_boolean() || launch->get<bool>();
}

// ---- the steps of `setup`, each a function of its own, in their order ----

// Log file; without one the log goes to standard error and the start goes on.
void configure_log() {
  auto log_folder = tallowen::platform::app_log_dir();
  Status configured = log_folder ? configure_log_file(*log_folder)
                                 : tallowen::fail(fmt::format("configure log file: {}", log_folder.error()));
  if (configured) return;
  configure_standard_error_log();
  tallowen::platform::log_error(kTarget, "{}; logging to standard error instead", configured.error());
}

// Database: the first managed state, a damaged file set aside for a fresh one (or, when it cannot be, a store in
// memory); the window hears of it from the notices. Its folder is made first (the user's alone), so that a folder
// that cannot be made is named to the user.
std::expected<void, StartupFailure> open_database(runtime::App& app) {
  auto folder = tallowen::platform::app_data_dir();
  if (!folder) return std::unexpected(StartupFailure{fmt::format("app_data_dir unavailable: {}", folder.error()), std::nullopt});
  if (Status made = tallowen::platform::make_owner_only_folders(*folder); !made)
    return std::unexpected(folder_failure(*folder, std::move(made.error())));
  runtime::set_window_problem_listener([&app] { app.shell().emit(runtime::kWindowProblemEvent, nullptr); });
  // A damaged file's notice is kept in the fresh store before that takes the file's place, so that a start cut
  // short at any step still tells the user.
  const store::RepairHooks repair{.record = runtime::keep_database_reset_problem, .reached = {}};
  auto opened = store::open_db_replacing_damaged(repair);
  if (!opened) return std::unexpected(StartupFailure{std::move(opened.error()), std::nullopt});
  app.manage(store::kDbStateName, opened->db);
  const store::Db& store = *app.state<store::Db>();
  if (opened->unusable) {
    runtime::raise_window_problem(runtime::kDatabaseUnavailable, {{"file", opened->unusable->file.string()},
                                                                  {"reason", opened->unusable->reason}});
  }
  runtime::raise_kept_database_problem(store);
  return {};
}

// Before the later steps: the updater's post-update check gives the first-show decision, and the window's page
// loads while the rest is set up. Until the tray host answers, a close of the window hides it.
void show_window_first(runtime::App& app) {
  TRAY_COMING.store(true);
  const std::optional<bool> previous_update = updater::check_previous_update(app);
  const WindowDecision decision = !previous_update ? WindowDecision::none
                                  : *previous_update ? WindowDecision::show
                                                     : WindowDecision::keep_hidden;
  first_show(app, *app.state<store::Db>(), decision);
}

// Login autostart, at every start.
void enable_login_autostart(runtime::App& app) {
  if (auto enabled = app.shell().enable_autostart(); !enabled)
    tallowen::platform::log_warn(kTarget, "autostart enable failed: {}", enabled.error());
}

// The protection store of earlier versions; nothing reads it any more.
void remove_legacy_protection(runtime::App& app) {
  {
    const store::DbLock lock = store::lock_db(*app.state<store::Db>());
    if (auto deleted = store::execute(lock.connection(), "DELETE FROM kv WHERE key = 'protection'"); !deleted)
      tallowen::platform::log_debug(kTarget, "protection kv cleanup failed (harmless): {}", deleted.error());
  }
  if (auto folder = tallowen::platform::app_data_dir()) {
    std::error_code ignored;
    std::filesystem::remove(*folder / "protection.json", ignored);
  }
}

// Sessions: restored from session.json, then managed, then the tick and the evidence loop.
void start_sessions(runtime::App& app) {
  session::SessionState sessions = session::new_session_state();
  session::restore_sessions(app, sessions);
  app.manage(session::kSessionStateName, sessions);
  session::spawn_session_loops(app, sessions);
}

// Web friction, with the bundled block page when it is found.
void start_web_friction(runtime::App& app) { friction::start_web_friction(app, bundled_block_page()); }

// The session heartbeat.
void start_session_heartbeat(runtime::App& app) {
  session::spawn_session_heartbeat(app, *app.state<session::SessionState>());
}

// An empty InviteInbox, managed.
void manage_invite_inbox(runtime::App& app) { session::manage_focus_invites(app); }

// The device heartbeat, and the focus-invite receiver beside it.
void start_device_loops(runtime::App& app) {
  session::spawn_device_loops(app);
  session::spawn_focus_invite_receiver(app);
}

// Study rooms: a fresh RoomRuntime, managed; the session engine's real peers (remote end, focus
// invitations, the room attempt reporter); then the reporter and the room watcher.
void start_study_rooms(runtime::App& app) {
  app.manage(rooms::kRoomRuntimeName, rooms::RoomRuntime{});
  app.manage(session::kSessionPeersName,
             session::SessionPeers{.remote_end = std::make_shared<session::CloudRemoteSessionEnd>(),
                                   .invites = std::make_shared<session::CloudFocusInvites>(),
                                   .rooms = std::make_shared<rooms::RoomReporter>()});
  rooms::spawn_room_tasks(app);
}

// The focus-event upload, the title and tray countdown and the schedule runner.
void start_upload_countdown_and_schedules(runtime::App& app) {
  const store::Db& store = *app.state<store::Db>();
  const session::SessionState sessions = *app.state<session::SessionState>();
  app.spawn_loop("focus_event_sync_loop",
                 [&store](std::stop_token stop) { cloud::focus_event_sync_loop(store, std::move(stop)); });
  app.spawn_loop("title_countdown_loop",
                 [&app, sessions](std::stop_token stop) { title_countdown_loop(app, sessions, std::move(stop)); });
  app.spawn_loop("schedule_runner",
                 [&app, sessions](std::stop_token stop) { session::schedule_runner(app, sessions, std::move(stop)); });
}

// Updates: the update state, managed, then the update loop (the post-update check ran before the first show).
void start_updates(runtime::App& app) {
  app.manage(updater::kUpdateStateName, updater::new_updater(updater::system_updater_hooks(app)));
  const session::SessionState sessions = *app.state<session::SessionState>();
  app.spawn_loop("run_update_loop", [&app, sessions](std::stop_token stop) {
    updater::run_update_loop(app, sessions, *app.state<updater::Updater>(), std::move(stop));
  });
}

// Global shortcuts.
void register_global_shortcuts(runtime::App& app) { register_shortcuts(app); }

// Tray: built now, its host's answer comes later (tray_answered).
void build_tray_icon(runtime::App& app) {
  build_tray(app, [&app](const Status& answer) { tray_answered(app, answer); });
}

using LaterStep = void (*)(runtime::App&);

constexpr auto kLaterSteps = std::to_array<LaterStep>({
    enable_login_autostart, remove_legacy_protection,  start_sessions,
    start_web_friction,     start_session_heartbeat,   manage_invite_inbox,
    start_device_loops,     start_study_rooms,         start_upload_countdown_and_schedules,
    start_updates,          register_global_shortcuts, build_tray_icon});

// Queues the later steps from `next` on, one per idle turn of the event loop; after the last the gate opens and
// the time since set-up `began` is logged.
void queue_later_steps(runtime::App& app, StartupGate& gate, std::size_t next, int64_t began_ns) {
  app.shell().run_when_idle([&app, &gate, next, began_ns] {
    if (next == kLaterSteps.size()) {
      gate.open(app);
      const int64_t took_ms = (tallowen::platform::clock().monotonic_ns() - began_ns) / 1'000'000;
      tallowen::platform::log_info(kTarget, "set-up finished in {} ms", took_ms);
      return;
    }
    kLaterSteps[next](app);
    queue_later_steps(app, gate, next + 1, began_ns);
  });
}

// The context, built on a thread of its own with a large stack; the start-up failure's text otherwise.
Result<runtime::AppContext> build_context_on_startup_thread(const ContextBuilder& build_context) {
  std::optional<Result<runtime::AppContext>> context;
  const Status started = run_on_thread_with_stack(kStartupThreadStackBytes, [&] {
    try {
      context = build_context();
    } catch (const std::exception& error) {
      context = tallowen::fail(std::string(error.what()));
    }
  });
  if (!started) return tallowen::fail("unable to create thread with 8MiB stack");
  if (!context || !*context) {
    return tallowen::fail(
        fmt::format("building the application context failed: {}", context ? context->error() : "no context"));
  }
  return std::move(**context);
}

}  // namespace

runtime::Assembly assemble(runtime::App& app, const Router& router) {
  runtime::Assembly assembly;
  assembly.plugins = {runtime::Plugin::updater, runtime::Plugin::notifications, runtime::Plugin::autostart, runtime::Plugin::global_shortcuts,
                      runtime::Plugin::single_instance};
  assembly.autostart_arguments = {"--autostart"};
  assembly.hooks.invoke = [&app, &router](runtime::Invocation invocation) {
    return router.invoke_handler(app, std::move(invocation));
  };
  assembly.hooks.on_close_requested = [&app] { return on_close_requested(app); };
  assembly.hooks.on_second_instance = [&app](std::vector<std::string> arguments, std::filesystem::path cwd) {
    on_second_instance(app, arguments, cwd);
  };
  assembly.hooks.on_global_shortcut = [&app](std::string shortcut, runtime::ShortcutState state) {
    on_global_shortcut(app, shortcut, state);
  };
  assembly.hooks.on_tray_click = [&app](runtime::TrayClick click) { on_tray_click(app, click); };
  assembly.hooks.on_tray_menu = [&app](std::string item_id) { on_tray_menu(app, item_id); };
  return assembly;
}

runtime::Assembly assemble(runtime::App& app, const Router& router, StartupGate& gate) {
  runtime::Assembly assembly = assemble(app, router);
  assembly.hooks.invoke = [&app, &gate](runtime::Invocation invocation) {
    return gate.admit(app, std::move(invocation));
  };
  return assembly;
}

Result<runtime::AppContext> build_app_context() {
  if (!is_version(tallowen::config::kVersion))
    return tallowen::fail(fmt::format("invalid version {}", tallowen::config::kVersion));
  for (std::string_view url :
       {std::string_view(tallowen::config::kServiceBaseUrl), std::string_view(tallowen::config::kUpdateEndpoint)}) {
    if (!is_http_url(url)) return tallowen::fail(fmt::format("invalid url {}", url));
  }
  return runtime::AppContext{tallowen::config::kProductName, tallowen::config::kIdentifier, tallowen::config::kVersion,
                    runtime::embedded_assets()};
}

Status run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& work) {
  pthread_attr_t attributes;
  if (int error = pthread_attr_init(&attributes); error != 0)
    return tallowen::fail(tallowen::platform::os_error_text(error));
  int error = pthread_attr_setstacksize(&attributes, stack_bytes);
  pthread_t thread{};
  if (error == 0) {
    error = pthread_create(
        &thread, &attributes,
        [](void* argument) -> void* {
          (*static_cast<const std::function<void()>*>(argument))();
          return nullptr;
        },
        const_cast<std::function<void()>*>(&work));
  }
  pthread_attr_destroy(&attributes);
  if (error != 0) return tallowen::fail(tallowen::platform::os_error_text(error));
  pthread_join(thread, nullptr);
  return {};
}

std::expected<void, StartupFailure> setup(runtime::App& app, StartupGate& gate) {
  const int64_t began_ns = tallowen::platform::clock().monotonic_ns();
  configure_log();
  if (auto opened = open_database(app); !opened) return opened;
  show_window_first(app);
  queue_later_steps(app, gate, 0, began_ns);
  return {};
}

void first_show(runtime::App& app, const store::Db& store, WindowDecision decision) {
  switch (decision) {
    case WindowDecision::keep_hidden:
      return;
    case WindowDecision::show:
      show_main_window(app);
      return;
    case WindowDecision::none:
      break;
  }
  bool autostart = false;
  for (const std::string& argument : app.arguments()) autostart = autostart || argument == "--autostart";
  if (!autostart || launch_setting(store)) show_main_window(app);
}

int run(runtime::App& app, const ContextBuilder& build_context) {
  // The router and the gate live as long as the event loop.
  const Router router = build_router();
  StartupGate gate(router);
  runtime::Assembly assembly = assemble(app, router, gate);
  auto context = build_context_on_startup_thread(build_context);
  if (!context) return startup_failure(context.error());
  assembly.context = std::move(*context);
  // The shell registers the plugins in order and runs the start-up hook.
  auto built = app.shell().build(assembly);
  if (!built) return startup_failure(fmt::format("error while building the application: {}", built.error()));
  if (*built == runtime::BuildOutcome::handed_to_primary) return 0;
  if (auto set_up = setup(app, gate); !set_up) {
    const int code = startup_failure(fmt::format("error encountered during setup hook: {}", set_up.error().text));
    tell_desktop(app.shell(), startup_failure_texts(tallowen::platform::desktop_language(), set_up.error()));
    return code;
  }
  // With the embedded default, the local account service is started while the page loads when nothing answers
  // on its port (after setup, so that its lines reach the log file).
  start_embedded_account_service();
  // The event loop, which also runs the later set-up steps.
  return app.shell().run_event_loop();
}

void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace tallowen::app
