// ASCII case folding for protocol and file names: A-Z lower-cased, every other byte (UTF-8 included) unchanged,
// whatever the process's locale.
#pragma once

#include <string>
#include <string_view>

namespace tallowen::platform {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text);

// Equal once both are ASCII lower-cased.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace tallowen::platform
