#include <gtest/gtest.h>

#include "platform/clock.hpp"
#include "platform/os_error.hpp"
#include "platform/sysroot.hpp"
#include "support/scoped_env.hpp"

#include <cerrno>
#include <cstdlib>

namespace tallowen::platform {
namespace {

TEST(TestClock, FixedOffsetLocalTime) {
  TestClock clock(0);
  clock.set_fixed_utc_offset(2 * 3600);
  // 2026-03-29T00:30:00Z is 02:30 at UTC+2, a Sunday.
  const LocalTime local = clock.local_time(1774744200000);
  EXPECT_EQ(local.year, 2026);
  EXPECT_EQ(local.month, 3);
  EXPECT_EQ(local.day, 29);
  EXPECT_EQ(local.hour, 2);
  EXPECT_EQ(local.minute, 30);
  EXPECT_EQ(local.weekday, 0);
  EXPECT_EQ(local.utc_offset_seconds, 7200);
}

TEST(TestClock, BeforeEpochFloorsToPreviousSecondAndNowIsZero) {
  TestClock clock(-1);
  clock.set_fixed_utc_offset(0);
  const LocalTime local = clock.local_time(-1);
  EXPECT_EQ(local.year, 1969);
  EXPECT_EQ(local.second, 59);
  EXPECT_EQ(clock.now_ms(), 0u);
}

TEST(TestClock, AdvanceMovesWallAndMonotonic) {
  TestClock clock(1000);
  clock.advance_ms(500);
  EXPECT_EQ(clock.wall_ms(), 1500);
  EXPECT_EQ(clock.monotonic_ns(), 500'000'000);
}

TEST(OsError, TextCarriesNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
}

TEST(Sysroot, SystemPathLiesUnderSysroot) {
  tallowen::test::ScopedEnvironment environment;
  environment.set("TALLOWEN_SYSROOT", "/tmp/root");
  EXPECT_EQ(system_path("/etc/hosts"), "/tmp/root/etc/hosts");
  environment.unset("TALLOWEN_SYSROOT");
  EXPECT_EQ(system_path("/etc/hosts"), "/etc/hosts");
}

}  // namespace
}  // namespace tallowen::platform
