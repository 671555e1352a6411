// The installer hand-over: the verified package is staged in a fresh private folder, the attempt is recorded
// in the update marker, and the package is installed silently through the blocker service, else by the
// package installer started with the system's elevation prompt. Also the `updating` guard of the
// session engine that keeps sessions from starting meanwhile.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/result.hpp"
#include "runtime/app.hpp"
#include "session/session.hpp"

namespace tallowen::updater {

using tallowen::Result;
using tallowen::Status;

// Holds the session engine's `updating` flag set; dropped while armed, it clears the flag again.
class UpdatingGuard {
 public:
  explicit UpdatingGuard(session::SessionState sessions) : sessions_(std::move(sessions)) {}
  UpdatingGuard(UpdatingGuard&& other) noexcept : sessions_(other.sessions_), armed_(other.armed_) {
    other.armed_ = false;
  }
  UpdatingGuard& operator=(UpdatingGuard&&) = delete;
  ~UpdatingGuard() {
    if (armed_) sessions_.updating().store(false);
  }
  // The flag then stays set until the process ends.
  void disarm() { armed_ = false; }

 private:
  session::SessionState sessions_;
  bool armed_ = true;
};

// Under the session mutex: when every session is completed and `updating` goes from false to true, an armed
// guard; otherwise none and the flag unchanged.
std::optional<UpdatingGuard> begin_update(const session::SessionState& sessions);

// The two routes, replaceable in tests.
struct InstallRoutes {
  // The blocker service's InstallUpdate: success once its installer succeeded; a failure starting with
  // records::kInstallerFailed when the installer ran and failed.
  std::function<Status(const std::string& path, const std::string& signature)> through_service;
  // The package installer under the elevation prompt: its exit code once it ended, or why it could not start.
  std::function<Result<int>(const std::filesystem::path& package)> with_prompt;
};

InstallRoutes system_install_routes();

struct HandOver {
  std::string version;
  std::string bytes;
  std::string signature;
  bool was_visible = false;
  std::string relaunch_args;
};

// "service" or "prompt", or the failure text. The guard is disarmed on success and dropped armed otherwise. An
// installer the service ran that failed is that failure: the prompt would only try the same package again.
Result<std::string> run_installer(runtime::App& app, const InstallRoutes& routes, HandOver hand_over,
                                  UpdatingGuard guard);

}  // namespace tallowen::updater
