// The two commands of the installed-application picker. Both are task commands: the router runs them on a
// thread of their own, and each call scans (or asks) again.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "runtime/app.hpp"

namespace tallowen::apps {

// The sorted list of installed applications as one JSON array. Fails "app listing task failed: {}" only when
// the scan itself breaks down.
tallowen::Result<std::string> list_installed_apps(runtime::App& app, const nlohmann::json& args);

// The chosen program as one application object, or null. Fails "file picker task failed: {}" when the dialog
// could not be shown or the scan broke down.
tallowen::Result<std::string> pick_exe_file(runtime::App& app, const nlohmann::json& args);

}  // namespace tallowen::apps
