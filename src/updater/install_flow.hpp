// The install flow: an available update, while no focus session runs, is looked up again, announced, given
// ten seconds, downloaded and verified, checked to be a Debian package, and handed over with the session
// engine closed for new sessions; a hand-over to the blocker service ends the application (the service relaunches
// the new version), a package installed after the prompt is relaunched in place by the application itself.
#pragma once

#include <string>
#include <vector>

#include "runtime/app.hpp"
#include "session/session.hpp"
#include "updater/updater.hpp"

namespace tallowen::updater {

inline constexpr std::chrono::milliseconds kAnnounceWait{10'000};

// "--updated", with " --autostart" when the process was started with "--autostart".
std::string relaunch_args(const std::vector<std::string>& arguments);

// True when the bytes open like a Debian package (an "ar" archive whose first member is "debian-binary").
bool looks_like_debian_package(std::string_view bytes);

void install_available_update(runtime::App& app, const session::SessionState& sessions, const Updater& updater);

}  // namespace tallowen::updater
