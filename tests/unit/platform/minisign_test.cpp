// Minisign files written here with a fresh key pair, then parsed and checked; every damage is refused.
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "platform/minisign.hpp"

namespace tallowen::platform {
namespace {

std::string base64(const std::vector<uint8_t>& bytes) {
  std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();  // the terminating NUL
  return text;
}

// A key pair with its id, and the minisign files it writes.
struct Signer {
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};
  std::array<uint8_t, 8> key_id{};

  Signer() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(public_key.data(), secret_key.data());
    randombytes_buf(key_id.data(), key_id.size());
  }

  std::string public_key_file() const {
    std::vector<uint8_t> bytes{'E', 'd'};
    bytes.insert(bytes.end(), key_id.begin(), key_id.end());
    bytes.insert(bytes.end(), public_key.begin(), public_key.end());
    return "untrusted comment: minisign public key\n" + base64(bytes) + "\n";
  }

  std::array<uint8_t, 64> sign(const std::vector<uint8_t>& message) const {
    std::array<uint8_t, 64> signature{};
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret_key.data());
    return signature;
  }

  std::string signature_file(const std::string& data, bool prehashed, const std::string& comment) const {
    std::vector<uint8_t> message(data.begin(), data.end());
    if (prehashed) {
      std::vector<uint8_t> digest(64);
      crypto_generichash(digest.data(), digest.size(), message.data(), message.size(), nullptr, 0);
      message = digest;
    }
    const auto signature = sign(message);
    std::vector<uint8_t> line{'E', static_cast<uint8_t>(prehashed ? 'D' : 'd')};
    line.insert(line.end(), key_id.begin(), key_id.end());
    line.insert(line.end(), signature.begin(), signature.end());
    std::vector<uint8_t> global_message(signature.begin(), signature.end());
    global_message.insert(global_message.end(), comment.begin(), comment.end());
    const auto global = sign(global_message);
    return "untrusted comment: signature from minisign secret key\n" + base64(line) + "\ntrusted comment: " +
           comment + "\n" + base64(std::vector<uint8_t>(global.begin(), global.end())) + "\n";
  }
};

std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// Flips one Base64 character of the given line so that the decoded bytes change.
std::string damage_line(std::string file, int line_index) {
  std::size_t start = 0;
  for (int i = 0; i < line_index; ++i) start = file.find('\n', start) + 1;
  file[start + 20] = file[start + 20] == 'A' ? 'B' : 'A';
  return file;
}

const std::string kData = "the installer's bytes";
const std::string kComment = "timestamp:1700000000\tfile:tallowen_0.3.54_amd64.deb\tversion:0.3.54";

TEST(Minisign, GoodSignaturesOfBothKindsVerify) {
  const Signer signer;
  const auto key = parse_public_key(signer.public_key_file());
  ASSERT_TRUE(key.has_value()) << key.error();
  for (bool prehashed : {true, false}) {
    const auto signature = parse_signature(signer.signature_file(kData, prehashed, kComment));
    ASSERT_TRUE(signature.has_value()) << signature.error();
    EXPECT_EQ(signature->prehashed, prehashed);
    EXPECT_EQ(signature->trusted_comment, kComment);
    const auto verified = verify(*key, *signature, bytes_of(kData), true);
    EXPECT_TRUE(verified.has_value()) << verified.error();
  }
}

TEST(Minisign, AHashTakenBlockByBlockVerifiesAPrehashedSignature) {
  const Signer signer;
  const auto key = parse_public_key(signer.public_key_file());
  const auto signature = parse_signature(signer.signature_file(kData, true, kComment));
  const auto legacy = parse_signature(signer.signature_file(kData, false, kComment));
  ASSERT_TRUE(key.has_value() && signature.has_value() && legacy.has_value());
  const std::vector<uint8_t> data = bytes_of(kData);
  const auto hash_of = [&](std::size_t block) {
    PrehashedDigest digest;
    for (std::size_t at = 0; at < data.size(); at += block) {
      digest.update(std::span(data).subspan(at, std::min(block, data.size() - at)));
    }
    return digest.finish();
  };
  for (const std::size_t block : {std::size_t{1}, std::size_t{7}, data.size()}) {
    SCOPED_TRACE(block);
    const auto verified = verify_prehashed(*key, *signature, hash_of(block));
    EXPECT_TRUE(verified.has_value()) << verified.error();
  }
  std::array<uint8_t, 64> other = hash_of(data.size());
  other[0] ^= 1;
  EXPECT_EQ(verify_prehashed(*key, *signature, other).error(), "the signature does not match the data");
  EXPECT_EQ(verify_prehashed(*key, *legacy, hash_of(data.size())).error(),
            "a legacy signature signs the data, not its hash");
}

