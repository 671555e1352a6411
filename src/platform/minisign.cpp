#include "platform/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace tallowen::platform {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// The lines of a text, without their line feeds and a carriage return before them; a final line feed ends the
// last line rather than starting an empty one.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Standard Base64 with padding that decodes to exactly `size` bytes.
std::optional<std::vector<uint8_t>> decode_exact(std::string_view text, std::size_t size) {
  if (sodium_init() < 0) return std::nullopt;
  std::vector<uint8_t> bytes(size + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || length != size)
    return std::nullopt;
  bytes.resize(size);
  return bytes;
}

template <std::size_t N>
void copy_into(std::array<uint8_t, N>& target, const uint8_t* source) {
  std::copy(source, source + N, target.begin());
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
  std::vector<std::string_view> lines = split_lines(text);
  if (!lines.empty() && lines.front().starts_with(kUntrusted)) lines.erase(lines.begin());
  if (lines.size() != 1) return fail("a public key is one line of Base64 after its comment");
  const auto bytes = decode_exact(lines.front(), 2 + 8 + 32);
  if (!bytes) return fail("the public key is not Base64 of 42 bytes");
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return fail("the public key is not an Ed25519 key");
  PublicKey key;
  copy_into(key.key_id, bytes->data() + 2);
  copy_into(key.key, bytes->data() + 10);
  return key;
}

Result<Signature> parse_signature(std::string_view text) {
  const std::vector<std::string_view> lines = split_lines(text);
  if (lines.size() != 4) return fail("a signature file has four lines");
  if (!lines[0].starts_with(kUntrusted)) return fail("the first line is not an untrusted comment");
  if (!lines[2].starts_with(kTrusted)) return fail("the third line is not a trusted comment");
  const auto bytes = decode_exact(lines[1], 2 + 8 + 64);
  if (!bytes) return fail("the signature is not Base64 of 74 bytes");
  Signature signature;
  if ((*bytes)[0] == 'E' && (*bytes)[1] == 'D') signature.prehashed = true;
  else if ((*bytes)[0] == 'E' && (*bytes)[1] == 'd') signature.prehashed = false;
  else return fail("unknown signature algorithm");
  copy_into(signature.key_id, bytes->data() + 2);
  copy_into(signature.signature, bytes->data() + 10);
  signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  const auto global = decode_exact(lines[3], 64);
  if (!global) return fail("the global signature is not Base64 of 64 bytes");
  copy_into(signature.global_signature, global->data());
  return signature;
}

namespace {

// The checks of every signature before its message: the library, the key, the kind.
Status check_signature_kind(const PublicKey& key, const Signature& signature, bool allow_legacy) {
  if (sodium_init() < 0) return fail("the signature library could not start");
  if (signature.key_id != key.key_id) return fail("the signature was made with another key");
  if (!signature.prehashed && !allow_legacy) return fail("legacy signatures are not accepted");
  return {};
}

// The global signature over the signature and its trusted comment.
Status check_comment(const PublicKey& key, const Signature& signature) {
  std::vector<uint8_t> signed_comment(signature.signature.begin(), signature.signature.end());
  signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), signed_comment.data(), signed_comment.size(),
                                  key.key.data()) != 0)
    return fail("the trusted comment does not match its signature");
  return {};
}

// The signature over its message (the data, or their hash), then the global signature over the comment.
Status check_signed(const PublicKey& key, const Signature& signature, std::span<const uint8_t> message) {
  if (crypto_sign_verify_detached(signature.signature.data(), message.data(), message.size(), key.key.data()) != 0)
    return fail("the signature does not match the data");
  return check_comment(key, signature);
}

}  // namespace

Status verify(const PublicKey& key, const Signature& signature, std::span<const uint8_t> data, bool allow_legacy) {
  if (Status kind = check_signature_kind(key, signature, allow_legacy); !kind) return kind;
  if (!signature.prehashed) return check_signed(key, signature, data);
  PrehashedDigest digest;
  digest.update(data);
  return check_signed(key, signature, digest.finish());
}

struct PrehashedDigest::State {
  crypto_generichash_state hash;
};

