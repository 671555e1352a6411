#include "apps/names.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <vector>

#include "platform/ascii.hpp"
#include "platform/utf8.hpp"

namespace tallowen::apps {

namespace {

std::string unicode_lower(std::string_view text) {
  std::string lower;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lower);
  return lower;
}

std::string unicode_upper(std::string_view text) {
  std::string upper;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(upper);
  return upper;
}

// The words of the text, split at Unicode white space; bytes that are not UTF-8 are never white space.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t start = -1;
  for (int32_t i = 0; i < length;) {
    const int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    const bool space = c >= 0 && tallowen::platform::is_unicode_white_space(static_cast<char32_t>(c));
    if (space && start >= 0) {
      words.push_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
      start = -1;
    } else if (!space && start < 0) {
      start = at;
    }
  }
  if (start >= 0) words.push_back(text.substr(static_cast<std::size_t>(start)));
  return words;
}

}  // namespace

std::string app_id_for_file_name(std::string_view file_name) {
  std::string id = platform::ascii_lower(file_name);
  if (!id.ends_with(".exe")) id += ".exe";
  return id;
}

std::string pretty_exe_name(std::string_view file_name) {
  if (file_name.ends_with(".exe") || file_name.ends_with(".EXE")) file_name.remove_suffix(4);
  std::string spaced(file_name);
  for (char& c : spaced) {
    if (c == '-' || c == '_') c = ' ';
  }
  std::string pretty;
  for (const std::string_view word : split_words(spaced)) {
    if (!pretty.empty()) pretty += ' ';
    const auto* bytes = reinterpret_cast<const uint8_t*>(word.data());
    int32_t first_end = 0;
    UChar32 c = 0;
    U8_NEXT(bytes, first_end, static_cast<int32_t>(word.size()), c);
    if (c < 0) {
      pretty += word;  // not UTF-8: kept as it is
      continue;
    }
    pretty += unicode_upper(word.substr(0, static_cast<std::size_t>(first_end)));
    pretty += word.substr(static_cast<std::size_t>(first_end));
  }
  return pretty;
}

std::string name_sort_key(std::string_view name) { return unicode_lower(name); }

}  // namespace tallowen::apps
