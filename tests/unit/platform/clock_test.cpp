/*
 * Checks how instants become local times and back, first on a clock with a fixed offset and then
 * in real zones chosen through TZ. The main table asks first_instant_reaching for the earliest
 * instant, not before a given start, at which the wall clock has reached a reading, on days when
 * clocks jump forward or back. Instants are UTC milliseconds and readings are civil seconds, and
 * the helpers utc and civil build the two. Short checks of the system's error text and of the
 * sysroot prefix follow.
 */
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
  // A fixed offset makes the result independent of the zone of the machine that runs the test.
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

// One millisecond before the epoch is 23:59:59.999 on 31 December 1969. Division that rounds
// towards zero would give second 0 of 1970, so the conversion has to round down. now_ms is
// unsigned and gives 0 for a negative wall time instead of wrapping to a huge number.
TEST(TestClock, BeforeEpochFloorsToPreviousSecondAndNowIsZero) {
  TestClock clock(-1);
  clock.set_fixed_utc_offset(0);
  const LocalTime local = clock.local_time(-1);
  EXPECT_EQ(local.year, 1969);
  EXPECT_EQ(local.second, 59);
  EXPECT_EQ(clock.now_ms(), 0u);
}

// The wall clock starts at the value given, the monotonic one at zero. One call moves both by the
// same amount, 500 ms being 500,000,000 ns.
TEST(TestClock, AdvanceMovesWallAndMonotonic) {
  TestClock clock(1000);
  clock.advance_ms(500);
  EXPECT_EQ(clock.wall_ms(), 1500);
  EXPECT_EQ(clock.monotonic_ns(), 500'000'000);
}

// An hour may lie outside the day: utc(kParisAutumn, -1) is 23:00 UTC of the evening before.
constexpr int64_t kHourMs = 3'600'000;
constexpr int64_t kMinuteMs = 60'000;

// The instant `hour`:`minute` UTC of a day given by its UTC midnight.
int64_t utc(int64_t midnight_ms, int hour, int minute = 0) { return midnight_ms + hour * kHourMs + minute * kMinuteMs; }

constexpr int64_t kParisSpring = 1'806'192'000'000;  // Sunday 28 March 2027, 00:00 UTC: 02:00 CET is 03:00 CEST
constexpr int64_t kParisAutumn = 1'824'940'800'000;  // Sunday 31 October 2027, 00:00 UTC: 03:00 CEST is 02:00 CET
constexpr int64_t kNewYorkSpring = 1'804'982'400'000;  // Sunday 14 March 2027, 00:00 UTC: 02:00 EST is 03:00 EDT
constexpr int64_t kNewYorkAutumn = 1'825'545'600'000;  // Sunday 7 November 2027, 00:00 UTC: 02:00 EDT is 01:00 EST

// The wall clock's reading of a local time on the given date, as the schedule counts it.
int64_t civil(int year, int month, int day, int hour, int minute) {
  // The offset stays zero because the count stands for the reading on the clock face, whatever the
  // zone. Hour 24 is allowed and means the midnight that ends the day.
  return civil_seconds(LocalTime{year, month, day, hour, minute, 0, 0, 0});
}

