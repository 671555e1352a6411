#include "platform/sysroot.hpp"

#include <cstdlib>

namespace tallowen::platform {

std::filesystem::path sysroot() {
  const char* value = std::getenv("TALLOWEN_SYSROOT");
  if (value == nullptr || *value == '\0') return "/";
  return value;
}

std::filesystem::path system_path(std::string_view absolute_path) {
  while (!absolute_path.empty() && absolute_path.front() == '/') absolute_path.remove_prefix(1);
  return sysroot() / absolute_path;
}

}  // namespace tallowen::platform