PrehashedDigest::PrehashedDigest() : state_(std::make_unique<State>()) {
  static_assert(crypto_generichash_BYTES_MAX == 64);
  // Started, the library hashes with its fastest code; verify_prehashed refuses when it could not start.
  static_cast<void>(sodium_init() >= 0);
  crypto_generichash_init(&state_->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
}

PrehashedDigest::~PrehashedDigest() = default;

void PrehashedDigest::update(std::span<const uint8_t> block) {
  crypto_generichash_update(&state_->hash, block.data(), block.size());
}

std::array<uint8_t, 64> PrehashedDigest::finish() {
  std::array<uint8_t, 64> hash{};
  crypto_generichash_final(&state_->hash, hash.data(), hash.size());
  return hash;
}

Status check_trusted_comment(const PublicKey& key, const Signature& signature) {
  if (Status kind = check_signature_kind(key, signature, true); !kind) return kind;
  return check_comment(key, signature);
}

namespace {

// Ed25519 verification of a message given in pieces, as crypto_sign_verify_detached does it whole: the
// signature (R, S) holds when [S]B - [k]A encodes as R, with k = SHA-512(R || A || message) reduced. S must be
// below the group order, R and A valid points of the main subgroup.
class Ed25519Stream {
 public:
  Ed25519Stream(const std::array<uint8_t, 32>& key, const std::array<uint8_t, 64>& signature)
      : key_(key), signature_(signature) {
    crypto_hash_sha512_init(&hash_);
    crypto_hash_sha512_update(&hash_, signature_.data(), 32);
    crypto_hash_sha512_update(&hash_, key_.data(), key_.size());
  }
  void update(std::span<const uint8_t> block) { crypto_hash_sha512_update(&hash_, block.data(), block.size()); }
  bool holds() {
    const uint8_t* r = signature_.data();
    const uint8_t* s = signature_.data() + 32;
    std::array<uint8_t, 64> wide{};
    std::copy(s, s + 32, wide.begin());
    std::array<uint8_t, 32> reduced{};
    crypto_core_ed25519_scalar_reduce(reduced.data(), wide.data());
    if (sodium_memcmp(reduced.data(), s, 32) != 0) return false;  // S not below the group order
    if (crypto_core_ed25519_is_valid_point(r) != 1 || crypto_core_ed25519_is_valid_point(key_.data()) != 1) {
      return false;
    }
    std::array<uint8_t, 64> digest{};
    crypto_hash_sha512_final(&hash_, digest.data());
    std::array<uint8_t, 32> k{};
    crypto_core_ed25519_scalar_reduce(k.data(), digest.data());
    std::array<uint8_t, 32> s_b{};
    std::array<uint8_t, 32> k_a{};
    std::array<uint8_t, 32> check{};
    if (crypto_scalarmult_ed25519_base_noclamp(s_b.data(), s) != 0 ||
        crypto_scalarmult_ed25519_noclamp(k_a.data(), k.data(), key_.data()) != 0 ||
        crypto_core_ed25519_sub(check.data(), s_b.data(), k_a.data()) != 0) {
      return false;
    }
    return sodium_memcmp(check.data(), r, 32) == 0;
  }

 private:
  std::array<uint8_t, 32> key_;
  std::array<uint8_t, 64> signature_;
  crypto_hash_sha512_state hash_;
};

}  // namespace

struct StreamingCheck::State {
  PublicKey key;
  Signature signature;
  PrehashedDigest data_hash;
  std::optional<Ed25519Stream> legacy;  // a legacy signature's own hash of the data
};

StreamingCheck::StreamingCheck(const PublicKey& key, const Signature& signature)
    : state_(std::make_unique<State>()) {
  state_->key = key;
  state_->signature = signature;
  if (!signature.prehashed) state_->legacy.emplace(key.key, signature.signature);
}

StreamingCheck::~StreamingCheck() = default;

void StreamingCheck::update(std::span<const uint8_t> block) {
  state_->data_hash.update(block);
  if (state_->legacy) state_->legacy->update(block);
}

Status StreamingCheck::finish(std::array<uint8_t, 64>& data_hash) {
  data_hash = state_->data_hash.finish();
  if (Status kind = check_signature_kind(state_->key, state_->signature, true); !kind) return kind;
  if (state_->legacy) {
    if (!state_->legacy->holds()) return fail("the signature does not match the data");
    return check_comment(state_->key, state_->signature);
  }
  return check_signed(state_->key, state_->signature, data_hash);
}

}  // namespace tallowen::platform