// Adding the difference between two readings to the start would be wrong on these days. In Paris
// in spring, 00:00 UTC reads 01:00 and 04:00 is reached at 02:00 UTC, two hours later and not
// three. A skipped 02:30 is reached at 01:00 UTC, when the clock jumps to 03:00. In autumn, a
// start at 00:50 UTC reads 02:50, already past 02:45, so the start itself is the answer although
// 02:45 will show again.
TEST(FirstInstantReaching, TheWallClockTimeItselfOnDaylightSavingDays) {
  const struct {
    const char* label;
    const char* zone;
    // The search never goes back before this instant, so in the repeated hour it decides which of
    // the two showings is found.
    int64_t from_ms;
    // Seconds of a local reading, not an instant; it must not be mixed with the UTC milliseconds
    // on either side.
    int64_t civil;
    int64_t expected_ms;
  } cases[] = {
      {"Paris spring, before the change", "Europe/Paris", utc(kParisSpring, 0), civil(2027, 3, 28, 1, 30),
       utc(kParisSpring, 0, 30)},
      {"Paris spring, across the change", "Europe/Paris", utc(kParisSpring, 0), civil(2027, 3, 28, 4, 0),
       utc(kParisSpring, 2)},
      {"Paris spring, a skipped time: the change itself", "Europe/Paris", utc(kParisSpring, 0),
       civil(2027, 3, 28, 2, 30), utc(kParisSpring, 1)},
      {"Paris spring, from the change", "Europe/Paris", utc(kParisSpring, 1), civil(2027, 3, 28, 3, 30),
       utc(kParisSpring, 1, 30)},
      {"Paris spring, midnight ending the day", "Europe/Paris", utc(kParisSpring, 21, 30),
       civil(2027, 3, 28, 24, 0), utc(kParisSpring, 22)},
      {"Paris autumn, across the change", "Europe/Paris", utc(kParisAutumn, -1), civil(2027, 10, 31, 4, 0),
       utc(kParisAutumn, 3)},
      {"Paris autumn, after the repeated hour", "Europe/Paris", utc(kParisAutumn, 0), civil(2027, 10, 31, 3, 0),
       utc(kParisAutumn, 2)},
      {"Paris autumn, repeated time: its first showing", "Europe/Paris", utc(kParisAutumn, 0, 15),
       civil(2027, 10, 31, 2, 45), utc(kParisAutumn, 0, 45)},
      {"Paris autumn, repeated time: its second showing", "Europe/Paris", utc(kParisAutumn, 1, 15),
       civil(2027, 10, 31, 2, 45), utc(kParisAutumn, 1, 45)},
      {"Paris autumn, a time already shown", "Europe/Paris", utc(kParisAutumn, 0, 50), civil(2027, 10, 31, 2, 45),
       utc(kParisAutumn, 0, 50)},
      {"New York spring, across the change", "America/New_York", utc(kNewYorkSpring, 6),
       civil(2027, 3, 14, 4, 0), utc(kNewYorkSpring, 8)},
      {"New York spring, a skipped time: the change itself", "America/New_York", utc(kNewYorkSpring, 6),
       civil(2027, 3, 14, 2, 30), utc(kNewYorkSpring, 7)},
      {"New York autumn, across the change", "America/New_York", utc(kNewYorkAutumn, 5),
       civil(2027, 11, 7, 4, 0), utc(kNewYorkAutumn, 9)},
      {"New York autumn, repeated time: its first showing", "America/New_York", utc(kNewYorkAutumn, 5, 15),
       civil(2027, 11, 7, 1, 45), utc(kNewYorkAutumn, 5, 45)},
      {"New York autumn, repeated time: its second showing", "America/New_York", utc(kNewYorkAutumn, 6, 15),
       civil(2027, 11, 7, 1, 45), utc(kNewYorkAutumn, 6, 45)},
      {"New York autumn, after the repeated hour", "America/New_York", utc(kNewYorkAutumn, 5),
       civil(2027, 11, 7, 2, 0), utc(kNewYorkAutumn, 7)},
  };
  tallowen::test::ScopedEnvironment environment;
  // No fixed offset is set, so this clock follows TZ, which each row sets before asking.
  const TestClock clock(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    environment.set("TZ", c.zone);
    EXPECT_EQ(first_instant_reaching(clock, c.from_ms, c.civil), c.expected_ms);
  }
}

TEST(FirstInstantReaching, AFixedOffsetClockCountsPlainHours) {
  TestClock clock(0);
  clock.set_fixed_utc_offset(9 * 3600);
  // 00:00 UTC is 09:00 at UTC+9; 10:30 comes 90 minutes later, 24:00 fifteen hours later.
  EXPECT_EQ(first_instant_reaching(clock, kParisSpring, civil(2027, 3, 28, 10, 30)), utc(kParisSpring, 1, 30));
  // The midnight that ends 28 March is written as 24:00 of that day and needs no change to the
  // next date.
  EXPECT_EQ(first_instant_reaching(clock, kParisSpring, civil(2027, 3, 28, 24, 0)), utc(kParisSpring, 15));
}

// A zone changed under a running program (TZ here; /etc/localtime re-pointed works alike) counts at the next
// reading, without a restart.
TEST(SystemLocalTime, FollowsAZoneChangedWhileRunning) {
  // The C library may keep the zone it loaded first: POSIX does not require localtime_r to look at
  // TZ again. The second reading would then still be in Paris time. Noon UTC is 13:00 there, after
  // the autumn change, and 21:00 in Tokyo.
  tallowen::test::ScopedEnvironment environment;
  environment.set("TZ", "Europe/Paris");
  EXPECT_EQ(system_local_time(utc(kParisAutumn, 12)).hour, 13);
  environment.set("TZ", "Asia/Tokyo");
  const LocalTime tokyo = system_local_time(utc(kParisAutumn, 12));
  EXPECT_EQ(tokyo.hour, 21);
  EXPECT_EQ(tokyo.utc_offset_seconds, 9 * 3600);
}

TEST(OsError, TextCarriesNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
}

// The system path is absolute, and joining it with the path operator would discard the root, so it
// has to be placed below the root by other means. The variable is read on each call, so unsetting
// it takes effect at once.
TEST(Sysroot, SystemPathLiesUnderSysroot) {
  tallowen::test::ScopedEnvironment environment;
  environment.set("TALLOWEN_SYSROOT", "/tmp/root");
  EXPECT_EQ(system_path("/etc/hosts"), "/tmp/root/etc/hosts");
  environment.unset("TALLOWEN_SYSROOT");
  EXPECT_EQ(system_path("/etc/hosts"), "/etc/hosts");
}

}  // namespace
}  // namespace tallowen::platform
