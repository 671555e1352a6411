#include "platform/desktop_language.hpp"

#include <cstdlib>
#include <string_view>

namespace tallowen::platform {

Language desktop_language() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    const std::string_view locale(value);
    return locale == "fr" || locale.starts_with("fr_") || locale.starts_with("fr.") || locale.starts_with("fr@")
               ? Language::fr
               : Language::en;
  }
  return Language::en;
}

}  // namespace tallowen::platform
