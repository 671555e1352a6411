#include "platform/dns_message.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "platform/ascii.hpp"

namespace tallowen::platform {

namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kMaxNameBytes = 253;
constexpr std::size_t kMaxLabelBytes = 63;
constexpr uint16_t kClassIn = 1;

void put_u16(std::string& out, uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xFF));
}

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  std::optional<uint16_t> u16() {
    if (at_ + 2 > bytes_.size()) return std::nullopt;
    const uint16_t value = static_cast<uint16_t>((byte(at_) << 8) | byte(at_ + 1));
    at_ += 2;
    return value;
  }
  std::optional<uint32_t> u32() {
    const std::optional<uint16_t> high = u16();
    const std::optional<uint16_t> low = u16();
    if (!high || !low) return std::nullopt;
    return (static_cast<uint32_t>(*high) << 16) | *low;
  }
  std::optional<std::string_view> take(std::size_t size) {
    if (at_ + size > bytes_.size()) return std::nullopt;
    const std::string_view part = bytes_.substr(at_, size);
    at_ += size;
    return part;
  }
  // A name, following compression pointers only backwards, so that every name ends.
  std::optional<std::string> name() {
    std::string out;
    std::size_t at = at_;
    std::optional<std::size_t> resume;
    while (true) {
      if (at >= bytes_.size()) return std::nullopt;
      const unsigned length = byte(at);
      if (length == 0) {
        at += 1;
        break;
      }
      if ((length & 0xC0) == 0xC0) {
        if (at + 1 >= bytes_.size()) return std::nullopt;
        const std::size_t target = ((length & 0x3F) << 8) | byte(at + 1);
        if (target >= at) return std::nullopt;
        if (!resume) resume = at + 2;
        at = target;
        continue;
      }
      if ((length & 0xC0) != 0 || at + 1 + length > bytes_.size()) return std::nullopt;
      if (!out.empty()) out.push_back('.');
      for (std::size_t i = 0; i < length; ++i) out.push_back(ascii_lower(bytes_[at + 1 + i]));
      if (out.size() > 255) return std::nullopt;
      at += 1 + length;
    }
    at_ = resume.value_or(at);
    return out;
  }
  bool at_end() const { return at_ == bytes_.size(); }

 private:
  unsigned byte(std::size_t i) const { return static_cast<unsigned char>(bytes_[i]); }

  std::string_view bytes_;
  std::size_t at_ = 0;
};

std::unexpected<std::string> malformed(std::string_view why) { return fail(fmt::format("malformed DNS reply: {}", why)); }

}  // namespace

Result<std::string> build_dns_query(uint16_t id, std::string_view name, uint16_t type) {
  std::string_view bare = name;
  if (bare.ends_with('.')) bare.remove_suffix(1);
  if (bare.empty() || bare.size() > kMaxNameBytes) return fail(fmt::format("invalid DNS name: {}", name));
  std::string out;
  put_u16(out, id);
  put_u16(out, 0x0100);  // a standard query, recursion desired
  put_u16(out, 1);
  put_u16(out, 0);
  put_u16(out, 0);
  put_u16(out, 0);
  std::size_t start = 0;
  while (start <= bare.size()) {
    std::size_t dot = bare.find('.', start);
    if (dot == std::string_view::npos) dot = bare.size();
    const std::size_t length = dot - start;
    if (length == 0 || length > kMaxLabelBytes) return fail(fmt::format("invalid DNS name: {}", name));
    out.push_back(static_cast<char>(length));
    out.append(bare.substr(start, length));
    start = dot + 1;
  }
  out.push_back('\0');
  put_u16(out, type);
  put_u16(out, kClassIn);
  return out;
}

Result<DnsReply> parse_dns_reply(std::string_view bytes) {
  if (bytes.size() < kHeaderSize) return malformed("shorter than its header");
  Reader reader(bytes);
  DnsReply reply;
  reply.id = *reader.u16();
  const uint16_t flags = *reader.u16();
  if ((flags & 0x8000) == 0) return malformed("not a response");
  reply.truncated = (flags & 0x0200) != 0;
  reply.rcode = static_cast<uint8_t>(flags & 0x000F);
  const uint16_t questions = *reader.u16();
  const uint16_t answers = *reader.u16();
  (void)reader.u16();  // authority and additional records are not read
  (void)reader.u16();
  if (questions != 1) return malformed("not exactly one question");
  std::optional<std::string> question = reader.name();
  const std::optional<uint16_t> question_type = reader.u16();
  const std::optional<uint16_t> question_class = reader.u16();
  if (!question || !question_type || !question_class) return malformed("truncated question");
  reply.question_name = std::move(*question);
  reply.question_type = *question_type;
  for (uint16_t i = 0; i < answers; ++i) {
    DnsRecord record;
    std::optional<std::string> name = reader.name();
    const std::optional<uint16_t> type = reader.u16();
    const std::optional<uint16_t> record_class = reader.u16();
    const std::optional<uint32_t> ttl = reader.u32();
    const std::optional<uint16_t> length = reader.u16();
    if (!name || !type || !record_class || !ttl || !length) return malformed("truncated answer");
    const std::optional<std::string_view> data = reader.take(*length);
    if (!data) return malformed("truncated answer data");
    reply.answers.push_back(DnsRecord{std::move(*name), *type, *record_class, *ttl, std::string(*data)});
  }
  return reply;
}

std::string address_text(const DnsRecord& record) {
  char text[INET6_ADDRSTRLEN] = {};
  if (record.type == kDnsTypeA && record.data.size() == 4) {
    ::inet_ntop(AF_INET, record.data.data(), text, sizeof text);
  } else if (record.type == kDnsTypeAaaa && record.data.size() == 16) {
    ::inet_ntop(AF_INET6, record.data.data(), text, sizeof text);
  }
  return text;
}

}  // namespace tallowen::platform
