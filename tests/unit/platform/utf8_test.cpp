// Outside text made safe for one line: controls, C1 controls and bytes that are not UTF-8 escaped, the rest
// kept.
#include "platform/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

TEST(EscapeControlCharacters, OutsideTextCannotForgeLines) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"--servic\ne", "--servic\\ne"},
      {"a\r\tb", "a\\r\\tb"},
      {std::string("nul\0x", 5), "nul\\u{00}x"},
      {"esc\x1b[31m", "esc\\u{1b}[31m"},
      {"del\x7f", "del\\u{7f}"},
      {"c1\xC2\x85", "c1\\u{85}"},
      {"bad\xff\xfe", "bad\\x{ff}\\x{fe}"},
      {"cut\xC3", "cut\\x{c3}"},
      {"\xC3\xA9t\xC3\xA9 \xE2\x9C\x93", "\xC3\xA9t\xC3\xA9 \xE2\x9C\x93"},
      {"--cleanup=1", "--cleanup=1"},
      {"\xC2\x85x\xFF\xE2\x80\x94\xC2\xB7", "\\u{85}x\\x{ff}\xE2\x80\x94\xC2\xB7"},
  };
  for (const auto& [text, escaped] : table) EXPECT_EQ(tallowen::platform::escape_control_characters(text), escaped);
}

}  // namespace
