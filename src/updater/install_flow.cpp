#include "updater/install_flow.hpp"

#include <algorithm>
#include <exception>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "runtime/notify.hpp"
#include "session/commands.hpp"

namespace tallowen::updater {

namespace {

struct Ready {
  std::string bytes;
  UpdatingGuard guard;
};

enum class Deferred { yes };

// Steps 5.1 to 5.8: deferred, failed with a text, or ready with the package and the guard.
std::variant<Deferred, std::string, Ready> idle_guarded_phase(runtime::App& app, const session::SessionState& sessions,
                                                              const Updater& updater, UpdateSource& source,
                                                              const UpdateRecord& update) {
  if (session::any_session_active(sessions)) return Deferred::yes;
  runtime::notify_update(app, fmt::format("Updating Tallowen to {}", update.version),
                        "Your system may ask for permission in a moment.");
  updater.hooks->pause(kAnnounceWait);
  if (session::any_session_active(sessions)) return Deferred::yes;
  updater.state->change([](UpdateFields& fields) { fields.stage = UpdateStage::downloading; });
  emit_update_event(app, *updater.state, false);
  auto bytes = source.download(update);
  if (!bytes) return fmt::format("download/verify failed: {}", bytes.error());
  if (!looks_like_debian_package(*bytes)) return std::string("downloaded payload is not a Debian package");
  auto guard = begin_update(sessions);
  if (!guard) return Deferred::yes;
  return Ready{std::move(*bytes), std::move(*guard)};
}

}  // namespace

std::string relaunch_args(const std::vector<std::string>& arguments) {
  const bool autostart = std::ranges::find(arguments, std::string("--autostart")) != arguments.end();
  return autostart ? "--updated --autostart" : "--updated";
}

bool looks_like_debian_package(std::string_view bytes) { return bytes.starts_with("!<arch>\ndebian-binary"); }

void install_available_update(runtime::App& app, const session::SessionState& sessions, const Updater& updater) {
  UpdateState& state = *updater.state;
  if (session::any_session_active(sessions)) return defer_update(app, state);

  auto source = updater.hooks->make_source();
  if (!source) return fail_update(app, state, fmt::format("updater unavailable: {}", source.error()));
  auto checked = (*source)->check();
  if (!checked) return fail_update(app, state, fmt::format("re-check failed: {}", checked.error()));
  if (!*checked) {
    state.change([](UpdateFields& fields) {
      fields.stage = UpdateStage::idle;
      fields.available.reset();
    });
    return;
  }
  const UpdateRecord update = std::move(**checked);
  state.change([&](UpdateFields& fields) { fields.available = update.version; });

  auto outcome = idle_guarded_phase(app, sessions, updater, **source, update);
  if (std::holds_alternative<Deferred>(outcome)) return defer_update(app, state);
  if (auto* failure = std::get_if<std::string>(&outcome)) return fail_update(app, state, *failure);

  Ready ready = std::move(std::get<Ready>(outcome));
  const std::string relaunch = relaunch_args(app.arguments());
  HandOver hand_over{update.version, std::move(ready.bytes), update.signature, updater.hooks->main_window_visible(),
                     relaunch};
  state.change([](UpdateFields& fields) {
    fields.stage = UpdateStage::installing;
    fields.installing = true;
  });
  emit_update_event(app, state, false);

  Result<std::string> mode = tallowen::fail(std::string());
  try {
    mode = run_installer(app, updater.hooks->routes, std::move(hand_over), std::move(ready.guard));
  } catch (const std::exception& error) {
    mode = tallowen::fail(fmt::format("installer worker failed: {}", error.what()));
  }
  if (!mode) {
    state.change([](UpdateFields& fields) { fields.installing = false; });
    return fail_update(app, state, mode.error());
  }
  if (*mode == "prompt") {
    // The package is installed: nothing else starts the new version.
    tallowen::platform::log_info(kLogTarget, "installed {} after the prompt; relaunching", update.version);
    updater.hooks->relaunch_application(relaunch);
    return;
  }
  tallowen::platform::log_info(kLogTarget, "{} accepted installer for {}; exiting", *mode, update.version);
  updater.hooks->exit_application();
}

}  // namespace tallowen::updater
