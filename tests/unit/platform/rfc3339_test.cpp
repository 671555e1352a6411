// RFC 3339 date-times: written in UTC in the three forms peers expect, read with any offset; second 60 is the
// next minute's first second.
#include <gtest/gtest.h>

#include "platform/rfc3339.hpp"

namespace tallowen::platform {
namespace {

TEST(Rfc3339, WritesEachForm) {
  constexpr int64_t kWhole = 1'767'323'045'000;  // 2026-01-02T03:04:05Z
  EXPECT_EQ(format_rfc3339(kWhole + 678), "2026-01-02T03:04:05.678Z");
  EXPECT_EQ(format_rfc3339(kWhole), "2026-01-02T03:04:05.000Z");
  const Rfc3339Form offset{.fraction = Rfc3339Fraction::when_not_whole, .zone = "+00:00"};
  EXPECT_EQ(format_rfc3339(kWhole, offset), "2026-01-02T03:04:05+00:00");
  EXPECT_EQ(format_rfc3339(kWhole + 7, offset), "2026-01-02T03:04:05.007+00:00");
  EXPECT_EQ(format_rfc3339(kWhole + 999, {.fraction = Rfc3339Fraction::none}), "2026-01-02T03:04:05Z");
}

TEST(Rfc3339, WritesOnlyFourDigitYearsFromTheEpoch) {
  EXPECT_EQ(format_rfc3339(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(format_rfc3339(253'402'300'799'999), "9999-12-31T23:59:59.999Z");
  EXPECT_EQ(format_rfc3339(253'402'300'800'000), std::nullopt);
  EXPECT_EQ(format_rfc3339(-1), std::nullopt);
}

TEST(Rfc3339, ReadsWhatItWrites) {
  for (const int64_t ms : {int64_t{0}, int64_t{951'782'400'123}, int64_t{1'767'323'045'678}}) {
    EXPECT_EQ(parse_rfc3339_ms(*format_rfc3339(ms)), ms) << ms;
  }
}

TEST(Rfc3339, ReadsOffsetsFractionsAndTheLeapSecond) {
  struct Case {
    const char* text;
    int64_t ms;
  };
  for (const Case& c : {Case{"2026-01-02T03:04:05Z", 1'767'323'045'000},
                        Case{"2026-01-02t03:04:05z", 1'767'323'045'000},
                        Case{"2026-01-02T04:04:05+01:00", 1'767'323'045'000},
                        Case{"2026-01-01T23:34:05-03:30", 1'767'323'045'000},
                        Case{"2026-01-02T03:04:05.6789Z", 1'767'323'045'678},
                        Case{"2026-01-02T03:04:05.6Z", 1'767'323'045'600},
                        Case{"2016-12-31T23:59:60Z", 1'483'228'800'000},  // the same instant as 2017-01-01T00:00:00Z
                        Case{"2024-02-29T00:00:00Z", 1'709'164'800'000}}) {
    EXPECT_EQ(parse_rfc3339_ms(c.text), c.ms) << c.text;
  }
}

TEST(Rfc3339, RefusesAnythingElse) {
  for (const char* text : {"", "2026-01-02", "2026-01-02T03:04:05", "2026-01-02 03:04:05Z", "2026-01-02T03:04:05.Z",
                           "2026-01-02T03:04:61Z", "2026-01-02T24:00:00Z", "2026-13-02T03:04:05Z",
                           "2025-02-29T00:00:00Z", "2026-01-02T03:04:05+24:00", "2026-01-02T03:04:05+01:60",
                           "2026-01-02T03:04:05+0100", "2026-01-02T03:04:05Z ", "+2026-01-02T03:04:05Z"}) {
    EXPECT_EQ(parse_rfc3339_ms(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace tallowen::platform
