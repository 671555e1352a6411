#include "updater/updater.hpp"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "platform/log.hpp"
#include "platform/thread.hpp"

namespace tallowen::updater {

UpdaterHooks system_updater_hooks(runtime::App& app) {
  UpdaterHooks hooks;
  hooks.make_source = []() -> Result<std::unique_ptr<UpdateSource>> {
    auto http = tallowen::platform::make_http_client(tallowen::platform::HttpClientOptions{
        std::chrono::minutes(10), std::nullopt});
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
  return hooks;
}

Updater new_updater(UpdaterHooks hooks) {
  Updater updater{new_update_state(), std::make_shared<const UpdaterHooks>(std::move(hooks))};
  if (!updater.hooks->set_up) updater.state->change([](UpdateFields& fields) { fields.stage = UpdateStage::not_set_up; });
  return updater;
}

}  // namespace tallowen::updater
