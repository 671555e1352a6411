#include "support/update_signer.hpp"

#include <sodium.h>

#include <stdexcept>
#include <vector>

namespace tallowen::test {

std::string base64_of(std::string_view bytes) {
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();  // the terminating NUL
  return text;
}

UpdateSigner::UpdateSigner() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
  crypto_sign_keypair(public_key_.data(), secret_key_.data());
  randombytes_buf(key_id_.data(), key_id_.size());
}

std::string UpdateSigner::public_key_file() const {
  std::string bytes = "Ed";
  bytes.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
  bytes.append(reinterpret_cast<const char*>(public_key_.data()), public_key_.size());
  return "untrusted comment: minisign public key of a test run\n" + base64_of(bytes) + "\n";
}

std::string UpdateSigner::public_key_base64() const { return base64_of(public_key_file()); }

std::string UpdateSigner::signature_file(std::string_view data, std::string_view version, bool prehashed) const {
  std::vector<uint8_t> message(data.begin(), data.end());
  if (prehashed) {
    std::vector<uint8_t> digest(64);
    crypto_generichash(digest.data(), digest.size(), message.data(), message.size(), nullptr, 0);
    message = std::move(digest);
  }
  std::array<uint8_t, 64> signature{};
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret_key_.data());
  std::string line = prehashed ? "ED" : "Ed";
  line.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
  line.append(reinterpret_cast<const char*>(signature.data()), signature.size());

  std::string comment = "timestamp:1800000000";
  if (!version.empty()) comment += "\tversion:" + std::string(version);
  std::vector<uint8_t> global_message(signature.begin(), signature.end());
  global_message.insert(global_message.end(), comment.begin(), comment.end());
  std::array<uint8_t, 64> global{};
  crypto_sign_detached(global.data(), nullptr, global_message.data(), global_message.size(), secret_key_.data());
  return "untrusted comment: signature from a test key\n" + base64_of(line) + "\ntrusted comment: " + comment +
         "\n" + base64_of(std::string_view(reinterpret_cast<const char*>(global.data()), global.size())) + "\n";
}

std::string UpdateSigner::signature_base64(std::string_view data, std::string_view version, bool prehashed) const {
  return base64_of(signature_file(data, version, prehashed));
}

}  // namespace tallowen::test
