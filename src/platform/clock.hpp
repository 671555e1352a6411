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

// Local time through the C library's time zone (localtime_r).
LocalTime system_local_time(int64_t epoch_ms);

// The process-wide clock: the system clock unless a test installed another.
const Clock& clock();
void set_clock(std::shared_ptr<const Clock> replacement);

}  // namespace tallowen::platform
