// ASCII case folding: only A-Z change, whatever the bytes around them, so UTF-8 text passes through intact.
#include <gtest/gtest.h>

#include "platform/ascii.hpp"

namespace tallowen::platform {
namespace {

TEST(Ascii, LowerCasesOnlyAToZ) {
  EXPECT_EQ(ascii_lower("Content-TYPE @[`{"), "content-type @[`{");
  EXPECT_EQ(ascii_lower("\xc3\x84rger \xff"), "\xc3\x84rger \xff");
  EXPECT_EQ(ascii_lower('Q'), 'q');
  EXPECT_EQ(ascii_lower('\xc4'), '\xc4');
}

TEST(Ascii, ComparesIgnoringCase) {
  EXPECT_TRUE(equal_ignoring_ascii_case("HTTPS", "https"));
  EXPECT_TRUE(equal_ignoring_ascii_case("", ""));
  EXPECT_FALSE(equal_ignoring_ascii_case("https", "http"));
  EXPECT_FALSE(equal_ignoring_ascii_case("\xc3\x84", "\xc3\xa4"));  // Ä and ä differ: no Unicode folding
  EXPECT_FALSE(equal_ignoring_ascii_case("@", "`"));
}

}  // namespace
}  // namespace tallowen::platform
