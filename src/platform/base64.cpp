/*
 * Converts bytes to padded Base64 text and back through libsodium, each way sizing a string up
 * front and trimming it to the real length.
 */
#include "platform/base64.hpp"

#include <sodium.h>

#include <fmt/format.h>

namespace tallowen::platform {

std::string base64_encode(std::string_view bytes) {
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
}

Result<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail("the length is not a multiple of 4");
  // An upper bound, since padding makes the result shorter: "TQ==" reserves 3 bytes and length
  // comes back as 1.
  std::string bytes(text.size() / 4 * 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium can stop at leftover text and still report success, as after
  // the padding in "TQ==TQ==", so the end is compared too.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                        nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    const std::size_t at = end != nullptr ? static_cast<std::size_t>(end - text.data()) : 0;
    return fail(fmt::format("invalid Base64 at offset {}", at));
  }
  bytes.resize(length);
  return bytes;
}

}  // namespace tallowen::platform
