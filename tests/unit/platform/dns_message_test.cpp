/*
 * Checks the DNS message code byte by byte: building a query, parsing a reply and turning address
 * records into text. Messages are written out as lists of numbers, and reply_with_answer varies
 * just the two bytes that matter for pointer and length checks.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/dns_message.hpp"

namespace {

using namespace tallowen::platform;

// Takes ints so that values above 127 need no cast in the lists; zero bytes are kept, as the
// string has a length of its own.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// After the twelve header bytes the name is stored as labels, each behind its length: 2 "Ab", 1
// "c", then 0 for the end. The trailing dot adds nothing and the letter case is kept.
TEST(DnsMessage, QueryForm) {
  EXPECT_EQ(build_dns_query(0x1234, "Ab.c.", kDnsTypeAaaa).value(),
            bytes({0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 2, 'A', 'b', 1, 'c', 0, 0, 28, 0, 1}));
  for (const std::string& name : {std::string(), std::string("."), std::string("a..b"), std::string(64, 'x') + ".test",
                                  std::string(254, 'a')}) {
    EXPECT_FALSE(build_dns_query(1, name, kDnsTypeA)) << name;
  }
  // 63 bytes is the longest label allowed, one less than the label refused above.
  EXPECT_TRUE(build_dns_query(1, std::string(63, 'x') + ".test", kDnsTypeA));
}

// A reply to "ab.c" A with one answer whose name is a pointer to the question.
std::string reply_with_answer(int pointer_low, int data_length) {
  return bytes({0x12, 0x34, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0, 2, 'a', 'b', 1, 'c', 0, 0, 1, 0, 1,
                0xC0, pointer_low, 0, 1, 0, 1, 0, 0, 0, 30, 0, data_length, 0, 0, 0, 0});
}

TEST(DnsMessage, ReadsAnswersThroughBackwardPointers) {
  // The question's name starts at offset 12, right behind the header. The answer's own name field
  // is at 22, so pointing there would loop.
  const auto reply = parse_dns_reply(reply_with_answer(12, 4));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->id, 0x1234);
  EXPECT_EQ(reply->rcode, 0);
  EXPECT_EQ(reply->question_name, "ab.c");
  ASSERT_EQ(reply->answers.size(), 1u);
  EXPECT_EQ(reply->answers[0].name, "ab.c");
  EXPECT_EQ(reply->answers[0].ttl, 30u);
  EXPECT_EQ(address_text(reply->answers[0]), "0.0.0.0");
}

TEST(DnsMessage, RefusesMalformedReplies) {
  EXPECT_FALSE(parse_dns_reply(bytes({0x12, 0x34, 0x81, 0x80, 0, 1})));                  // short header
  EXPECT_FALSE(parse_dns_reply(bytes({0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0})));  // a query
  EXPECT_FALSE(parse_dns_reply(reply_with_answer(22, 4)));  // a pointer to itself
  EXPECT_FALSE(parse_dns_reply(reply_with_answer(40, 4)));  // a pointer forwards
  EXPECT_FALSE(parse_dns_reply(reply_with_answer(12, 5)));  // data longer than the datagram
  EXPECT_FALSE(parse_dns_reply(bytes({0x12, 0x34, 0x81, 0x80, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1})));  // two questions
}

// The data must have the size its type calls for, 4 bytes for A and 16 for AAAA. A wrong size or
// another type gives an empty text.
TEST(DnsMessage, AddressTexts) {
  EXPECT_EQ(address_text(DnsRecord{"x", kDnsTypeAaaa, 1, 0, std::string(16, '\0')}), "::");
  EXPECT_EQ(address_text(DnsRecord{"x", kDnsTypeA, 1, 0, bytes({192, 0, 2, 1})}), "192.0.2.1");
  EXPECT_EQ(address_text(DnsRecord{"x", kDnsTypeA, 1, 0, bytes({192, 0, 2})}), "");
  EXPECT_EQ(address_text(DnsRecord{"x", 16, 1, 0, bytes({1, 2, 3, 4})}), "");
}

}  // namespace
