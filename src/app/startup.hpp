// Start-up of the desktop application: `run` assembles the shell with its plugins and hooks, builds the
// compiled-in context on a start-up thread with an 8 MiB stack, builds the shell, runs `setup` once and then
// hands the main thread to the event loop. Only a context that cannot be built, a shell that cannot be built
// and a failing `setup` (the data folder or the database) end start-up, with exit code 101 and before any
// window or tray icon exists; a failing `setup` is also shown on the desktop (startup_failure.hpp).
//
// `setup` opens the log and the database and shows the window; the event loop then runs at once, so the page
// loads and its first calls are answered while the later steps run one at a time, in order, from the loop's idle
// time. The page's calls pass the StartupGate: those that need only the database run at once, the others wait
// for the last step. Log target: tallowen::app.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>

#include "runtime/app.hpp"
#include "app/router.hpp"
#include "app/startup_failure.hpp"
#include "app/startup_gate.hpp"
#include "runtime/shell.hpp"
#include "store/database.hpp"

namespace tallowen::app {

inline constexpr int kStartupFailureExitCode = 101;
inline constexpr std::size_t kStartupThreadStackBytes = 8'388'608;

// The first-show answer of the updater's post-update check.
enum class WindowDecision { show, keep_hidden, none };

// The plugins in registration order and the hooks, bound to the app and the router.
runtime::Assembly assemble(runtime::App& app, const Router& router);
// The same with the page's calls passing through the gate of `setup`'s later steps.
runtime::Assembly assemble(runtime::App& app, const Router& router, StartupGate& gate);

// The compiled-in context: identity, version and the embedded web front end. Fails when the version is not
// MAJOR.MINOR.PATCH or a configured URL is not an http(s) URL (a defect of the build).
Result<runtime::AppContext> build_app_context();

// Runs the work on a new thread with the given stack size and waits for it. Fails when the thread cannot be
// started, with the system's reason.
Status run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& work);

// The start-up hook: log, data folder and database, first show (so that the page loads meanwhile); then, queued
// for the event loop's idle time in this order, autostart, legacy clean-up, the managed states and loops that
// exist, shortcuts and the tray (whose host answers later), and last the gate's opening. Fails only for the
// data folder and the database, before anything is queued (a log file that cannot be opened leaves the log on
// standard error).
std::expected<void, StartupFailure> setup(runtime::App& app, StartupGate& gate);

// The start-up step right after the database: show the main window unless the updater keeps it hidden, or the
// start came from the login entry ("--autostart") while the setting `launch` is false.
void first_show(runtime::App& app, const store::Db& store, WindowDecision decision);

using ContextBuilder = std::function<Result<runtime::AppContext>()>;

// Runs the application on the calling (main) thread and answers the process's exit code: 101 when start-up
// fails (after one line on standard error, and, once the shell is built, the desktop's message), 0 when
// another instance took the start over, else the code the event loop ended with. The caller ends the process
// with end_process.
int run(runtime::App& app, const ContextBuilder& build_context = build_app_context);

// Ends the process with the code without running static destructors under live background threads.
[[noreturn]] void end_process(int code);

}  // namespace tallowen::app
