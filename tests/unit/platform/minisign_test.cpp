// Minisign files written here with a fresh key pair, then parsed and checked; every damage is refused.
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <algorithm>
#include <functional>
#include <span>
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

// The verdict of a StreamingCheck fed the data in blocks of the given size; "" when it passes.
std::string streamed_verdict(const PublicKey& key, const Signature& signature, const std::vector<uint8_t>& data,
                             std::size_t block, std::array<uint8_t, 64>* hash = nullptr) {
  StreamingCheck check(key, signature);
  for (std::size_t at = 0; at < data.size(); at += block) {
    check.update(std::span(data).subspan(at, std::min(block, data.size() - at)));
  }
  std::array<uint8_t, 64> data_hash{};
  const Status checked = check.finish(data_hash);
  if (hash != nullptr) *hash = data_hash;
  return checked ? "" : checked.error();
}

TEST(Minisign, DataGivenBlockByBlockIsCheckedAsWholeForBothKinds) {
  const Signer signer;
  const auto key = parse_public_key(signer.public_key_file());
  ASSERT_TRUE(key.has_value());
  const std::vector<uint8_t> data = bytes_of(kData);
  std::array<uint8_t, 64> blake2b{};
  crypto_generichash(blake2b.data(), blake2b.size(), data.data(), data.size(), nullptr, 0);
  for (bool prehashed : {true, false}) {
    const auto signature = parse_signature(signer.signature_file(kData, prehashed, kComment));
    ASSERT_TRUE(signature.has_value());
    EXPECT_TRUE(check_trusted_comment(*key, *signature).has_value());
    for (const std::size_t block : {std::size_t{1}, std::size_t{7}, data.size()}) {
      SCOPED_TRACE(testing::Message() << (prehashed ? "ED" : "Ed") << ", blocks of " << block);
      std::array<uint8_t, 64> hash{};
      EXPECT_EQ(streamed_verdict(*key, *signature, data, block, &hash), "");
      EXPECT_EQ(hash, blake2b) << "the data's hash, to recognise the same bytes again";
    }
    std::vector<uint8_t> longer = data;
    longer.push_back('!');
    EXPECT_EQ(streamed_verdict(*key, *signature, longer, 7), "the signature does not match the data");
  }
}

// A legacy signature is checked block by block with Ed25519's own steps: it must agree with the library's check
// of the whole message, for good signatures and for every kind of damage (a flipped bit in the data, R or S, and
// an S not reduced below the group order).
TEST(Minisign, TheLegacyCheckAgreesWithTheLibrarysWholeMessageCheck) {
  const Signer signer;
  const auto key = parse_public_key(signer.public_key_file());
  ASSERT_TRUE(key.has_value());
  // The group order L, little-endian.
  const std::array<uint8_t, 32> order = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                         0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  int passed = 0;
  for (int round = 0; round < 300; ++round) {
    std::vector<uint8_t> data(1 + randombytes_uniform(3'000));
    randombytes_buf(data.data(), data.size());
    std::array<uint8_t, 64> raw = signer.sign(data);
    switch (round % 5) {
      case 0: break;
      case 1: data[randombytes_uniform(static_cast<uint32_t>(data.size()))] ^= 1; break;
      case 2: raw[randombytes_uniform(32)] ^= static_cast<uint8_t>(1u << randombytes_uniform(8)); break;
      case 3: raw[32 + randombytes_uniform(32)] ^= static_cast<uint8_t>(1u << randombytes_uniform(8)); break;
      case 4: {
        // S + L: the same point, written out of range.
        unsigned carry = 0;
        for (std::size_t i = 0; i < 32; ++i) {
          const unsigned sum = raw[32 + i] + order[i] + carry;
          raw[32 + i] = static_cast<uint8_t>(sum);
          carry = sum >> 8;
        }
        break;
      }
    }
    Signature signature;
    signature.prehashed = false;
    signature.key_id = signer.key_id;
    signature.signature = raw;
    signature.trusted_comment = kComment;
    std::vector<uint8_t> global(raw.begin(), raw.end());
    global.insert(global.end(), kComment.begin(), kComment.end());
    signature.global_signature = signer.sign(global);
    const bool library = crypto_sign_verify_detached(raw.data(), data.data(), data.size(), signer.public_key.data()) == 0;
    const std::string streamed = streamed_verdict(*key, signature, data, 1 + randombytes_uniform(700));
    SCOPED_TRACE(testing::Message() << "round " << round);
    EXPECT_EQ(streamed.empty(), library) << streamed;
    if (library) ++passed;
  }
  EXPECT_EQ(passed, 60) << "only the undamaged signatures pass";
}

TEST(Minisign, TheKeyAndTheTrustedCommentAreCheckedWithoutTheData) {
  const Signer signer;
  const Signer stranger;
  const auto key = parse_public_key(signer.public_key_file());
  ASSERT_TRUE(key.has_value());
  const std::string good = signer.signature_file(kData, false, kComment);
  std::string other_comment = good;
  other_comment.replace(other_comment.find("0.3.54\n"), 6, "9.9.99");
  const struct {
    const char* label;
    std::string file;
    std::string error;
  } cases[] = {
      {"another key", stranger.signature_file(kData, true, kComment), "the signature was made with another key"},
      {"another trusted comment", other_comment, "the trusted comment does not match its signature"},
      {"a damaged global signature", damage_line(good, 3), "the trusted comment does not match its signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto signature = parse_signature(c.file);
    ASSERT_TRUE(signature.has_value());
    const Status checked = check_trusted_comment(*key, *signature);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), c.error);
  }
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
    if (c.allow_legacy) {
      EXPECT_EQ(streamed_verdict(*key, *signature, bytes_of(c.data), 5), c.error);
    }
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
