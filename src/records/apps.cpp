#include "records/apps.hpp"

namespace tallowen::records {

Result<PackagedApp> packaged_app_from_value(const nlohmann::json& value) {
  return records::read_value<PackagedApp>(value);
}

void app_entry_to_json(const InstalledApp& app, std::string& out) { out += records::write_text(app); }

std::string installed_app_response(const std::optional<InstalledApp>& app) { return records::write_text(app); }

std::string installed_apps_response(const std::vector<InstalledApp>& apps) { return records::write_text(apps); }

std::string update_status_to_json(const UpdateStatus& status) { return records::write_text(status); }

}  // namespace tallowen::records
