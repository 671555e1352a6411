// A scripted desktop for tests: fixed applications and program icons, and a record of what was asked.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/desktop_apps.hpp"

namespace tallowen::platform {

class FakeDesktopApps final : public DesktopApps {
 public:
  std::vector<DesktopApp> apps;                        // in the desktop's order of precedence
  std::map<std::string, std::string> program_icons;    // program file name -> PNG data URL
  std::vector<std::string> offered;                    // program file names shown to `offered`, in order

  std::vector<DesktopApp> list(const std::function<bool(const DesktopApp&)>& keep) override {
    std::vector<DesktopApp> kept;
    for (const DesktopApp& app : apps) {
      offered.push_back(app.program_file_name);
      if (keep(app)) kept.push_back(app);
    }
    return kept;
  }

  std::optional<std::string> program_icon(std::string_view program_file_name) override {
    const auto found = program_icons.find(std::string(program_file_name));
    if (found == program_icons.end()) return std::nullopt;
    return found->second;
  }
};

}  // namespace tallowen::platform
