#include "dns/sink_wire.hpp"

#include <algorithm>

#include "platform/ascii.hpp"

namespace tallowen::dns {

namespace {

constexpr uint16_t kFlagQr = 0x8000;
constexpr uint16_t kFlagRd = 0x0100;
constexpr uint16_t kReplyFlags = 0x8400;  // QR and AA
constexpr uint8_t kMaxLabelLength = 63;

enum class Rcode : uint16_t { no_error = 0, format_error = 1, not_implemented = 4, refused = 5 };

uint16_t read_u16(std::span<const uint8_t> message, std::size_t offset) {
  return static_cast<uint16_t>((message[offset] << 8) | message[offset + 1]);
}

void write_u16(uint8_t* out, uint16_t value) {
  out[0] = static_cast<uint8_t>(value >> 8);
  out[1] = static_cast<uint8_t>(value & 0xff);
}

bool is_name_byte(uint8_t byte) {
  return (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
         byte == '_' || byte == '-';
}

// ID, flags and the four counts.
void write_header(SinkAnswer& answer, std::span<const uint8_t> query, uint16_t rd, Rcode rcode, uint16_t qdcount,
                  uint16_t ancount) {
  uint8_t* out = answer.bytes.data();
  out[0] = query[0];
  out[1] = query[1];
  write_u16(out + 2, static_cast<uint16_t>(kReplyFlags | rd | static_cast<uint16_t>(rcode)));
  write_u16(out + 4, qdcount);
  write_u16(out + 6, ancount);
  write_u16(out + 8, 0);
  write_u16(out + 10, 0);
}

SinkAnswer header_only_reply(std::span<const uint8_t> query, uint16_t rd, Rcode rcode) {
  SinkAnswer answer;
  answer.category = SinkCategory::malformed;
  write_header(answer, query, rd, rcode, 0, 0);
  answer.size = kHeaderSize;
  return answer;
}

// The header, the question copied as sent, and with an A or AAAA type one all-zero answer pointing back at
// the name at offset 12.
SinkAnswer build_reply(SinkCategory category, std::span<const uint8_t> query, uint16_t rd, Rcode rcode,
                       std::span<const uint8_t> question, std::optional<uint16_t> answer_type) {
  SinkAnswer answer;
  answer.category = category;
  write_header(answer, query, rd, rcode, 1, answer_type ? 1 : 0);
  uint8_t* out = answer.bytes.data() + kHeaderSize;
  out = std::copy(question.begin(), question.end(), out);
  if (answer_type) {
    const uint16_t rdlength = *answer_type == kTypeA ? 4 : 16;
    write_u16(out, 0xC00C);
    write_u16(out + 2, *answer_type);
    write_u16(out + 4, 1);  // IN, whatever the query's class
    write_u16(out + 6, static_cast<uint16_t>(kAnswerTtlSeconds >> 16));
    write_u16(out + 8, static_cast<uint16_t>(kAnswerTtlSeconds & 0xffff));
    write_u16(out + 10, rdlength);
    out += 12;
    out = std::fill_n(out, rdlength, uint8_t{0});
  }
  answer.size = static_cast<std::size_t>(out - answer.bytes.data());
  return answer;
}

}  // namespace

std::optional<QueryName> parse_qname(std::span<const uint8_t> message) {
  QueryName name;
  std::size_t position = kHeaderSize;
  while (true) {
    if (position >= message.size()) return std::nullopt;
    const uint8_t length = message[position];
    if (length == 0) {
      if (name.length == 0) return std::nullopt;  // the root name alone
      name.end = position + 1;
      return name;
    }
    if (length > kMaxLabelLength) return std::nullopt;  // a compression pointer or another label form
    if (position + 1 + length > message.size()) return std::nullopt;
    const std::size_t added = length + (name.length == 0 ? 0 : 1);
    if (name.length + added > kMaxNameLength) return std::nullopt;
    if (name.length != 0) name.chars[name.length++] = '.';
    for (std::size_t i = position + 1; i <= position + length; ++i) {
      if (!is_name_byte(message[i])) return std::nullopt;
      name.chars[name.length++] = platform::ascii_lower(static_cast<char>(message[i]));
    }
    position += 1 + length;
  }
}

std::optional<QueryName> parse_query(std::span<const uint8_t> message) {
  if (message.size() < kHeaderSize) return std::nullopt;
  if ((read_u16(message, 2) & kFlagQr) != 0 || read_u16(message, 4) != 1) return std::nullopt;
  return parse_qname(message);
}

SinkAnswer answer_query(std::span<const uint8_t> message, const CoverageTest& covers) {
  if (message.size() < kHeaderSize || message.size() > kMaxQuerySize) return {};
  const uint16_t flags = read_u16(message, 2);
  if ((flags & kFlagQr) != 0) return {};  // replies and stray responses are never answered
  const uint16_t rd = flags & kFlagRd;
  if (((flags >> 11) & 0x0f) != 0) return header_only_reply(message, rd, Rcode::not_implemented);
  if (read_u16(message, 4) != 1) return header_only_reply(message, rd, Rcode::format_error);
  const std::optional<QueryName> name = parse_qname(message);
  if (!name || name->end + 4 > message.size()) return header_only_reply(message, rd, Rcode::format_error);

  const uint16_t qtype = read_u16(message, name->end);
  const std::span<const uint8_t> question = message.subspan(kHeaderSize, name->end + 4 - kHeaderSize);
  if (!covers(name->text())) return build_reply(SinkCategory::refused, message, rd, Rcode::refused, question, {});
  if (qtype == kTypeA || qtype == kTypeAAAA) {
    return build_reply(SinkCategory::sunk, message, rd, Rcode::no_error, question, qtype);
  }
  return build_reply(SinkCategory::nodata, message, rd, Rcode::no_error, question, {});
}

}  // namespace tallowen::dns
