// The injectable clock: every read of the time goes through a Clock so that tests drive time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

namespace tallowen::platform {

// A broken-down local time with its offset from UTC.
struct LocalTime {
  int year = 1970;
  int month = 1;   // 1..12
  int day = 1;     // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int weekday = 4;  // 0 = Sunday
  int utc_offset_seconds = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since the Unix epoch; may be negative when the clock reads before the epoch.
  virtual int64_t wall_ms() const = 0;
  // A steady clock for intervals, in nanoseconds from an arbitrary origin.
  virtual int64_t monotonic_ns() const = 0;
  // The local civil time of an instant (milliseconds since the epoch) in this clock's time zone.
  virtual LocalTime local_time(int64_t epoch_ms) const = 0;

  // Wall milliseconds as unsigned, 0 before the epoch.
  uint64_t now_ms() const;
};

// The machine's clock and time zone (TZ or /etc/localtime, through the C library).
class SystemClock final : public Clock {
 public:
  int64_t wall_ms() const override;
  int64_t monotonic_ns() const override;
  LocalTime local_time(int64_t epoch_ms) const override;
};

// A clock the test moves by hand, with a fixed UTC offset or the C library's zone for local time.
class TestClock final : public Clock {
 public:
  explicit TestClock(int64_t wall_ms = 0) : wall_ms_(wall_ms) {}

  int64_t wall_ms() const override { return wall_ms_.load(); }
  int64_t monotonic_ns() const override { return monotonic_ns_.load(); }
  LocalTime local_time(int64_t epoch_ms) const override;

  void set_wall_ms(int64_t value) { wall_ms_.store(value); }
  // Moves both the wall and the monotonic clock forward.
  void advance_ms(int64_t delta);
  // Local time from a fixed offset instead of the process's time zone.
  void set_fixed_utc_offset(int seconds);

 private:
  std::atomic<int64_t> wall_ms_;
  std::atomic<int64_t> monotonic_ns_{0};
  std::atomic<bool> fixed_offset_{false};
  std::atomic<int> offset_seconds_{0};
};

// Local time through the C library's time zone (localtime_r), the zone read again first.
LocalTime system_local_time(int64_t epoch_ms);

// Reads the system's time zone again (TZ, else /etc/localtime) for every later local conversion of the process,
// SQLite's 'localtime' included: a zone changed while the program runs counts from the next conversion on.
void reload_time_zone();

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar (month 1–12).
constexpr int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

// Seconds from 1970-01-01 00:00 to a local date and time, counted as if every day had 24 hours.
int64_t civil_seconds(const LocalTime& local);

// The first instant (milliseconds since the epoch) from `from_ms` on at which the clock's local time reads
// `civil` (civil_seconds) or later: that time itself when the wall clock shows it (its first showing from
// `from_ms` on, in an hour the clocks repeat), the moment the clocks skip past it when they skip it; `from_ms`
// when the local time already reads it or later.
int64_t first_instant_reaching(const Clock& clock, int64_t from_ms, int64_t civil);

// The process-wide clock: the system clock unless a test installed another.
const Clock& clock();
void set_clock(std::shared_ptr<const Clock> replacement);

}  // namespace tallowen::platform
