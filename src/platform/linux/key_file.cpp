#include "platform/linux/key_file.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/utf8.hpp"

namespace tallowen::platform {

namespace {

using tallowen::fail;

bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

bool has_control(std::string_view text) {
  return std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// A group name: printable text without "[" or "]".
bool valid_group_name(std::string_view name) {
  return !name.empty() && !has_control(name) && name.find_first_of("[]") == std::string_view::npos;
}

// "Key" or "Key[locale]": the key without brackets or "=", the locale not empty.
bool valid_key(std::string_view key) {
  if (key.empty() || has_control(key)) return false;
  const std::size_t open = key.find('[');
  if (open == std::string_view::npos) return key.find(']') == std::string_view::npos;
  if (open == 0 || key.size() < open + 3 || key.back() != ']') return false;
  const std::string_view locale = key.substr(open + 1, key.size() - open - 2);
  return locale.find_first_of("[]") == std::string_view::npos && key.substr(0, open).find(']') == std::string_view::npos;
}

std::string_view getenv_view(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string_view() : std::string_view(value);
}

}  // namespace

std::optional<std::string_view> KeyFileGroup::raw(std::string_view key) const {
  for (const auto& [entry_key, value] : entries) {
    if (entry_key == key) return std::string_view(value);
  }
  return std::nullopt;
}

const KeyFileGroup* KeyFile::group(std::string_view name) const {
  for (const KeyFileGroup& candidate : groups) {
    if (candidate.name == name) return &candidate;
  }
  return nullptr;
}

Result<KeyFile> parse_key_file(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return fail("key file: NUL byte in the text");
  if (!is_valid_utf8(text)) return fail("key file: the text is not UTF-8");
  KeyFile file;
  std::size_t line_number = 0;
  while (!text.empty()) {
    ++line_number;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view content = trim_spaces(line);
    if (content.empty() || content.front() == '#') continue;
    if (content.front() == '[') {
      if (content.back() != ']') return fail(fmt::format("key file line {}: unterminated group header", line_number));
      const std::string_view name = content.substr(1, content.size() - 2);
      if (!valid_group_name(name)) return fail(fmt::format("key file line {}: invalid group name", line_number));
      if (file.group(name) != nullptr)
        return fail(fmt::format("key file line {}: group [{}] given twice", line_number, name));
      file.groups.push_back(KeyFileGroup{std::string(name), {}});
      continue;
    }
    const std::size_t equals = content.find('=');
    if (equals == std::string_view::npos)
      return fail(fmt::format("key file line {}: neither a group header nor Key=Value", line_number));
    const std::string_view key = trim_spaces(content.substr(0, equals));
    if (!valid_key(key)) return fail(fmt::format("key file line {}: invalid key", line_number));
    if (file.groups.empty()) return fail(fmt::format("key file line {}: entry before the first group", line_number));
    KeyFileGroup& group = file.groups.back();
    if (group.raw(key)) return fail(fmt::format("key file line {}: key {} given twice", line_number, key));
    // Spaces after "=" are not part of the value; trailing ones are.
    std::string_view value = line.substr(line.find('=') + 1);
    while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
    group.entries.emplace_back(std::string(key), std::string(value));
  }
  return file;
}

Locale parse_locale(std::string_view text) {
  if (text.empty() || text == "C" || text == "POSIX" || text.starts_with("C.")) return {};
  Locale locale;
  if (const std::size_t at = text.find('@'); at != std::string_view::npos) {
    locale.modifier = std::string(text.substr(at + 1));
    text = text.substr(0, at);
  }
  if (const std::size_t dot = text.find('.'); dot != std::string_view::npos) text = text.substr(0, dot);
  if (const std::size_t underscore = text.find('_'); underscore != std::string_view::npos) {
    locale.country = std::string(text.substr(underscore + 1));
    text = text.substr(0, underscore);
  }
  locale.lang = std::string(text);
  if (locale.lang.empty()) return {};
  return locale;
}

Locale locale_from_environment() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const std::string_view value = getenv_view(name);
    if (!value.empty()) return parse_locale(value);
  }
  return {};
}

