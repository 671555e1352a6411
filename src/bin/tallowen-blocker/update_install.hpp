// Signed update installation: the `InstallUpdate` request (the package a local user downloaded is checked
// against the built-in minisign key and its signed version, copied into the service's data folder and handed
// to the package installer, whose result is awaited before the answer), and the relaunch of the desktop
// application in the console user's session with "--updated" once the requesting application has ended: by
// this service when the installer succeeded while it kept running, else at the service's next start (the
// package's own scripts restart the service while the installer runs).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pipe.hpp"
#include "platform/result.hpp"
#include "records/pipe.hpp"

namespace tallowen::blocker {

inline constexpr std::string_view kMarkerName = "tallowen-update-pending";
inline constexpr std::string_view kStagedName = "pending-update.deb";
// The installer's output, kept until the next install; its last line explains a failure.
inline constexpr std::string_view kInstallerOutputName = "update-install.log";
inline constexpr std::string_view kMismatch = "signature does not match — refusing to install";
inline constexpr std::string_view kChangedWhileRead = "the package changed while it was read — refusing to install";
inline constexpr std::string_view kInstallUnderWay = "an update of this user is already being installed";

struct InstallSettings {
  // Base64 of the public-key file's text (the compiled-in release key).
  std::string public_key_base64;
  // The version of the installed programs; only a newer signed version is installed.
  std::string installed_version;
  // The installer's argument vector; the staged package's path is appended.
  std::vector<std::string> installer;
  // Where the desktop application is looked for; none: the folder of the service's own executable.
  std::optional<std::filesystem::path> program_folder;
  // How long the answer waits for the installer; past it the update is reported as failed (the installer goes on).
  std::chrono::milliseconds installer_limit{std::chrono::minutes(10)};
  // How long a relaunch waits for the application that asked for the update to end first.
  std::chrono::milliseconds requester_exit_limit{std::chrono::seconds(10)};
};

// The compiled-in key and version, the system's package installer.
InstallSettings default_install_settings();
// The settings every later request and relaunch uses (the program sets the defaults; tests their own).
void set_install_settings(InstallSettings settings);

// The users with an update install under way: a second request of one user is refused at once, so that no
// user queues up installs.
class InstallTurns {
 public:
  // False when the user has one under way already.
  bool try_begin(uint32_t uid);
  void end(uint32_t uid);

 private:
  std::mutex mutex_;
  std::set<uint32_t> under_way_;
};

// The `InstallUpdate` branch for a request from `sender`: `Ok` once the installer succeeded (the relaunch then
// follows the sender's end) or when the service stops while it runs (its package restarts the service), else `Err`
// with the reason (also logged as "update refused: {}"); an installer that ran and failed, or did not end within
// the installer limit, gives a reason starting with records::kInstallerFailed. The key id, the trusted comment's
// signature and its version are checked before the package is opened; the package is opened with the sender's
// own file-system rights (a file it could not open is refused alike whether it exists or not), its signature
// checked as it is read, and only then copied into the staged file. A user has one request under way at a time
// (a second is refused at once with the text above); the copies and installs run one at a time.
tallowen::records::Response install_update(const tallowen::records::request::InstallUpdate& request,
                                          const tallowen::platform::PeerCredentials& sender);

// Called by serve when it begins, and when it stops: a waiting install then answers `Ok` at once, and the stop
// waits (bounded) until the application of an update that went ahead has ended, so that the next start's relaunch
// does not meet it still running.
void open_update_hand_over();
void close_update_hand_over();

// Standard Base64 with canonical padding, decoding to UTF-8 text. Failures: "{label} is not valid base64: {}",
// "{label} is not valid utf-8: {}".
tallowen::Result<std::string> decode_base64_text(std::string_view text, std::string_view label);

std::filesystem::path update_marker_path();
std::filesystem::path staged_installer_path();

// The first step of every serve run: with the marker present, removes it and the staged package and starts
// the desktop application as the console user with "--updated". Never fails towards its caller.
void relaunch_after_update();

}  // namespace tallowen::blocker
