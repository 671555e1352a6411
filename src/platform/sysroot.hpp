// The system root: "/" unless TALLOWEN_SYSROOT names another folder. Tests and rootless development runs
// point it at a temporary folder; every system path (hosts file, service folders, socket) lies under it.
#pragma once

#include <filesystem>
#include <string_view>

namespace tallowen::platform {

std::filesystem::path sysroot();

// A system path such as "/etc/hosts" placed under the system root.
std::filesystem::path system_path(std::string_view absolute_path);

}  // namespace tallowen::platform
