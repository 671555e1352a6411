// A strict reader of the freedesktop key-file format (desktop entries, icon-theme indexes, Flatpak metadata):
// groups, keys with an optional [locale], value escapes, lists and booleans, and localised look-ups.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace tallowen::platform {

struct KeyFileGroup {
  std::string name;
  std::vector<std::pair<std::string, std::string>> entries;  // key (with any "[locale]") -> raw value

  // The raw value of the key exactly as written, or none.
  std::optional<std::string_view> raw(std::string_view key) const;
};

struct KeyFile {
  std::vector<KeyFileGroup> groups;  // in file order

  const KeyFileGroup* group(std::string_view name) const;
};

// Reads the text. Refused: bytes that are not UTF-8, a NUL, a line that is neither a comment, a group header
// nor "Key=Value", an entry before the first group, a group or a key given twice in one file.
Result<KeyFile> parse_key_file(std::string_view text);

// The user's message locale, split for look-ups: "fr_CA.UTF-8@euro" -> fr, CA, euro. "C", "POSIX" and an
// empty text give no locale.
struct Locale {
  std::string lang;
  std::string country;
  std::string modifier;
};
Locale parse_locale(std::string_view text);
// From LC_ALL, else LC_MESSAGES, else LANG (the first that is set and not empty).
Locale locale_from_environment();

// A string value with its escapes (\s \n \t \r \\) resolved; any other escape is an error.
Result<std::string> unescape_value(std::string_view raw);
// A list value: items split at unescaped ";" (a final ";" ends the list), each unescaped; "\;" is a ";".
Result<std::vector<std::string>> split_list_value(std::string_view raw);
// "true" or "false", nothing else.
Result<bool> parse_boolean(std::string_view raw);

// The value of a localised key for the locale: Key[lang_COUNTRY@MODIFIER], Key[lang_COUNTRY], Key[lang@MODIFIER],
// Key[lang], then Key; unescaped. None when none is present; an error when the chosen one has a bad escape.
Result<std::optional<std::string>> localized_string(const KeyFileGroup& group, std::string_view key,
                                                     const Locale& locale);
// The unescaped value of a plain key, or none.
Result<std::optional<std::string>> plain_string(const KeyFileGroup& group, std::string_view key);
// A boolean key; `fallback` when absent.
Result<bool> boolean_or(const KeyFileGroup& group, std::string_view key, bool fallback);
// A list key; empty when absent.
Result<std::vector<std::string>> list_or_empty(const KeyFileGroup& group, std::string_view key);

}  // namespace tallowen::platform
