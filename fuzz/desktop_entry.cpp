// Fuzz target for the desktop-entry (key-file) reader: any bytes read or are refused with text. What reads
// finds every group and every key as written, the first group of a name and the first value of a key; each
// value's readers (string, list, boolean, localised look-up) answer or refuse without a crash, a boolean only
// for exactly "true" or "false"; and the locale reader takes the language from before every separator.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/linux/key_file.hpp"

namespace {

void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace platform = tallowen::platform;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const platform::Locale locale = platform::parse_locale(text.substr(0, text.find('\n')));
  check(locale.lang.find_first_of("_.@") == std::string::npos, "a locale's language holds a separator");

  const auto file = platform::parse_key_file(text);
  if (!file) return 0;
  for (const platform::KeyFileGroup& group : file->groups) {
    check(file->group(group.name) == &group, "a group is not found by its name");
    for (const auto& [key, value] : group.entries) {
      const auto raw = group.raw(key);
      check(raw && *raw == value, "a key is not found with its value");
      const auto boolean = platform::parse_boolean(value);
      check(boolean.has_value() == (value == "true" || value == "false"), "a boolean other than true or false");
      (void)platform::unescape_value(value);
      (void)platform::split_list_value(value);
      const std::string_view plain = std::string_view(key).substr(0, key.find('['));
      (void)platform::localized_string(group, plain, locale);
      (void)platform::plain_string(group, key);
      (void)platform::boolean_or(group, key, false);
      (void)platform::list_or_empty(group, key);
    }
  }
  return 0;
}
