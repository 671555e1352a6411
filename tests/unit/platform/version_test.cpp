// Release versions: only strict MAJOR.MINOR.PATCH text is read, ordered by number; the signed version is the
// "version:" field of a tab-separated trusted comment.
#include <gtest/gtest.h>

#include "platform/version.hpp"

namespace tallowen::platform {
namespace {

TEST(Version, OnlyStrictTripletsAreRead) {
  EXPECT_EQ(parse_version("0.3.54"), (Version{0, 3, 54}));
  EXPECT_EQ(parse_version("10.0.0"), (Version{10, 0, 0}));
  for (const char* text : {"", "0.3", "0.3.54.1", "0.03.54", "v0.3.54", "0.3.54-beta", "0.3.-1", "0..3",
                           "../../etc", "0.3.54 ", "1234567890.0.0"}) {
    EXPECT_FALSE(parse_version(text).has_value()) << text;
  }
}

TEST(Version, OrderIsNumeric) {
  EXPECT_LT(*parse_version("0.3.9"), *parse_version("0.3.10"));
  EXPECT_LT(*parse_version("0.3.54"), *parse_version("0.4.0"));
  EXPECT_FALSE(*parse_version("0.3.53") < *parse_version("0.3.53"));
}

TEST(Version, TheSignedVersionIsItsOwnField) {
  EXPECT_EQ(version_in_trusted_comment("timestamp:1\tfile:x.deb\tversion:0.3.54"), "0.3.54");
  EXPECT_EQ(version_in_trusted_comment("version:1.0.0"), "1.0.0");
  EXPECT_EQ(version_in_trusted_comment("timestamp:1\tfile:version:9.9.9"), std::nullopt);
  EXPECT_EQ(version_in_trusted_comment("timestamp:1"), std::nullopt);
}

}  // namespace
}  // namespace tallowen::platform
