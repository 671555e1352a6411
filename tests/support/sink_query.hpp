// DNS query datagrams for the sink resolver's tests, and hex text for golden replies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tallowen::test {

// "be ef 85 00" -> {0xbe, 0xef, 0x85, 0x00}; spaces are ignored.
inline std::vector<uint8_t> hex(std::string_view text) {
  std::vector<uint8_t> bytes;
  int high = -1;
  for (const char c : text) {
    if (c == ' ') continue;
    const int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<uint8_t>(high * 16 + digit));
      high = -1;
    }
  }
  return bytes;
}

// "a.Example.com" -> 01 'a' 07 'Example' 03 'com' 00, labels taken as they are.
inline std::vector<uint8_t> wire_name(std::string_view dotted) {
  std::vector<uint8_t> bytes;
  while (!dotted.empty()) {
    const std::size_t dot = dotted.find('.');
    const std::string_view label = dotted.substr(0, dot);
    bytes.push_back(static_cast<uint8_t>(label.size()));
    bytes.insert(bytes.end(), label.begin(), label.end());
    dotted = dot == std::string_view::npos ? std::string_view() : dotted.substr(dot + 1);
  }
  bytes.push_back(0);
  return bytes;
}

struct QueryParts {
  uint16_t id = 0xbeef;
  uint16_t flags = 0x0100;  // RD
  uint16_t qdcount = 1;
  uint16_t arcount = 0;
  std::vector<uint8_t> name = wire_name("ads.example.com");
  uint16_t qtype = 1;
  uint16_t qclass = 1;
  std::vector<uint8_t> trailing;  // bytes after QCLASS
};

inline void put_u16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value & 0xff));
}

inline std::vector<uint8_t> make_query(const QueryParts& parts) {
  std::vector<uint8_t> out;
  put_u16(out, parts.id);
  put_u16(out, parts.flags);
  put_u16(out, parts.qdcount);
  put_u16(out, 0);
  put_u16(out, 0);
  put_u16(out, parts.arcount);
  out.insert(out.end(), parts.name.begin(), parts.name.end());
  put_u16(out, parts.qtype);
  put_u16(out, parts.qclass);
  out.insert(out.end(), parts.trailing.begin(), parts.trailing.end());
  return out;
}

inline std::vector<uint8_t> make_query(std::string_view name, uint16_t qtype) {
  QueryParts parts;
  parts.name = wire_name(name);
  parts.qtype = qtype;
  return make_query(parts);
}

}  // namespace tallowen::test
