#include "apps/exclusions.hpp"

#include <algorithm>

#include "platform/ascii.hpp"

namespace tallowen::apps {

bool is_excluded_entry(std::string_view untranslated_name, std::string_view program_path,
                       std::string_view program_file_name, std::span<const std::string> categories,
                       std::string_view own_program_name) {
  const std::string name = platform::ascii_lower(untranslated_name);
  if (std::ranges::any_of(ENTRY_NAME_EXCLUSIONS, [&](std::string_view word) { return name.find(word) != name.npos; }))
    return true;
  const std::string path = platform::ascii_lower(program_path);
  if (std::ranges::any_of(PROGRAM_PATH_EXCLUSIONS,
                          [&](std::string_view fragment) { return path.find(fragment) != path.npos; }))
    return true;
  const std::string file_name = platform::ascii_lower(program_file_name);
  if (std::ranges::find(EXCLUDED_PROGRAM_NAMES, file_name) != EXCLUDED_PROGRAM_NAMES.end()) return true;
  if (!own_program_name.empty() && file_name == own_program_name) return true;
  return std::ranges::any_of(categories, [](const std::string& category) {
    return std::ranges::find(DESKTOP_OWN_CATEGORIES, category) != DESKTOP_OWN_CATEGORIES.end();
  });
}

}  // namespace tallowen::apps
