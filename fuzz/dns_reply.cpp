// Fuzz target for the DNS reply reader of the emulated DNS Client: any datagram is either refused or read into
// answers that lie wholly inside it, with lower-case names no longer than a DNS name can be.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/dns_message.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool lower_case(std::string_view name) {
  for (const char c : name) {
    if (c >= 'A' && c <= 'Z') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tallowen::platform;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const tallowen::Result<DnsReply> reply = parse_dns_reply(bytes);
  if (!reply) {
    check(reply.error().starts_with("malformed DNS reply: "));
    return 0;
  }
  check(reply->question_name.size() <= 255 && lower_case(reply->question_name));
  std::size_t data_bytes = 0;
  for (const DnsRecord& record : reply->answers) {
    check(record.name.size() <= 255 && lower_case(record.name));
    data_bytes += record.data.size() + 10;  // each record's fixed fields and data come from the datagram itself
    (void)address_text(record);
  }
  check(data_bytes <= size);
  return 0;
}
