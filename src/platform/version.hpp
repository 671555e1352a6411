// Release versions: strict MAJOR.MINOR.PATCH text (digits only, no leading zeros), ordered by number, and the
// version a signed update carries in its trusted comment ("...\tversion:0.3.54\t...").
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tallowen::platform {

struct Version {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
  auto operator<=>(const Version&) const = default;
};

std::optional<Version> parse_version(std::string_view text);

// The text of the "version:" field of a tab-separated trusted comment; none when it has no such field.
std::optional<std::string> version_in_trusted_comment(std::string_view comment);

}  // namespace tallowen::platform
