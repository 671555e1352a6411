#include "platform/registry_key_file.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "platform/ascii.hpp"
#include "platform/utf8.hpp"

namespace tallowen::platform {

namespace {

constexpr std::string_view kHeader = "tallowen-registry-key 1";
constexpr std::string_view kHexDigits = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_encode(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= '!' && byte <= '~' && byte != '%') {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02X}", byte);
    }
  }
  return out;
}

// The decoded name, or nothing when the field is not in the writer's canonical form.
std::optional<std::string> percent_decode(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    const char c = field[i];
    if (c != '%') {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < '!' || byte > '~') return std::nullopt;
      out.push_back(c);
      continue;
    }
    if (i + 2 >= field.size()) return std::nullopt;
    const char high = field[i + 1];
    const char low = field[i + 2];
    // Canonical form: upper-case digits, and only for bytes the writer encodes.
    if ((high >= 'a' && high <= 'f') || (low >= 'a' && low <= 'f')) return std::nullopt;
    const int h = hex_value(high);
    const int l = hex_value(low);
    if (h < 0 || l < 0) return std::nullopt;
    const auto byte = static_cast<unsigned char>(h * 16 + l);
    if (byte >= '!' && byte <= '~' && byte != '%') return std::nullopt;
    out.push_back(static_cast<char>(byte));
    i += 2;
  }
  return out;
}

std::string hex_encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out.push_back(kHexDigits[byte >> 4]);
    out.push_back(kHexDigits[byte & 0x0F]);
  }
  return out;
}

std::optional<std::string> hex_decode(std::string_view field) {
  if (field.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(field.size() / 2);
  for (std::size_t i = 0; i < field.size(); i += 2) {
    if (kHexDigits.find(field[i]) == std::string_view::npos || kHexDigits.find(field[i + 1]) == std::string_view::npos) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(hex_value(field[i]) * 16 + hex_value(field[i + 1])));
  }
  return out;
}

// A decimal number without sign or leading zero that fits 32 bits.
std::optional<uint32_t> parse_type(std::string_view field) {
  if (field.empty() || (field.size() > 1 && field.front() == '0')) return std::nullopt;
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

// The fields of a line split at every single space.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t space = line.find(' ', start);
    if (space == std::string_view::npos) {
      fields.push_back(line.substr(start));
      return fields;
    }
    fields.push_back(line.substr(start, space - start));
    start = space + 1;
  }
}

std::unexpected<std::string> refuse(std::string_view what, std::size_t line) {
  return fail(fmt::format("registry key file: {} (line {})", what, line));
}

}  // namespace

bool registry_names_equal(std::string_view a, std::string_view b) {
  return equal_ignoring_ascii_case(a, b);
}

bool is_valid_key_name(std::string_view name) {
  return !name.empty() && name.size() <= kMaxKeyNameBytes && name.find('\0') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && is_valid_utf8(name);
}

bool is_valid_value_name(std::string_view name) {
  return name.size() <= kMaxValueNameBytes && name.find('\0') == std::string_view::npos && is_valid_utf8(name);
}

Result<RegistryKeyFile> parse_registry_key_file(std::string_view bytes) {
  if (bytes.size() > kMaxKeyFileBytes) return refuse("file too large", 1);
  RegistryKeyFile key;
  std::size_t number = 0;
  std::size_t at = 0;
  while (at < bytes.size()) {
    ++number;
    const std::size_t end = bytes.find('\n', at);
    if (end == std::string_view::npos) return refuse("line without an ending line feed", number);
    const std::string_view line = bytes.substr(at, end - at);
    at = end + 1;

    if (number == 1) {
      if (line != kHeader) return refuse("not a registry key file", number);
      continue;
    }
    const std::vector<std::string_view> fields = split_fields(line);
    if (number == 2) {
      if (fields.size() != 2 || fields[0] != "name") return refuse("the key's name line is missing", number);
      std::optional<std::string> name = percent_decode(fields[1]);
      if (!name || !is_valid_key_name(*name)) return refuse("invalid key name", number);
      key.name = std::move(*name);
      continue;
    }
    if (fields.size() != 4 || fields[0] != "value") return refuse("unknown line", number);
    std::optional<std::string> name = percent_decode(fields[1]);
    if (!name || !is_valid_value_name(*name)) return refuse("invalid value name", number);
    const std::optional<uint32_t> type = parse_type(fields[2]);
    if (!type) return refuse("invalid value type", number);
    std::optional<std::string> data = hex_decode(fields[3]);
    if (!data) return refuse("invalid value data", number);
    if (data->size() > kMaxValueDataBytes) return refuse("value data too large", number);
    const bool duplicate = std::ranges::any_of(
        key.values, [&](const NamedRegistryValue& value) { return registry_names_equal(value.name, *name); });
    if (duplicate) return refuse("value name given twice", number);
    key.values.push_back({std::move(*name), RegistryValue{*type, std::move(*data)}});
  }
  if (number < 2) return refuse(number == 0 ? "empty file" : "the key's name line is missing", number + 1);
  return key;
}

std::string render_registry_key_file(const RegistryKeyFile& key) {
  std::string out(kHeader);
  out += "\nname ";
  out += percent_encode(key.name);
  out += '\n';
  for (const NamedRegistryValue& value : key.values) {
    out += fmt::format("value {} {} {}\n", percent_encode(value.name), value.value.type, hex_encode(value.value.data));
  }
  return out;
}

}  // namespace tallowen::platform
