// The DNS messages the emulated DNS client exchanges: one query with one question, and the reply read back into
// its response code and answer records. Replies are outside input: every length and name pointer is checked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace tallowen::platform {

inline constexpr uint16_t kDnsTypeA = 1;
inline constexpr uint16_t kDnsTypeAaaa = 28;

struct DnsRecord {
  std::string name;  // lower-cased, without the final dot
  uint16_t type = 0;
  uint16_t record_class = 0;
  uint32_t ttl = 0;
  std::string data;  // the raw record data
};

struct DnsReply {
  uint16_t id = 0;
  uint8_t rcode = 0;
  bool truncated = false;
  std::string question_name;  // lower-cased, without the final dot
  uint16_t question_type = 0;
  std::vector<DnsRecord> answers;
};

// A recursive query for the name (a final dot allowed) and type, class IN. Fails for an empty name, an empty
// label, a label over 63 bytes or a name over 253 bytes: "invalid DNS name: {name}".
Result<std::string> build_dns_query(uint16_t id, std::string_view name, uint16_t type);

// Reads a reply; fails with "malformed DNS reply: {why}" for anything that is not a whole, well-formed reply.
Result<DnsReply> parse_dns_reply(std::string_view bytes);

// The text of an A or AAAA record's data ("0.0.0.0", "::"); empty for another type or length.
std::string address_text(const DnsRecord& record);

}  // namespace tallowen::platform
