// Fuzz target for the minisign signature-file reader and check. The input is a signature file, then a line
// "--", then the signed bytes. The only key is the target's own, generated from a fixed seed. Ed25519 signatures
// are deterministic and libsodium takes only the canonical one, so a signature must verify exactly when it is
// the one this key makes over those bytes (or their hash, prehashed) with the global signature it makes over
// that and the trusted comment; a legacy one only where legacy is allowed. The generated seeds are such valid
// signatures, so the success path is reached and asserted. The version a trusted comment carries is read or
// refused alike.
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "generated_seeds.hpp"
#include "platform/minisign.hpp"
#include "platform/version.hpp"

namespace {

namespace platform = tallowen::platform;

constexpr std::string_view kSeparator = "\n--\n";

struct Signer {
  platform::PublicKey key;
  std::array<uint8_t, 64> secret{};

  Signer() {
    if (sodium_init() < 0) std::abort();
    std::array<uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(0x5a ^ i);
    crypto_sign_seed_keypair(key.key.data(), secret.data(), seed.data());
    key.key_id = {0x74, 0x61, 0x6c, 0x6c, 0x6f, 0x77, 0x65, 0x6e};
  }

  // The signature this key makes over the bytes, and its global signature over that and the comment.
  std::pair<std::array<uint8_t, 64>, std::array<uint8_t, 64>> sign(std::string_view bytes, bool prehashed,
                                                                   std::string_view comment) const {
    std::vector<uint8_t> message(bytes.begin(), bytes.end());
    if (prehashed) {
      std::vector<uint8_t> digest(64);
      crypto_generichash(digest.data(), digest.size(), message.data(), message.size(), nullptr, 0);
      message = std::move(digest);
    }
    std::array<uint8_t, 64> signature{};
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret.data());
    std::vector<uint8_t> global_message(signature.begin(), signature.end());
    global_message.insert(global_message.end(), comment.begin(), comment.end());
    std::array<uint8_t, 64> global{};
    crypto_sign_detached(global.data(), nullptr, global_message.data(), global_message.size(), secret.data());
    return {signature, global};
  }
};

const Signer& signer() {
  static const Signer instance;
  return instance;
}

std::string base64(const uint8_t* bytes, std::size_t size) {
  std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();
  return text;
}

// A signature file as minisign writes it, then the separator and the bytes.
std::string signed_input(std::string_view bytes, bool prehashed, std::string_view comment) {
  const auto [signature, global] = signer().sign(bytes, prehashed, comment);
  std::vector<uint8_t> line = {static_cast<uint8_t>('E'), static_cast<uint8_t>(prehashed ? 'D' : 'd')};
  line.insert(line.end(), signer().key.key_id.begin(), signer().key.key_id.end());
  line.insert(line.end(), signature.begin(), signature.end());
  return "untrusted comment: signature from the fuzz key\n" + base64(line.data(), line.size()) +
         "\ntrusted comment: " + std::string(comment) + "\n" + base64(global.data(), global.size()) +
         std::string(kSeparator) + std::string(bytes);
}

void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

std::vector<std::string> generated_seeds() {
  return {signed_input("tallowen 0.3.54 installer bytes", true, "timestamp:1800000000\tversion:0.3.54"),
          signed_input("legacy signed bytes", false, "timestamp:1700000000"), signed_input("", true, "")};
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  write_generated_seeds(*argc, *argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t separator = input.find(kSeparator);
  const std::string_view text = input.substr(0, separator);
  const std::string_view bytes =
      separator == std::string_view::npos ? std::string_view() : input.substr(separator + kSeparator.size());

  (void)platform::parse_public_key(text);
  (void)platform::parse_version(text);
  const auto signature = platform::parse_signature(text);
  // The inputs the key made itself must read and pass: the success path is taken, not only allowed.
  static const std::vector<std::string> valid = generated_seeds();
  const bool one_of_the_keys_own = std::find(valid.begin(), valid.end(), input) != valid.end();
  check(signature.has_value() || !one_of_the_keys_own, "a signature the key made does not read");
  if (!signature) return 0;
  if (const auto version = platform::version_in_trusted_comment(signature->trusted_comment))
    (void)platform::parse_version(*version);

  const auto [expected, expected_global] = signer().sign(bytes, signature->prehashed, signature->trusted_comment);
  const bool made_by_the_key = signature->key_id == signer().key.key_id && signature->signature == expected &&
                               signature->global_signature == expected_global;
  const std::span<const uint8_t> signed_bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  check(made_by_the_key || !one_of_the_keys_own, "the key's own signature is not the one it makes");
  check(platform::verify(signer().key, *signature, signed_bytes, true).has_value() == made_by_the_key,
        "verify disagrees with the key's own signature (legacy allowed)");
  check(platform::verify(signer().key, *signature, signed_bytes, false).has_value() ==
            (made_by_the_key && signature->prehashed),
        "verify disagrees with the key's own signature (legacy refused)");
  return 0;
}
