#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>

#include "dns/rules.hpp"
#include "platform/registry_values.hpp"

namespace {

using tallowen::dns::NrptRule;
using tallowen::dns::parse_rule_identity;
using tallowen::dns::rule_identity;
using tallowen::dns::rule_key_name;

TEST(NrptRules, IdentitiesOfBothKinds) {
  EXPECT_EQ(rule_identity(tallowen::dns::wildcard_rule("youtube.com")), ".youtube.com|sink");
  EXPECT_EQ(rule_identity(tallowen::dns::exemption_rule("login.live.com", "10.0.0.1;10.0.0.2")),
            "login.live.com|via:10.0.0.1;10.0.0.2");
  // Only the exact sink address makes a wildcard rule.
  EXPECT_EQ(rule_identity(NrptRule{"x.test", "127.0.53.1 "}), "x.test|via:127.0.53.1 ");
  EXPECT_EQ(rule_identity(NrptRule{"x.test", "127.0.53.1;10.0.0.1"}), "x.test|via:127.0.53.1;10.0.0.1");
  EXPECT_EQ(tallowen::dns::rule_comment(NrptRule{"x.test", "127.0.53.1;10.0.0.1"}), "Tallowen exemption for x.test");
  EXPECT_EQ(tallowen::dns::rule_comment(tallowen::dns::wildcard_rule("x.test")), "Tallowen wildcard for .x.test");
  EXPECT_EQ(tallowen::dns::rule_comment(NrptRule{".microsoft.com", "10.0.0.1"}), "Tallowen exemption for .microsoft.com");
}

TEST(NrptRules, ParsingIdentities) {
  struct Case {
    std::string text;
    std::optional<NrptRule> rule;
  };
  const Case cases[] = {
      {".youtube.com|sink", NrptRule{".youtube.com", "127.0.53.1"}},
      {"login.live.com|via:10.0.0.1;10.0.0.2", NrptRule{"login.live.com", "10.0.0.1;10.0.0.2"}},
      {"a|b|sink", NrptRule{"a|b", "127.0.53.1"}},  // split at the last "|"
      {"host|via:x", NrptRule{"host", "x"}},
      {"host|via:", std::nullopt},
      {"|sink", std::nullopt},
      {"no bar", std::nullopt},
      {"host|si", std::nullopt},
      {"host|sinks", std::nullopt},
      {"host|", std::nullopt},
      {"host|VIA:1.2.3.4", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_rule_identity(c.text), c.rule) << c.text;
  for (const NrptRule& rule : {NrptRule{".a.b", "127.0.53.1"}, NrptRule{"x.y", "1.2.3.4"}, NrptRule{".x.y", "127.0.53.1;1.1.1.1"}}) {
    EXPECT_EQ(parse_rule_identity(rule_identity(rule)), rule);
  }
}

TEST(NrptRules, KeyNamesAreUpperCaseGuidShapedAndStable) {
  const std::regex shape("\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}");
  const std::string first = rule_key_name(".youtube.com|sink");
  EXPECT_TRUE(std::regex_match(first, shape)) << first;
  EXPECT_EQ(first.size(), 38u);
  EXPECT_EQ(rule_key_name(".youtube.com|sink"), first);
  const std::string other = rule_key_name(".youtube.con|sink");
  EXPECT_TRUE(std::regex_match(other, shape));
  EXPECT_NE(other.substr(1, 8), first.substr(1, 8));
  // The first 16 bytes of SHA-256 over "tallowen-nrpt:" and the identity (computed independently).
  EXPECT_EQ(first, "{57D5E47D-22D0-4EE8-2173-4A3F695D0000}");
  EXPECT_EQ(rule_key_name("login.live.com|via:10.0.0.1"), "{91451BDE-2F0C-F4DB-F945-C2B08E82B691}");
}

TEST(NrptRules, RegistryDataForms) {
  using namespace tallowen::platform;
  EXPECT_EQ(sz_value("Tallowen").data, std::string("T\0a\0l\0l\0o\0w\0e\0n\0\0\0", 18));
  EXPECT_EQ(sz_value("Tallowen").type, kRegSz);
  EXPECT_EQ(multi_sz_value({".x.y"}).data, std::string(".\0x\0.\0y\0\0\0\0\0", 12));
  EXPECT_EQ(dword_value(8).data, std::string("\x08\0\0\0", 4));
  EXPECT_EQ(value_text(sz_value("é ∑ 😀")), "é ∑ 😀");
  EXPECT_EQ(value_strings(multi_sz_value({"a", "bc"})), (std::vector<std::string>{"a", "bc"}));
  EXPECT_EQ(value_text(RegistryValue{kRegSz, std::string("a\0\0", 3)}), std::nullopt);  // odd size
  EXPECT_EQ(value_text(RegistryValue{kRegSz, std::string("\0\xD8", 2)}), std::nullopt);  // lone surrogate
  EXPECT_EQ(value_text(RegistryValue{kRegDword, std::string(4, '\0')}), std::nullopt);
  EXPECT_EQ(value_strings(sz_value("a")), std::nullopt);
}

}  // namespace
