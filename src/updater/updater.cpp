#include "updater/updater.hpp"

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "cloud/request.hpp"
#include "platform/child.hpp"
#include "platform/log.hpp"
#include "platform/process_table.hpp"
#include "platform/thread.hpp"

namespace tallowen::updater {

UpdaterHooks system_updater_hooks(runtime::App& app) {
  UpdaterHooks hooks;
  hooks.make_source = []() -> Result<std::unique_ptr<UpdateSource>> {
    // The package's download may take ten minutes; a check has its own, shorter bound (kFeedCheckTimeout).
    tallowen::platform::HttpClientOptions options{std::chrono::minutes(10), std::nullopt};
    options.unix_socket = cloud::service_socket();  // the feed lies under the service base URL
    auto http = tallowen::platform::make_http_client(options);
    if (!http) return tallowen::fail(std::move(http.error()));
    return make_feed_source(compiled_feed_config(), std::shared_ptr<tallowen::platform::HttpClient>(std::move(*http)));
  };
  hooks.set_up = updates_set_up(compiled_feed_config());
  hooks.routes = system_install_routes();
  hooks.pause = [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); };
  hooks.main_window_visible = [&app] {
    // Window state is read on the main thread; no answer within 5 s counts as not visible.
    auto answer = std::make_shared<std::promise<bool>>();
    std::future<bool> visible = answer->get_future();
    app.shell().run_on_main_thread([&app, answer] {
      const bool shown = app.shell().main_window_exists() && app.shell().window_visible().value_or(false);
      answer->set_value(shown);
    });
    return visible.wait_for(std::chrono::seconds(5)) == std::future_status::ready && visible.get();
  };
  hooks.exit_application = [&app] {
    runtime::APP_EXITING.store(true);
    app.shell().request_exit(0);
    static_cast<void>(tallowen::platform::spawn_detached_thread("", [] {
      std::this_thread::sleep_for(std::chrono::seconds(5));
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(0);
    }));
  };
  // In place, so that the new program never meets this one still running as the single instance it would hand
  // its start to.
  hooks.relaunch_application = [exit = hooks.exit_application](const std::string& relaunch_args) {
    runtime::APP_EXITING.store(true);
    auto program = tallowen::platform::current_executable_path();
    if (program) {
      std::vector<std::string> argv{program->string()};
      for (std::size_t at = 0; at < relaunch_args.size();) {
        const std::size_t space = std::min(relaunch_args.find(' ', at), relaunch_args.size());
        if (space > at) argv.push_back(relaunch_args.substr(at, space - at));
        at = space + 1;
      }
      tallowen::platform::log_info(kLogTarget, "relaunching {} {} after the update", argv.front(), relaunch_args);
      std::fflush(stdout);
      std::fflush(stderr);
      const tallowen::Status replaced = tallowen::platform::exec_in_place(argv);
      tallowen::platform::log_warn(kLogTarget, "relaunch after the update failed ({}); exiting", replaced.error());
    } else {
      tallowen::platform::log_warn(kLogTarget, "relaunch after the update failed ({}); exiting", program.error());
    }
    exit();
  };
  return hooks;
}

Updater new_updater(UpdaterHooks hooks) {
  Updater updater{new_update_state(), std::make_shared<const UpdaterHooks>(std::move(hooks))};
  if (!updater.hooks->set_up) updater.state->change([](UpdateFields& fields) { fields.stage = UpdateStage::not_set_up; });
  return updater;
}

}  // namespace tallowen::updater
