#include "apps/commands.hpp"

#include <exception>

#include "apps/listing.hpp"
#include "apps/picker.hpp"
#include "records/apps.hpp"

namespace tallowen::apps {

tallowen::Result<std::string> list_installed_apps(runtime::App&, const nlohmann::json&) {
  try {
    return records::installed_apps_response(installed_apps());
  } catch (const std::exception& error) {
    return tallowen::fail(std::string("app listing task failed: ") + error.what());
  }
}

tallowen::Result<std::string> pick_exe_file(runtime::App& app, const nlohmann::json&) {
  try {
    auto picked = pick_app_exe(app.shell(), runtime::interface_language(app));
    if (!picked) return tallowen::fail("file picker task failed: " + picked.error());
    return records::installed_app_response(*picked);
  } catch (const std::exception& error) {
    return tallowen::fail(std::string("file picker task failed: ") + error.what());
  }
}

}  // namespace tallowen::apps
