// The JSON forms at the edges of the installed-app listing and the updater: `PackagedApp` as the packaged-app
// query prints it (its wire name is "Row"), `InstalledApp` as the web interface receives it, and `UpdateStatus` as the interface shows it.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/json.hpp"

namespace tallowen::records {

using tallowen::Result;

// One packaged application as the packaged-app query prints it; read only.
struct PackagedApp {
  std::string name;                 // display name
  std::string exe;                  // executable file name, no folder
  std::optional<std::string> icon;  // Base64 of the logo image file

  bool operator==(const PackagedApp&) const = default;

  static constexpr std::string_view json_name = "Row";
  static constexpr auto json_fields() {
    return std::make_tuple(field("name", &PackagedApp::name, Presence::required),
                           field("exe", &PackagedApp::exe, Presence::required),
                           field("icon", &PackagedApp::icon, Presence::nullable));
  }
};

// Object form or the array form of exactly three elements.
Result<PackagedApp> packaged_app_from_value(const nlohmann::json& value);

// One application the user can block.
struct InstalledApp {
  std::string id;
  std::string name;
  std::optional<std::string> path;  // none for a packaged application
  std::optional<std::string> icon;

  bool operator==(const InstalledApp&) const = default;

  static constexpr std::string_view json_name = "InstalledApp";
  static constexpr auto json_fields() {
    return std::make_tuple(field("id", &InstalledApp::id, Presence::required),
                           field("name", &InstalledApp::name, Presence::required),
                           field("path", &InstalledApp::path, Presence::nullable),
                           field("icon", &InstalledApp::icon, Presence::nullable));
  }
};

// Appends the object with `id`, `name`, `path`, `icon` in order, none left out.
void app_entry_to_json(const InstalledApp& app, std::string& out);
// The result of `pick_exe_file`: the picked application or "null".
std::string installed_app_response(const std::optional<InstalledApp>& app);
// The result of `list_installed_apps`: an array in list order, "[]" when empty.
std::string installed_apps_response(const std::vector<InstalledApp>& apps);

enum class UpdateStage { idle, checking, available, downloading, installing, error };
constexpr std::array<std::string_view, 6> unit_enum_variants(UpdateStage) {
  return {"idle", "checking", "available", "downloading", "installing", "error"};
}

// The update state shown in the interface; the payload of "update-event" too.
struct UpdateStatus {
  std::string current;  // version of the running application
  UpdateStage stage = UpdateStage::idle;
  std::optional<std::string> available;  // version an update check found
  std::optional<std::string> error;      // text of the last update failure
  bool blocked_by_session = false;       // an active focus session holds back an installation

  bool operator==(const UpdateStatus&) const = default;

  static constexpr std::string_view json_name = "UpdateStatus";
  static constexpr auto json_fields() {
    return std::make_tuple(field("current", &UpdateStatus::current, Presence::required),
                           field("stage", &UpdateStatus::stage, Presence::required),
                           field("available", &UpdateStatus::available, Presence::nullable),
                           field("error", &UpdateStatus::error, Presence::nullable),
                           field("blocked_by_session", &UpdateStatus::blocked_by_session, Presence::required));
  }
};

// Compact text with every key present, in order.
std::string update_status_to_json(const UpdateStatus& status);

}  // namespace tallowen::records
