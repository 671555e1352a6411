// Fuzz target for the registry key-file reader: any bytes are either refused or read into a key whose written
// form reads back to the same key, and a file in the written form is written back byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/registry_key_file.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tallowen::platform;
  using tallowen::Result;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const Result<RegistryKeyFile> key = parse_registry_key_file(bytes);
  if (!key) {
    check(key.error().starts_with("registry key file: "));
    return 0;
  }
  check(is_valid_key_name(key->name));
  for (const NamedRegistryValue& value : key->values) {
    check(is_valid_value_name(value.name));
    check(value.value.data.size() <= kMaxValueDataBytes);
  }
  const std::string written = render_registry_key_file(*key);
  // The reader accepts only the writer's canonical form, so writing it again reproduces the input.
  check(written == bytes);
  const Result<RegistryKeyFile> again = parse_registry_key_file(written);
  check(again.has_value() && *again == *key);
  return 0;
}
