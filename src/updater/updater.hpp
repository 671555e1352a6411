// The updater as the application registers it (its fifth managed state): the shared `UpdateState` and what
// it works with outside itself — the release feed, the two install routes, the 10-second pause, the main
// window's visibility, the exit after a hand-over and the relaunch after a prompted install — which tests
// replace.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "updater/handover.hpp"
#include "updater/release_feed.hpp"
#include "updater/update_state.hpp"

namespace tallowen::updater {

inline constexpr std::string_view kUpdateStateName = "tallowen::updater::UpdateState";

struct UpdaterHooks {
  std::function<Result<std::unique_ptr<UpdateSource>>()> make_source;
  InstallRoutes routes;
  std::function<void(std::chrono::milliseconds)> pause;
  std::function<bool()> main_window_visible;
  // Sets APP_EXITING, asks the application to exit with 0 and ends the process 5 s later if it has not.
  std::function<void()> exit_application;
  // False for a build without an update key: the updater never checks and reports the stage "not_set_up".
  bool set_up = true;
  // After the prompted route installed the package: sets APP_EXITING and replaces this process by the installed
  // program started with the relaunch text's arguments ("--updated", maybe "--autostart"); when that fails,
  // exits as exit_application does.
  std::function<void(const std::string& relaunch_args)> relaunch_application;
};

struct Updater {
  UpdateHandle state;
  std::shared_ptr<const UpdaterHooks> hooks;
};

// The feed from the compiled-in configuration, the blocker service and the elevation prompt, real time, the shell.
UpdaterHooks system_updater_hooks(runtime::App& app);

// The updater over these hooks, its state starting at "not_set_up" when they are not set up.
Updater new_updater(UpdaterHooks hooks);

}  // namespace tallowen::updater
