// The sink resolver's message codec: reads one DNS query datagram (RFC 1035), decides the reply and encodes
// it. Covered names get an all-zero address, other names REFUSED, malformed queries a header-only FORMERR or
// NOTIMP. Stateless, bounded by the received length, and free of heap allocation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

namespace tallowen::dns {

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::size_t kMaxQuerySize = 4096;
inline constexpr std::size_t kMaxNameLength = 253;
// A 253-character name takes 255 bytes on the wire; with QTYPE, QCLASS and an AAAA answer: 12 + 259 + 28.
inline constexpr std::size_t kMaxReplySize = 299;
inline constexpr uint32_t kAnswerTtlSeconds = 30;
inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeAAAA = 28;

// The question name: labels joined with ".", ASCII letters lower-cased, no trailing dot.
struct QueryName {
  std::array<char, kMaxNameLength> chars{};
  std::size_t length = 0;
  std::size_t end = 0;  // offset just after the terminating zero byte, where QTYPE starts

  std::string_view text() const { return {chars.data(), length}; }
};

enum class SinkCategory { no_reply, malformed, refused, sunk, nodata };

struct SinkAnswer {
  SinkCategory category = SinkCategory::no_reply;
  std::array<uint8_t, kMaxReplySize> bytes{};
  std::size_t size = 0;  // 0 exactly when there is no reply

  std::span<const uint8_t> reply() const { return {bytes.data(), size}; }
};

// True when the name is to be sunk; called at most once per query, with the lower-cased name.
using CoverageTest = std::function<bool(std::string_view)>;

// The name starting at offset 12: labels of 1 to 63 bytes of 0-9, A-Z, a-z, "_" and "-", at most 253
// characters joined, ended by a zero byte inside the message. Compression pointers and the root name fail.
std::optional<QueryName> parse_qname(std::span<const uint8_t> message);

// The name of a message of at least 12 bytes with QR = 0 and QDCOUNT = 1; neither OPCODE nor the upper size
// limit is checked.
std::optional<QueryName> parse_query(std::span<const uint8_t> message);

// The reply to one received datagram and its category.
SinkAnswer answer_query(std::span<const uint8_t> message, const CoverageTest& covers);

}  // namespace tallowen::dns
