#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dns/sink_wire.hpp"
#include "support/sink_query.hpp"

namespace tallowen::dns {
namespace {

using test::hex;
using test::make_query;
using test::QueryParts;
using test::wire_name;

// "ads.example.com" on the wire.
const std::string kName = "03616473 076578616d706c65 03636f6d 00";

std::vector<uint8_t> reply_bytes(const SinkAnswer& answer) {
  return {answer.reply().begin(), answer.reply().end()};
}

SinkAnswer answer(const std::vector<uint8_t>& query, bool covered = true) {
  return answer_query(query, [covered](std::string_view) { return covered; });
}

QueryParts with(void (*change)(QueryParts&)) {
  QueryParts parts;
  change(parts);
  return parts;
}

TEST(SinkWire, GoldenRepliesForEveryAnswerKind) {
  const struct {
    const char* name;
    QueryParts query;
    bool covered;
    SinkCategory category;
    std::string reply;
  } table[] = {
      {"covered A with RD: the zero address, TTL 30", QueryParts{}, true, SinkCategory::sunk,
       "beef 8500 0001 0001 0000 0000" + kName + "0001 0001" + "c00c 0001 0001 0000001e 0004 00000000"},
      {"covered AAAA without RD: the zero IPv6 address", with([](QueryParts& q) { q.flags = 0; q.qtype = 28; }), true,
       SinkCategory::sunk,
       "beef 8400 0001 0001 0000 0000" + kName + "001c 0001" +
           "c00c 001c 0001 0000001e 0010 00000000000000000000000000000000"},
      {"covered MX: no data", with([](QueryParts& q) { q.qtype = 15; }), true, SinkCategory::nodata,
       "beef 8500 0001 0000 0000 0000" + kName + "000f 0001"},
      {"covered TXT: no data", with([](QueryParts& q) { q.qtype = 16; }), true, SinkCategory::nodata,
       "beef 8500 0001 0000 0000 0000" + kName + "0010 0001"},
      {"not covered: REFUSED with the question echoed", QueryParts{}, false, SinkCategory::refused,
       "beef 8505 0001 0000 0000 0000" + kName + "0001 0001"},
      {"class CH is answered as IN, the question keeps CH", with([](QueryParts& q) { q.qclass = 3; }), true,
       SinkCategory::sunk,
       "beef 8500 0001 0001 0000 0000" + kName + "0001 0003" + "c00c 0001 0001 0000001e 0004 00000000"},
      {"an EDNS OPT record is neither echoed nor counted",
       with([](QueryParts& q) { q.arcount = 1; q.trailing = hex("00 0029 1000 00000000 0000"); }), true,
       SinkCategory::sunk,
       "beef 8500 0001 0001 0000 0000" + kName + "0001 0001" + "c00c 0001 0001 0000001e 0004 00000000"},
      {"capitals are echoed as sent", with([](QueryParts& q) { q.name = wire_name("ADS.Example.COM"); }), true,
       SinkCategory::sunk,
       "beef 8500 0001 0001 0000 0000 03414453 074578616d706c65 03434f4d 00 0001 0001"
       "c00c 0001 0001 0000001e 0004 00000000"},
      {"OPCODE 2 with RD: header-only NOTIMP, OPCODE cleared", with([](QueryParts& q) { q.flags = 0x1100; }), true,
       SinkCategory::malformed, "beef 8504 0000 0000 0000 0000"},
      {"OPCODE 2 without RD", with([](QueryParts& q) { q.flags = 0x1000; }), true, SinkCategory::malformed,
       "beef 8404 0000 0000 0000 0000"},
      {"QDCOUNT 0: FORMERR", with([](QueryParts& q) { q.qdcount = 0; }), true, SinkCategory::malformed,
       "beef 8501 0000 0000 0000 0000"},
      {"QDCOUNT 2 without RD: FORMERR", with([](QueryParts& q) { q.qdcount = 2; q.flags = 0; }), true,
       SinkCategory::malformed, "beef 8401 0000 0000 0000 0000"},
      {"TC, AA, Z, AD and CD of the query are ignored", with([](QueryParts& q) { q.flags = 0x07f0 & ~0x0080; }), true,
       SinkCategory::sunk,
       "beef 8500 0001 0001 0000 0000" + kName + "0001 0001" + "c00c 0001 0001 0000001e 0004 00000000"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    const SinkAnswer got = answer(make_query(row.query), row.covered);
    EXPECT_EQ(got.category, row.category);
    EXPECT_EQ(reply_bytes(got), hex(row.reply));
  }
}

TEST(SinkWire, MalformedNamesGetFormerr) {
  const std::string label63(63, 'a');
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(name253.size(), 253u);
  const struct {
    const char* name;
    std::vector<uint8_t> wire;
  } table[] = {
      {"a compression pointer", hex("03616473 c00c")},
      {"a pointer after a label to an earlier label", hex("03616473 03636f6d c00c")},
      {"a space", wire_name("a b.com")},
      {"an asterisk", wire_name("*.example.com")},
      {"a byte above 127", hex("03 61e962 03636f6d 00")},
      {"a NUL inside a label", hex("03 610062 03636f6d 00")},
      {"the root name alone", hex("00")},
      {"a 64-byte label (an extended label type)", wire_name(std::string(64, 'a') + ".com")},
      {"254 characters", wire_name(name253 + "b")},
      {"255 characters in more labels", wire_name("a." + name253.substr(2) + ".b")},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    QueryParts parts;
    parts.name = row.wire;
    const SinkAnswer got = answer(make_query(parts));
    EXPECT_EQ(got.category, SinkCategory::malformed);
    EXPECT_EQ(reply_bytes(got), hex("beef 8501 0000 0000 0000 0000"));
  }
}

TEST(SinkWire, NameOf253CharactersIsTheLongestAccepted) {
  const std::string label63(63, 'A');
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'B');
  std::string seen;
  QueryParts parts;
  parts.name = wire_name(name253);
  parts.qtype = 28;
  const SinkAnswer got = answer_query(make_query(parts), [&](std::string_view name) {
    seen = name;
    return true;
  });
  EXPECT_EQ(got.category, SinkCategory::sunk);
  EXPECT_EQ(got.size, kMaxReplySize);
  std::string lowered = name253;
  for (char& c : lowered) c = static_cast<char>(c == 'A' ? 'a' : c == 'B' ? 'b' : c);
  EXPECT_EQ(seen, lowered);
}

TEST(SinkWire, CutDatagrams) {
  const std::vector<uint8_t> whole = make_query(QueryParts{});
  const std::size_t question_end = whole.size();
  // Every cut inside the name, QTYPE or QCLASS is FORMERR; cuts inside the header get no reply at all.
  for (std::size_t size = 0; size < question_end; ++size) {
    SCOPED_TRACE(size);
    const std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
    const SinkAnswer got = answer(cut);
    if (size < kHeaderSize) {
      EXPECT_EQ(got.category, SinkCategory::no_reply);
      EXPECT_EQ(got.size, 0u);
    } else {
      EXPECT_EQ(got.category, SinkCategory::malformed);
      EXPECT_EQ(reply_bytes(got), hex("beef 8501 0000 0000 0000 0000"));
    }
  }
  EXPECT_EQ(answer(whole).category, SinkCategory::sunk);
}

TEST(SinkWire, DatagramsWithoutReply) {
  QueryParts response;
  response.flags = 0x8100;
  std::vector<uint8_t> largest = make_query(QueryParts{});
  largest.resize(kMaxQuerySize, 0xff);
  std::vector<uint8_t> too_large = largest;
  too_large.push_back(0);

  int calls = 0;
  const CoverageTest counting = [&calls](std::string_view) {
    ++calls;
    return true;
  };
  EXPECT_EQ(answer_query(hex("beef 0100 0001 0000 0000 00"), counting).size, 0u);  // 11 bytes
  EXPECT_EQ(answer_query(make_query(response), counting).size, 0u);                // QR = 1
  EXPECT_EQ(answer_query(too_large, counting).size, 0u);                           // 4,097 bytes
  EXPECT_EQ(calls, 0);
  // 4,096 bytes with trailing garbage is answered, the garbage not echoed; the test runs once.
  const SinkAnswer got = answer_query(largest, counting);
  EXPECT_EQ(got.category, SinkCategory::sunk);
  EXPECT_EQ(got.size, kHeaderSize + 17 + 4 + 16);
  EXPECT_EQ(calls, 1);
}

TEST(SinkWire, CoverageTestSeesTheLowerCasedName) {
  QueryParts parts;
  parts.name = wire_name("WWW.Ex_am-ple.COM");
  std::vector<std::string> seen;
  answer_query(make_query(parts), [&](std::string_view name) {
    seen.emplace_back(name);
    return false;
  });
  EXPECT_EQ(seen, std::vector<std::string>{"www.ex_am-ple.com"});
}

TEST(SinkWire, ParseQueryChecksOnlyQrAndQdcount) {
  QueryParts status;
  status.flags = 0x1000;  // OPCODE 2: still parsed
  const auto parsed = parse_query(make_query(status));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->text(), "ads.example.com");
  EXPECT_EQ(parsed->end, 12u + 17u);

  QueryParts response;
  response.flags = 0x8000;
  QueryParts two;
  two.qdcount = 2;
  EXPECT_FALSE(parse_query(make_query(response)));
  EXPECT_FALSE(parse_query(make_query(two)));
  EXPECT_FALSE(parse_query(hex("beef 0100 0001 0000 0000 00")));
}

}  // namespace
}  // namespace tallowen::dns