Result<std::string> unescape_value(std::string_view raw) {
  std::string value;
  value.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      value += raw[i];
      continue;
    }
    if (++i == raw.size()) return fail("key file value: a lone backslash at the end");
    switch (raw[i]) {
      case 's': value += ' '; break;
      case 'n': value += '\n'; break;
      case 't': value += '\t'; break;
      case 'r': value += '\r'; break;
      case '\\': value += '\\'; break;
      default: return fail(fmt::format("key file value: unknown escape \\{}", raw[i]));
    }
  }
  return value;
}

Result<std::vector<std::string>> split_list_value(std::string_view raw) {
  std::vector<std::string> items;
  std::string item;
  bool pending = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == ';') {
      item += ';';
      ++i;
      pending = true;
    } else if (raw[i] == '\\' && i + 1 < raw.size()) {
      item += raw[i];
      item += raw[++i];
      pending = true;
    } else if (raw[i] == ';') {
      auto value = unescape_value(item);
      if (!value) return fail(value.error());
      items.push_back(std::move(*value));
      item.clear();
      pending = false;
    } else {
      item += raw[i];
      pending = true;
    }
  }
  if (pending) {
    auto value = unescape_value(item);
    if (!value) return fail(value.error());
    items.push_back(std::move(*value));
  }
  return items;
}

Result<bool> parse_boolean(std::string_view raw) {
  if (raw == "true") return true;
  if (raw == "false") return false;
  return fail(fmt::format("key file value: {} is not a boolean", escape_control_characters(raw)));
}

Result<std::optional<std::string>> localized_string(const KeyFileGroup& group, std::string_view key,
                                                     const Locale& locale) {
  std::vector<std::string> candidates;
  if (!locale.lang.empty()) {
    if (!locale.country.empty() && !locale.modifier.empty())
      candidates.push_back(fmt::format("{}[{}_{}@{}]", key, locale.lang, locale.country, locale.modifier));
    if (!locale.country.empty()) candidates.push_back(fmt::format("{}[{}_{}]", key, locale.lang, locale.country));
    if (!locale.modifier.empty()) candidates.push_back(fmt::format("{}[{}@{}]", key, locale.lang, locale.modifier));
    candidates.push_back(fmt::format("{}[{}]", key, locale.lang));
  }
  candidates.emplace_back(key);
  for (const std::string& candidate : candidates) {
    if (const auto raw = group.raw(candidate)) {
      auto value = unescape_value(*raw);
      if (!value) return fail(fmt::format("{}: {}", candidate, value.error()));
      return std::optional<std::string>(std::move(*value));
    }
  }
  return std::optional<std::string>();
}

Result<std::optional<std::string>> plain_string(const KeyFileGroup& group, std::string_view key) {
  const auto raw = group.raw(key);
  if (!raw) return std::optional<std::string>();
  auto value = unescape_value(*raw);
  if (!value) return fail(fmt::format("{}: {}", key, value.error()));
  return std::optional<std::string>(std::move(*value));
}

Result<bool> boolean_or(const KeyFileGroup& group, std::string_view key, bool fallback) {
  const auto raw = group.raw(key);
  if (!raw) return fallback;
  auto value = parse_boolean(*raw);
  if (!value) return fail(fmt::format("{}: {}", key, value.error()));
  return *value;
}

Result<std::vector<std::string>> list_or_empty(const KeyFileGroup& group, std::string_view key) {
  const auto raw = group.raw(key);
  if (!raw) return std::vector<std::string>();
  auto items = split_list_value(*raw);
  if (!items) return fail(fmt::format("{}: {}", key, items.error()));
  return items;
}

}  // namespace tallowen::platform
