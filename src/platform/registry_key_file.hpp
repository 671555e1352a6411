// The file that holds one key of the emulated registry: the key's name as it was created and its values with
// their raw types and bytes. The reader is strict, since the files lie on disk where anyone with root can edit
// them: any deviation from the form the writer produces is refused.
//
//   tallowen-registry-key 1
//   name <key name>
//   value <value name> <type number> <data in lower-case hexadecimal>
//
// Names are percent-encoded: every byte outside "!".."~" and every "%" is written as "%" and two upper-case
// hexadecimal digits. The value name of the default value is the empty field. Every line ends in LF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace tallowen::platform {

// Value types, numbered as the Windows registry numbers them.
inline constexpr uint32_t kRegNone = 0;
inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegExpandSz = 2;
inline constexpr uint32_t kRegBinary = 3;
inline constexpr uint32_t kRegDword = 4;
inline constexpr uint32_t kRegDwordBigEndian = 5;
inline constexpr uint32_t kRegMultiSz = 7;
inline constexpr uint32_t kRegQword = 11;

// Limits of the Windows registry: key names of at most 255 characters, value names of at most 16,383. Data is
// bounded here by 1 MiB per value and 8 MiB per key file.
inline constexpr std::size_t kMaxKeyNameBytes = 255;
inline constexpr std::size_t kMaxValueNameBytes = 16'383;
inline constexpr std::size_t kMaxValueDataBytes = 1u << 20;
inline constexpr std::size_t kMaxKeyFileBytes = 8u << 20;

struct RegistryValue {
  uint32_t type = kRegNone;
  std::string data;  // the raw bytes, as a Windows program would have written them
  bool operator==(const RegistryValue&) const = default;
};

struct NamedRegistryValue {
  std::string name;
  RegistryValue value;
  bool operator==(const NamedRegistryValue&) const = default;
};

struct RegistryKeyFile {
  std::string name;                       // the key's own name (its last path component), case kept
  std::vector<NamedRegistryValue> values;  // in the order they were first set
  bool operator==(const RegistryKeyFile&) const = default;
};

// Whether two key or value names are equal without regard to the case of ASCII letters.
bool registry_names_equal(std::string_view a, std::string_view b);

// A key name the registry accepts: 1 to 255 bytes of UTF-8 without NUL and without "\".
bool is_valid_key_name(std::string_view name);
// A value name the registry accepts: up to 16,383 bytes of UTF-8 without NUL (empty: the default value).
bool is_valid_value_name(std::string_view name);

// Reads a key file. Errors "registry key file: {what is wrong} (line N)".
Result<RegistryKeyFile> parse_registry_key_file(std::string_view bytes);

// Writes a key file; parse_registry_key_file gives the same record back for any record with valid names,
// distinct value names and bounded data.
std::string render_registry_key_file(const RegistryKeyFile& key);

}  // namespace tallowen::platform
