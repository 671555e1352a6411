// The main window's first size and minimum against the monitor's work area: never larger than the work area,
// the described sizes wherever they fit.
#include <gtest/gtest.h>

#include "app/main_window.hpp"
#include "shell/app_window.hpp"

namespace tallowen::shell {
namespace {

struct WorkAreaCase {
  const char* name;
  int area_width;
  int area_height;
  WindowSizes expected;
};

class WindowSizeOnWorkArea : public ::testing::TestWithParam<WorkAreaCase> {};

TEST_P(WindowSizeOnWorkArea, FitsTheWorkArea) {
  const WorkAreaCase& c = GetParam();
  EXPECT_EQ(fit_to_work_area(app::main_window_spec(), c.area_width, c.area_height), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Monitors, WindowSizeOnWorkArea,
    ::testing::Values(WorkAreaCase{"full_hd", 1920, 1080, {1440, 900, 1080, 700}},
                      WorkAreaCase{"exactly_the_size", 1440, 900, {1440, 900, 1080, 700}},
                      // A panel takes 32 px of a 1440 x 900 screen: the window loses them, its minimum does not.
                      WorkAreaCase{"panel_on_a_small_laptop", 1440, 868, {1440, 868, 1080, 700}},
                      WorkAreaCase{"just_the_minimum_wide", 1080, 768, {1080, 768, 1080, 700}},
                      // Smaller than the minimum: the minimum gives way, or the title bar's buttons are off screen.
                      WorkAreaCase{"xga", 1024, 768, {1024, 768, 1024, 700}},
                      WorkAreaCase{"short_and_narrow", 1000, 650, {1000, 650, 1000, 650}},
                      WorkAreaCase{"no_monitor_known", 0, 0, {1440, 900, 1080, 700}}),
    [](const ::testing::TestParamInfo<WorkAreaCase>& shown) { return std::string(shown.param.name); });

}  // namespace
}  // namespace tallowen::shell
