// The countdown's remaining time, title and badge label, the badge's pixels, and the once-only restoration.
#include "app/title_countdown.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/recording_shell.hpp"

namespace {

using tallowen::app::render_tray_number;
using tallowen::runtime::TrayImage;
using tallowen::records::ActiveSession;
using tallowen::records::SessionPhase;

ActiveSession running(uint64_t ends_at_ms, uint32_t total_seconds, SessionPhase phase = SessionPhase::running) {
  ActiveSession session;
  session.phase = phase;
  session.ends_at_ms = ends_at_ms;
  session.total_seconds = total_seconds;
  return session;
}

bool white(const TrayImage& image, int x, int y) {
  const auto* p = &image[(y * 32 + x) * 4];
  return p[0] == 255 && p[1] == 255 && p[2] == 255 && p[3] == 255;
}

bool red(const TrayImage& image, int x, int y) {
  const auto* p = &image[(y * 32 + x) * 4];
  return p[0] == 0xA4 && p[1] == 0x2B && p[2] == 0x1B && p[3] == 0xFF;
}

bool transparent(const TrayImage& image, int x, int y) {
  const auto* p = &image[(y * 32 + x) * 4];
  return p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0;
}

// The white cells of the image as rows of '#' and '.', cell size d, from (left, top), w cells wide.
std::vector<std::string> cells(const TrayImage& image, int left, int top, int d, int w) {
  std::vector<std::string> rows;
  for (int row = 0; row < 5; ++row) {
    std::string text;
    for (int column = 0; column < w; ++column) text += white(image, left + column * d, top + row * d) ? '#' : '.';
    rows.push_back(text);
  }
  return rows;
}

TEST(TitleCountdown, LongestRunningSessionWithItsTotalAsCeiling) {
  const uint64_t now = 1'000'000;
  // A manual session with 5 minutes left and a scheduled one with 40: the 40-minute one is shown.
  const std::vector<ActiveSession> two{running(now + 300'000, 3'600), running(now + 2'400'000, 3'600)};
  EXPECT_EQ(tallowen::app::remaining_seconds_shown(two, now), 2'400u);
  // Part of a second counts as a whole one; a total smaller than the time to the end caps it.
  const std::vector<ActiveSession> partial{running(now + 1'001, 3'600)};
  EXPECT_EQ(tallowen::app::remaining_seconds_shown(partial, now), 2u);
  const std::vector<ActiveSession> capped{running(now + 600'000, 120)};
  EXPECT_EQ(tallowen::app::remaining_seconds_shown(capped, now), 120u);
  // Breaks, completed sessions and ends already passed give nothing.
  const std::vector<ActiveSession> none{running(now + 60'000, 600, SessionPhase::on_break),
                                        running(now + 60'000, 600, SessionPhase::completed), running(now, 600)};
  EXPECT_FALSE(tallowen::app::remaining_seconds_shown(none, now));
}

TEST(TitleCountdown, TitleAndLabelAtTheEdges) {
  struct Case {
    uint32_t seconds;
    const char* title;
    const char* french;
    const char* label;
  };
  // MM:SS with at least two digits each; the minutes go on past 59 and are never wrapped into hours.
  const Case cases[] = {
      {1'771, "Tallowen \u2014 29:31 left", "Tallowen \u2014 il reste 29:31", "30"},
      {59, "Tallowen \u2014 00:59 left", "Tallowen \u2014 il reste 00:59", "1"},
      {0, "Tallowen \u2014 00:00 left", "Tallowen \u2014 il reste 00:00", "1"},
      {61, "Tallowen \u2014 01:01 left", "Tallowen \u2014 il reste 01:01", "2"},
      {3'599, "Tallowen \u2014 59:59 left", "Tallowen \u2014 il reste 59:59", "60"},
      {3'600, "Tallowen \u2014 60:00 left", "Tallowen \u2014 il reste 60:00", "60"},
      {5'940, "Tallowen \u2014 99:00 left", "Tallowen \u2014 il reste 99:00", "99"},
      {5'941, "Tallowen \u2014 99:01 left", "Tallowen \u2014 il reste 99:01", "2h"},
      {6'000, "Tallowen \u2014 100:00 left", "Tallowen \u2014 il reste 100:00", "2h"},
      {7'507, "Tallowen \u2014 125:07 left", "Tallowen \u2014 il reste 125:07", "3h"},
      {36'000, "Tallowen \u2014 600:00 left", "Tallowen \u2014 il reste 600:00", "10h"},
      {172'800, "Tallowen \u2014 2880:00 left", "Tallowen \u2014 il reste 2880:00", "48h"},
      {4'294'967'295u, "Tallowen \u2014 71582788:15 left", "Tallowen \u2014 il reste 71582788:15", "1193047h"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tallowen::app::countdown_title(tallowen::platform::Language::en, c.seconds), c.title) << c.seconds;
    EXPECT_EQ(tallowen::app::countdown_title(tallowen::platform::Language::fr, c.seconds), c.french) << c.seconds;
    EXPECT_EQ(tallowen::app::tray_number_label(c.seconds), c.label) << c.seconds;
  }
}

TEST(TrayBadge, BackgroundIsARoundedSquareWithATransparentRing) {
  const auto image = render_tray_number(60);
  ASSERT_TRUE(image);
  for (int i = 0; i < 32; ++i) {
    EXPECT_TRUE(transparent(*image, i, 0) && transparent(*image, i, 31) && transparent(*image, 0, i) &&
                transparent(*image, 31, i))
        << i;
  }
  EXPECT_TRUE(transparent(*image, 1, 1));   // corner zone, distance² 72 from (7,7)
  EXPECT_TRUE(transparent(*image, 2, 2));   // 50
  EXPECT_TRUE(red(*image, 3, 3));           // 32
  EXPECT_TRUE(red(*image, 1, 7));           // 36, the edge of the circle
  EXPECT_TRUE(transparent(*image, 30, 30)); // bottom-right zone
  EXPECT_TRUE(red(*image, 28, 28));
  EXPECT_TRUE(red(*image, 16, 1));
  EXPECT_TRUE(red(*image, 30, 16));
}

TEST(TrayBadge, OneGlyphAtScaleFiveTwoGlyphsAtScaleFour) {
  // 59 s: "1" at scale 5 from (8, 3).
  const auto one = render_tray_number(59);
  ASSERT_TRUE(one);
  EXPECT_EQ(cells(*one, 8, 3, 5, 3), (std::vector<std::string>{".#.", "##.", ".#.", ".#.", "###"}));
  EXPECT_TRUE(white(*one, 8 + 5 + 4, 3 + 4));  // the last pixel of a set cell
  EXPECT_TRUE(red(*one, 8, 3 + 4));            // the first cell of row 1 is empty
  // 29:31 left: "30" at scale 4 from (3, 6), the second glyph 14 pixels further.
  const auto thirty = render_tray_number(1'771);
  ASSERT_TRUE(thirty);
  EXPECT_EQ(cells(*thirty, 3, 6, 4, 3), (std::vector<std::string>{"###", "..#", "###", "..#", "###"}));
  EXPECT_EQ(cells(*thirty, 17, 6, 4, 3), (std::vector<std::string>{"###", "#.#", "#.#", "#.#", "###"}));
  EXPECT_TRUE(red(*thirty, 15, 6));  // the gap between the glyphs
  // 100 minutes: "2h".
  const auto hours = render_tray_number(5'941);
  ASSERT_TRUE(hours);
  EXPECT_EQ(cells(*hours, 17, 6, 4, 3), (std::vector<std::string>{"#..", "#..", "##.", "#.#", "#.#"}));
  // 10 hours: the label "10h" is cut to its first two characters.
  const auto ten = render_tray_number(36'000);
  ASSERT_TRUE(ten);
  EXPECT_EQ(cells(*ten, 3, 6, 4, 3), (std::vector<std::string>{".#.", "##.", ".#.", ".#.", "###"}));
  EXPECT_EQ(cells(*ten, 17, 6, 4, 3), (std::vector<std::string>{"###", "#.#", "#.#", "#.#", "###"}));
}

TEST(TitleCountdown, BadgeRedrawnOnlyWhenTheLabelChangesAndRestoredOnce) {
  tallowen::runtime::RecordingShell shell;
  ASSERT_TRUE(shell.create_main_window({}));
  tallowen::app::CountdownState state;
  const auto en = tallowen::platform::Language::en;
  // No tray yet: the title is set, the cache stays empty so the badge is drawn once the tray exists.
  tallowen::app::apply_countdown(shell, 1'771, en, state);
  EXPECT_FALSE(state.label);
  ASSERT_TRUE(shell.create_tray({}, [](tallowen::Status) {}));
  tallowen::app::apply_countdown(shell, 1'770, en, state);
  tallowen::app::apply_countdown(shell, 1'769, en, state);
  tallowen::app::apply_countdown(shell, 36'000, en, state);
  tallowen::app::apply_countdown(shell, 35'999, en, state);
  tallowen::app::apply_countdown(shell, std::nullopt, en, state);
  tallowen::app::apply_countdown(shell, std::nullopt, en, state);
  using ShellCalls = std::vector<std::string>;
  EXPECT_EQ(shell.calls(), (ShellCalls{"create_main_window", "set_window_title Tallowen \u2014 29:31 left", "create_tray",
                                  "set_window_title Tallowen \u2014 29:30 left", "set_tray_icon badge",
                                  "set_window_title Tallowen \u2014 29:29 left",
                                  "set_window_title Tallowen \u2014 600:00 left", "set_tray_icon badge",
                                  "set_window_title Tallowen \u2014 599:59 left", "set_tray_icon default",
                                  "set_window_title Tallowen"}));
}

TEST(TitleCountdown, WithoutATrayTheTitleIsStillRestoredOnce) {
  tallowen::runtime::RecordingShell shell;
  ASSERT_TRUE(shell.create_main_window({}));
  tallowen::app::CountdownState state;
  const auto fr = tallowen::platform::Language::fr;
  tallowen::app::apply_countdown(shell, std::nullopt, fr, state);  // nothing ran: the title is left alone
  tallowen::app::apply_countdown(shell, 61, fr, state);
  tallowen::app::apply_countdown(shell, std::nullopt, fr, state);
  tallowen::app::apply_countdown(shell, std::nullopt, fr, state);
  using ShellCalls = std::vector<std::string>;
  EXPECT_EQ(shell.calls(), (ShellCalls{"create_main_window", "set_window_title Tallowen \u2014 il reste 01:01",
                                  "set_window_title Tallowen"}));
}

}  // namespace
