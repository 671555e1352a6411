// The texts of notifications: clipped display names and the ISO week key of the weekly report.
#include <gtest/gtest.h>

#include "runtime/notify.hpp"

namespace {

using tallowen::runtime::clip_display_name;
using tallowen::runtime::iso_week_key;

TEST(ClipDisplayName, DropsControlsAndMarksKeepsFortyCharactersAndTrims) {
  const std::string forty_five(45, 'a');
  struct Case {
    std::string input;
    std::string clipped;
  };
  const Case cases[] = {
      {"  Ana\xE2\x80\xAE Lopez  ", "Ana Lopez"},  // spaces around, right-to-left override inside
      {forty_five, std::string(40, 'a')},          // characters, not bytes
      {std::string(39, 'x') + "\xC3\xA9\xC3\xA9", std::string(39, 'x') + "\xC3\xA9"},
      {"\t\n \x7f\xC2\x85", ""},                                     // only white space and controls
      {"\xE2\x80\x8Eleft\xE2\x81\xA6mark\xE2\x80\x8F", "leftmark"},  // U+200E, U+2066, U+200F
      {"\xE3\x80\x80Zo\xC2\xA0", "Zo"},                              // ideographic space, no-break space
      {std::string(38, 'b') + "  c", std::string(38, 'b')},          // the cut comes before the trim
      {"ok\xFF", "ok\xEF\xBF\xBD"},                                  // a byte that is not UTF-8 counts as U+FFFD
  };
  for (const Case& c : cases) EXPECT_EQ(clip_display_name(c.input), c.clipped) << c.input;
}

TEST(IsoWeekKey, FollowsTheIsoWeekNumberingYear) {
  struct Case {
    int year, month, day;
    const char* key;
  };
  const Case cases[] = {
      {2026, 1, 19, "2026-W04"},  {2026, 1, 12, "2026-W03"},  {2026, 1, 1, "2026-W01"},
      {2024, 12, 30, "2025-W01"},  // Monday of the first week of 2025
      {2021, 1, 1, "2020-W53"},    // Friday in the last week of 2020
      {2021, 1, 4, "2021-W01"},   {2020, 12, 31, "2020-W53"}, {2027, 1, 1, "2026-W53"},
      {2023, 1, 1, "2022-W52"},   {2000, 2, 29, "2000-W09"},
  };
  for (const Case& c : cases) EXPECT_EQ(iso_week_key(c.year, c.month, c.day), c.key) << c.key;
}

}  // namespace
