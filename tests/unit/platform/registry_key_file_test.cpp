#include <gtest/gtest.h>

#include <string>

#include "platform/registry_key_file.hpp"

namespace {

using namespace tallowen::platform;

TEST(RegistryKeyFile, RoundTripKeepsNamesTypesAndBytes) {
  const RegistryKeyFile key{
      "{57D5E47D-22D0-4EE8-2173-4A3F695D0000}",
      {{"DisplayName", {kRegSz, std::string("T\0\0\0", 4)}},
       {"", {kRegBinary, std::string("\x00\xff\x10", 3)}},
       {"with space % and é", {kRegDword, std::string(4, '\0')}},
       {"empty", {kRegNone, ""}},
       {"big type", {4'000'000'000u, "x"}}},
  };
  const std::string text = render_registry_key_file(key);
  EXPECT_EQ(text,
            "tallowen-registry-key 1\n"
            "name {57D5E47D-22D0-4EE8-2173-4A3F695D0000}\n"
            "value DisplayName 1 54000000\n"
            "value  3 00ff10\n"
            "value with%20space%20%25%20and%20%C3%A9 4 00000000\n"
            "value empty 0 \n"
            "value big%20type 4000000000 78\n");
  EXPECT_EQ(parse_registry_key_file(text).value(), key);
}

TEST(RegistryKeyFile, RefusesEverythingButTheWritersForm) {
  const std::string head = "tallowen-registry-key 1\nname Key\n";
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "registry key file: empty file (line 1)"},
      {"tallowen-registry-key 2\nname Key\n", "registry key file: not a registry key file (line 1)"},
      {"tallowen-registry-key 1\n", "registry key file: the key's name line is missing (line 2)"},
      {"tallowen-registry-key 1\nname Key", "registry key file: line without an ending line feed (line 2)"},
      {"tallowen-registry-key 1\nname \n", "registry key file: invalid key name (line 2)"},
      {"tallowen-registry-key 1\nname a%5Cb\n", "registry key file: invalid key name (line 2)"},
      {"tallowen-registry-key 1\nname a%00\n", "registry key file: invalid key name (line 2)"},
      {"tallowen-registry-key 1\nname %41\n", "registry key file: invalid key name (line 2)"},
      {"tallowen-registry-key 1\nname a%c3%a9\n", "registry key file: invalid key name (line 2)"},
      {"tallowen-registry-key 1\nname a%FF\n", "registry key file: invalid key name (line 2)"},
      {head + "value x 1 0\n", "registry key file: invalid value data (line 3)"},
      {head + "value x 1 AB\n", "registry key file: invalid value data (line 3)"},
      {head + "value x 01 ab\n", "registry key file: invalid value type (line 3)"},
      {head + "value x 4294967296 ab\n", "registry key file: invalid value type (line 3)"},
      {head + "value x -1 ab\n", "registry key file: invalid value type (line 3)"},
      {head + "value x 1 ab \n", "registry key file: unknown line (line 3)"},
      {head + "value X 1 ab\nvalue x 1 ab\n", "registry key file: value name given twice (line 4)"},
      {head + "value x%2 1 ab\n", "registry key file: invalid value name (line 3)"},
      {head + "value x\t 1 ab\n", "registry key file: invalid value name (line 3)"},
      {head + "\n", "registry key file: unknown line (line 3)"},
      {head + "name Other\n", "registry key file: unknown line (line 3)"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_registry_key_file(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
  EXPECT_TRUE(parse_registry_key_file(head));
}

TEST(RegistryKeyFile, NamesCompareWithoutAsciiCase) {
  EXPECT_TRUE(registry_names_equal("DisplayName", "displayNAME"));
  EXPECT_FALSE(registry_names_equal("É", "é"));  // only ASCII letters fold
  EXPECT_FALSE(registry_names_equal("a", "ab"));
  EXPECT_TRUE(is_valid_key_name(std::string(255, 'k')));
  EXPECT_FALSE(is_valid_key_name(std::string(256, 'k')));
  EXPECT_TRUE(is_valid_value_name(""));
}

}  // namespace