TEST(Minisign, DamageAnywhereIsRefused) {
  const Signer signer;
  const Signer stranger;
  const std::string good = signer.signature_file(kData, true, kComment);
  struct Case {
    const char* label;
    std::string key_file;
    std::string signature_file;
    std::string data;
    bool allow_legacy;
    std::string error;
  };
  std::string other_comment = good;
  other_comment.replace(other_comment.find("0.3.54\n"), 6, "9.9.99");
  const Case cases[] = {
      {"a flipped byte in the data", signer.public_key_file(), good, "the installer's bytez", true,
       "the signature does not match the data"},
      {"a flipped byte in the signature", signer.public_key_file(), damage_line(good, 1), kData, true,
       "the signature does not match the data"},
      {"another trusted comment", signer.public_key_file(), other_comment, kData, true,
       "the trusted comment does not match its signature"},
      {"a damaged global signature", signer.public_key_file(), damage_line(good, 3), kData, true,
       "the trusted comment does not match its signature"},
      {"another key", stranger.public_key_file(), good, kData, true, "the signature was made with another key"},
      {"legacy when not allowed", signer.public_key_file(), signer.signature_file(kData, false, kComment), kData,
       false, "legacy signatures are not accepted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto key = parse_public_key(c.key_file);
    const auto signature = parse_signature(c.signature_file);
    ASSERT_TRUE(key.has_value() && signature.has_value());
    const auto verified = verify(*key, *signature, bytes_of(c.data), c.allow_legacy);
    ASSERT_FALSE(verified.has_value());
    EXPECT_EQ(verified.error(), c.error);
  }
}

TEST(Minisign, MalformedFilesAreRefusedWhenRead) {
  const Signer signer;
  const std::string good = signer.signature_file(kData, true, kComment);
  const std::string signature_line = good.substr(good.find('\n') + 1, good.find('\n', good.find('\n') + 1) - good.find('\n') - 1);
  struct Case {
    const char* label;
    std::string text;
    std::string error;
  };
  const Case signatures[] = {
      {"empty", "", "a signature file has four lines"},
      {"truncated after the trusted comment", good.substr(0, good.rfind("trusted comment")) + "trusted comment: x",
       "a signature file has four lines"},
      {"no untrusted comment", "comment\n" + good.substr(good.find('\n') + 1), "the first line is not an untrusted comment"},
      {"no trusted comment", [&] { std::string t = good; t.replace(t.find("trusted comment: t"), 8, "xxxxxxxx"); return t; }(),
       "the third line is not a trusted comment"},
      {"short signature line", [&] { std::string t = good; t.erase(t.find(signature_line) + 8, 4); return t; }(),
       "the signature is not Base64 of 74 bytes"},
      {"unknown algorithm", [&] {
         std::vector<uint8_t> bytes(74, 0);
         bytes[0] = 'X';
         bytes[1] = 'Y';
         std::string t = good;
         t.replace(t.find(signature_line), signature_line.size(), base64(bytes));
         return t;
       }(),
       "unknown signature algorithm"},
  };
  for (const Case& c : signatures) {
    SCOPED_TRACE(c.label);
    const auto parsed = parse_signature(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.error);
  }
  const Case keys[] = {
      {"two key lines", signer.public_key_file() + "AAAA\n", "a public key is one line of Base64 after its comment"},
      {"not Base64", "untrusted comment: k\n!!!!\n", "the public key is not Base64 of 42 bytes"},
  };
  for (const Case& c : keys) {
    SCOPED_TRACE(c.label);
    const auto parsed = parse_public_key(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.error);
  }
  // Carriage returns before the line feeds, as an editor on another system may leave them, are read as plain ends.
  std::string crlf;
  for (char ch : good) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  EXPECT_TRUE(parse_signature(crlf).has_value());
}

}  // namespace
}  // namespace tallowen::platform
