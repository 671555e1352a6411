// Fuzz target for the minisign signature-file reader: any bytes are read or refused without a crash, and a
// signature that reads never verifies bytes under a key it was not made with.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  namespace minisign = tallowen::platform::minisign;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto signature = minisign::parse_signature(text);
  (void)minisign::parse_public_key(text);
  if (signature) {
    minisign::PublicKey key;  // all zero: no signature in the input can be valid for it
    key.key_id = signature->key_id;
    if (minisign::verify(key, *signature, {data, size}, true)) std::abort();
  }
  return 0;
}
