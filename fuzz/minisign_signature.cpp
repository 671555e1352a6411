// Fuzz target for the minisign signature-file reader: any bytes are read or refused without a crash, and a
// signature that reads never verifies bytes under a key it was not made with; the version a trusted comment
// carries is read or refused alike.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/minisign.hpp"
#include "platform/version.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  namespace platform = tallowen::platform;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto signature = platform::parse_signature(text);
  (void)platform::parse_public_key(text);
  (void)tallowen::platform::parse_version(text);
  if (signature) {
    if (const auto version = tallowen::platform::version_in_trusted_comment(signature->trusted_comment))
      (void)tallowen::platform::parse_version(*version);
    platform::PublicKey key;  // all zero: no signature in the input can be valid for it
    key.key_id = signature->key_id;
    if (platform::verify(key, *signature, {data, size}, true)) std::abort();
  }
  return 0;
}
