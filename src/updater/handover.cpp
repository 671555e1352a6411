#include "updater/handover.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/child.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "platform/os_error.hpp"
#include "platform/package_install.hpp"
#include "platform/update_files.hpp"
#include "records/pipe.hpp"
#include "session/ipc.hpp"
#include "updater/marker.hpp"
#include "updater/update_state.hpp"

namespace tallowen::updater {

namespace {

using tallowen::fail;

// A fresh folder only this user can enter, under the temporary folder the system names.
Result<std::filesystem::path> private_staging_folder() {
  std::error_code error;
  std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) base = "/tmp";
  std::string pattern = (base / "tallowen-update-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail(tallowen::platform::last_os_error());
  return std::filesystem::path(pattern);
}

Result<std::filesystem::path> stage(const HandOver& hand_over) {
  auto folder = private_staging_folder();
  if (!folder) return fail(std::move(folder.error()));
  const std::filesystem::path package = *folder / fmt::format("tallowen_{}_amd64.deb", hand_over.version);
  if (auto written = tallowen::platform::write_new_private_file(package, hand_over.bytes); !written)
    return fail(std::move(written.error()));
  return package;
}

}  // namespace

std::optional<UpdatingGuard> begin_update(const session::SessionState& sessions) {
  const session::SessionGuard held = sessions.lock();
  const bool all_completed = std::ranges::all_of(
      held->sessions, [](const session::ActiveSession& one) { return one.phase == session::SessionPhase::completed; });
  if (!all_completed) return std::nullopt;
  bool expected = false;
  if (!sessions.updating().compare_exchange_strong(expected, true)) return std::nullopt;
  return UpdatingGuard(sessions);
}

InstallRoutes system_install_routes() {
  InstallRoutes routes;
  routes.through_service = [](const std::string& path, const std::string& signature) {
    return session::blocker_install_update(path, signature);
  };
  routes.with_prompt = [](const std::filesystem::path& package) -> Result<int> {
    // The user may take their time with the prompt; the install itself then runs to its end.
    tallowen::platform::ChildRequest request;
    request.argv = tallowen::platform::prompted_package_install_command();
    request.argv.push_back(package.string());
    request.time_limit = std::chrono::minutes(30);
    auto ran = tallowen::platform::run_child(request);
    if (!ran) return fail(std::move(ran.error()));
    return ran->exit_code.value_or(-1);
  };
  return routes;
}

Result<std::string> run_installer(runtime::App& app, const InstallRoutes& routes, HandOver hand_over,
                                  UpdatingGuard guard) {
  auto staged = stage(hand_over);
  hand_over.bytes = std::string();
  if (!staged) return fail(fmt::format("could not stage the installer: {}", staged.error()));

  const nlohmann::json previous = load_update_marker(app);
  save_update_marker(app, nlohmann::json{{"stage", "installing"},
                                         {"from", current_version()},
                                         {"to", hand_over.version},
                                         {"was_visible", hand_over.was_visible},
                                         {"at_ms", tallowen::platform::clock().now_ms()},
                                         {"fails", marker_count(previous, "fails").value_or(0)}});

  const auto remove_staged = [&staged] {
    std::error_code ignored;
    std::filesystem::remove(*staged, ignored);
    std::filesystem::remove(staged->parent_path(), ignored);
  };
  auto silent = routes.through_service(staged->string(), hand_over.signature);
  if (silent) {
    guard.disarm();
    return std::string("service");
  }
  if (silent.error().starts_with(records::kInstallerFailed)) {
    remove_staged();
    return fail(std::move(silent.error()));
  }
  tallowen::platform::log_info(kLogTarget, "silent install unavailable ({}); falling back to the prompt",
                               silent.error());

  auto prompted = routes.with_prompt(*staged);
  if (prompted && *prompted == 0) {
    guard.disarm();
    return std::string("prompt");
  }
  remove_staged();
  if (!prompted) return fail(fmt::format("could not start the installer ({})", prompted.error()));
  if (*prompted == tallowen::platform::kPromptDeclinedExitCode) return fail("update postponed (permission declined)");
  return fail(fmt::format("could not start the installer (error {})", static_cast<unsigned>(*prompted)));
}

}  // namespace tallowen::updater
