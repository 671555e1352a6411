// Registry data in the forms Windows programs write: text as UTF-16LE with its terminating NUL, a list of texts
// each followed by a NUL and one more NUL at the end, a 32-bit number little-endian.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry_key_file.hpp"

namespace tallowen::platform {

RegistryValue sz_value(std::string_view text);
RegistryValue multi_sz_value(const std::vector<std::string>& texts);
RegistryValue dword_value(uint32_t number);

// The text of a REG_SZ, REG_EXPAND_SZ or REG_MULTI_SZ value, trailing NULs dropped; nothing for another type or
// data that is not UTF-16.
std::optional<std::string> value_text(const RegistryValue& value);

// The strings of a REG_MULTI_SZ value (trailing NULs dropped, split at each NUL); nothing for another type.
std::optional<std::vector<std::string>> value_strings(const RegistryValue& value);

}  // namespace tallowen::platform
