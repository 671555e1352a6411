// The sink resolver's codec on arbitrary datagrams: it must never read past the datagram, and every reply must
// keep the shape the resolver promises (the query's ID, QR and AA set, at most 299 bytes, the question copied
// as sent, one coverage test at most, with a lower-case name of valid characters).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dns/sink_probe.hpp"
#include "dns/sink_roots.hpp"
#include "dns/sink_wire.hpp"

namespace {

using namespace tallowen::dns;

void check(bool condition) {
  if (!condition) std::abort();
}

const RootSet& roots() {
  static const std::vector<std::string> root_list = {"example.com", "a", "live.com"};
  static const std::vector<std::string> exemptions = {"login.live.com", ".b.a"};
  static const RootSet set(root_list, exemptions);
  return set;
}

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength || name.front() == '.' || name.back() == '.') return false;
  if (name.find("..") != std::string_view::npos) return false;
  for (const char c : name) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that the sanitizer sees any read past the datagram.
  const std::vector<uint8_t> bytes(data, data + size);
  const std::span<const uint8_t> message(bytes);
  int calls = 0;
  std::string seen;
  const SinkAnswer answer = answer_query(message, [&](std::string_view name) {
    ++calls;
    seen = name;
    check(valid_name(name));
    static_cast<void>(name_is_probe(name));
    return sink_covers(false, roots(), name);
  });
  check(calls <= 1);
  check(answer.size <= kMaxReplySize);
  if (answer.category == SinkCategory::no_reply) {
    check(answer.size == 0 && calls == 0);
    return 0;
  }
  const std::span<const uint8_t> reply = answer.reply();
  check(reply.size() >= kHeaderSize && reply[0] == message[0] && reply[1] == message[1]);
  check((reply[2] & 0xfe) == 0x84 && (reply[3] & 0xf0) == 0);
  check((reply[2] & 0x01) == (message[2] & 0x01));  // RD copied
  if (answer.category == SinkCategory::malformed) {
    check(reply.size() == kHeaderSize && calls == 0);
    return 0;
  }
  check(calls == 1);
  const auto parsed = parse_query(message);
  check(parsed && parsed->text() == seen);
  const std::size_t question = parsed->end + 4 - kHeaderSize;
  check(std::equal(reply.begin() + kHeaderSize, reply.begin() + kHeaderSize + static_cast<std::ptrdiff_t>(question),
                   message.begin() + kHeaderSize));
  const std::size_t answer_bytes = reply.size() - kHeaderSize - question;
  if (answer.category != SinkCategory::sunk) {
    check(reply[7] == 0 && answer_bytes == 0);
    return 0;
  }
  check(reply[7] == 1 && (answer_bytes == 16 || answer_bytes == 28));
  const auto rdata = reply.subspan(reply.size() - (answer_bytes - 12));
  check(std::all_of(rdata.begin(), rdata.end(), [](uint8_t byte) { return byte == 0; }));
  return 0;
}
