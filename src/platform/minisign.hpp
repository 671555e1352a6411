// Minisign signatures: the public-key and signature file texts, and the check of a byte string against them.
// A signature is Ed25519 over the bytes ("Ed", legacy) or over their BLAKE2b-512 hash ("ED", prehashed); its
// trusted comment is signed by a second, global signature over the first signature and the comment.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace tallowen::platform {

struct PublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED"; false for the legacy "Ed"
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<uint8_t, 64> global_signature{};
};

// The text of a public-key file: an optional "untrusted comment: " line, then the Base64 key line.
Result<PublicKey> parse_public_key(std::string_view text);

// The text of a signature file: "untrusted comment: ...", the signature line, "trusted comment: ...", the
// global signature line (a final line feed is optional; carriage returns before line feeds are ignored).
Result<Signature> parse_signature(std::string_view text);

// Passes when the signature was made by that key over exactly these bytes and its trusted comment is intact.
// A legacy signature passes only when `allow_legacy` is set.
Status verify(const PublicKey& key, const Signature& signature, std::span<const uint8_t> data, bool allow_legacy);

// The BLAKE2b-512 hash a prehashed signature signs, taken block by block (a file is never held whole).
class PrehashedDigest {
 public:
  PrehashedDigest();
  ~PrehashedDigest();
  PrehashedDigest(const PrehashedDigest&) = delete;
  PrehashedDigest& operator=(const PrehashedDigest&) = delete;

  void update(std::span<const uint8_t> block);
  // The hash of every block given; the digest is used up.
  std::array<uint8_t, 64> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// What can be checked before any byte of the data: that the key made the signature (its key id) and that the
// trusted comment is intact (its own signature).
Status check_trusted_comment(const PublicKey& key, const Signature& signature);

// verify for data given block by block, so that a file is never held whole: a prehashed signature over the
// BLAKE2b-512 hash of the blocks, a legacy one over the blocks themselves (Ed25519 hashes what it signs as it
// comes). Besides, the BLAKE2b-512 hash of the data, by which the same data is recognised again.
class StreamingCheck {
 public:
  StreamingCheck(const PublicKey& key, const Signature& signature);
  ~StreamingCheck();
  StreamingCheck(const StreamingCheck&) = delete;
  StreamingCheck& operator=(const StreamingCheck&) = delete;

  void update(std::span<const uint8_t> block);
  // Passes when the signature was made by the key over exactly the blocks given and its trusted comment is
  // intact; `data_hash` then holds their hash. The check is used up.
  Status finish(std::array<uint8_t, 64>& data_hash);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tallowen::platform
