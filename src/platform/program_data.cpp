#include "platform/program_data.hpp"

#include <cstdlib>
#include <string_view>

#include "platform/sysroot.hpp"
#include "platform/utf8.hpp"

namespace tallowen::platform {

std::filesystem::path program_data_dir() {
  const char* value = std::getenv("ProgramData");
  if (value != nullptr && *value != '\0' && is_valid_utf8(value)) return value;
  return system_path("/var/lib/tallowen");
}

}  // namespace tallowen::platform
