#include "records/apps.hpp"

namespace app_lib::records {

Result<Row> row_from_value(const nlohmann::json& value) { return json::read_value<Row>(value); }

void app_entry_to_json(const InstalledApp& app, std::string& out) { out += json::write_text(app); }

std::string installed_app_response(const std::optional<InstalledApp>& app) { return json::write_text(app); }

std::string installed_apps_response(const std::vector<InstalledApp>& apps) { return json::write_text(apps); }

std::string update_status_to_json(const UpdateStatus& status) { return json::write_text(status); }

}  // namespace app_lib::records
