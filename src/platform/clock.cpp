/*
 * Supplies wall, monotonic and local time, and works out when a local time will next be reached.
 * Instants in milliseconds are floored to whole seconds before the C library breaks them down,
 * with the offset added first for a test clock that has a fixed one. The process-wide clock sits
 * behind a mutex and falls back to the system clock when none is installed.
 */
#include "platform/clock.hpp"

#include <time.h>

#include <algorithm>
#include <limits>

namespace tallowen::platform {

namespace {

LocalTime from_tm(const std::tm& tm) {
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                   tm.tm_sec,         tm.tm_wday,    static_cast<int>(tm.tm_gmtoff)};
}

// Rounds toward negative infinity, where C++ division rounds toward zero: -1 ms becomes second -1,
// not 0, so instants before the epoch land in the right second.
int64_t floor_div(int64_t value, int64_t divisor) {
  int64_t quotient = value / divisor;
  if ((value % divisor != 0) && ((value < 0) != (divisor < 0))) --quotient;
  return quotient;
}

std::mutex clock_mutex;
std::shared_ptr<const Clock> installed_clock;

}  // namespace

// A plain cast would turn -1 into the largest uint64_t, hence the clamp.
uint64_t Clock::now_ms() const {
  const int64_t value = wall_ms();
  return value < 0 ? 0 : static_cast<uint64_t>(value);
}

int64_t SystemClock::wall_ms() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t SystemClock::monotonic_ns() const {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

LocalTime SystemClock::local_time(int64_t epoch_ms) const { return system_local_time(epoch_ms); }

void reload_time_zone() { tzset(); }

LocalTime system_local_time(int64_t epoch_ms) {
  const time_t seconds = static_cast<time_t>(floor_div(epoch_ms, 1000));
  std::tm tm{};
  // localtime_r alone keeps the zone it loaded first.
  reload_time_zone();
  localtime_r(&seconds, &tm);
  return from_tm(tm);
}

LocalTime TestClock::local_time(int64_t epoch_ms) const {
  if (!fixed_offset_.load()) return system_local_time(epoch_ms);
  const int offset = offset_seconds_.load();
  const time_t seconds = static_cast<time_t>(floor_div(epoch_ms, 1000) + offset);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  LocalTime local = from_tm(tm);
  // gmtime_r reports an offset of 0, because the shift was already added to the seconds.
  local.utc_offset_seconds = offset;
  return local;
}

void TestClock::advance_ms(int64_t delta) {
  wall_ms_.fetch_add(delta);
  monotonic_ns_.fetch_add(delta * 1'000'000);
}

void TestClock::set_fixed_utc_offset(int seconds) {
  // Offset before flag: a reader on another thread that sees the flag set then also sees this
  // offset.
  offset_seconds_.store(seconds);
  fixed_offset_.store(true);
}

int64_t civil_seconds(const LocalTime& local) {
  return days_from_civil(local.year, local.month, local.day) * 86'400 + int64_t{local.hour} * 3'600 +
         int64_t{local.minute} * 60 + local.second;
}

int64_t first_instant_reaching(const Clock& clock, int64_t from_ms, int64_t civil) {
  const auto reading = [&](int64_t seconds) { return civil_seconds(clock.local_time(seconds * 1000)); };
  if (civil_seconds(clock.local_time(from_ms)) >= civil) return from_ms;
  // The instants that may read `civil`, one per UTC offset in force within a day of it (offsets stay within
  // 26 hours of each other).
  int64_t earliest_showing = std::numeric_limits<int64_t>::max();
  int64_t latest_candidate = floor_div(from_ms, 1000);
  // A change of offset near civil gives two candidates: when 02:30 comes twice as +2 h falls to +1
  // h, they are 00:30 and 01:30 UTC, and the earlier one not before from_ms wins.
  for (const int64_t sample : {civil - 86'400, civil, civil + 86'400}) {
    const int64_t candidate = civil - clock.local_time(sample * 1000).utc_offset_seconds;
    latest_candidate = std::max(latest_candidate, candidate);
    if (candidate * 1000 >= from_ms && reading(candidate) == civil)
      earliest_showing = std::min(earliest_showing, candidate * 1000);
  }
  if (earliest_showing != std::numeric_limits<int64_t>::max()) return earliest_showing;
  // Skipped: the first second whose local time lies past it, between now and the latest candidate.
  int64_t before = floor_div(from_ms, 1000);
  int64_t after = latest_candidate;
  if (reading(after) < civil) return after * 1000;
  // The local time at before stays under civil and at after is civil or later, so the two close in
  // on the skip. If 02:00 jumps to 03:00 and 02:30 is wanted, after starts at 03:30 local and ends
  // at 03:00.
  while (after - before > 1) {
    const int64_t middle = before + (after - before) / 2;
    (reading(middle) >= civil ? after : before) = middle;
  }
  return std::max(after * 1000, from_ms);
}

const Clock& clock() {
  // Never destroyed: a detached thread (web friction) may still read the clock while the process exits.
  static const SystemClock* const system_clock = new SystemClock;
  std::lock_guard lock(clock_mutex);
  if (installed_clock) return *installed_clock;
  return *system_clock;
}

// A null replacement brings the system clock back.
void set_clock(std::shared_ptr<const Clock> replacement) {
  std::lock_guard lock(clock_mutex);
  installed_clock = std::move(replacement);
}

}  // namespace tallowen::platform
