// Per-UTC-day totals of the focus events, kept up to date by SQLite triggers, so the statistics read a few
// hundred day rows instead of every event. Every reader here answers only what the day rows prove exactly and
// tells its caller when the events themselves must be read instead.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "store/database.hpp"

namespace tallowen::store {

inline constexpr int64_t kMillisPerUtcDay = 86'400'000;

// Creates the day table and its triggers and fills it from the events, in one transaction (the caller's when
// one is open), unless the file already holds them exactly as this release defines them.
Status ensure_day_totals(Connection& connection);

// Whether some event has a start that is not an integer: the day rows leave such events out.
Result<bool> has_odd_starts(Connection& connection);

// The period figures summed over the UTC days [first_day, end_day). None when the day rows cannot give them
// exactly (a day with an event whose figures are not plain integers, or a sum out of range).
struct DayRangeTotals {
  uint64_t sessions = 0;
  uint64_t completed = 0;
  uint64_t focused_seconds = 0;
  uint64_t measured = 0;
  uint64_t legacy_elapsed_seconds = 0;
  std::optional<uint64_t> longest_focus_seconds;
  uint64_t app_closures = 0;
  uint64_t browser_redirects = 0;
  uint64_t browser_recorded = 0;
};
std::optional<DayRangeTotals> day_range_totals(Connection& connection, int64_t first_day, int64_t end_day);

// SUM(killed_total) + SUM(site_hits) over every event, when the day rows prove it exact.
std::optional<int64_t> all_blocks_caught(Connection& connection);

// The local dates (day numbers) of the first and last start of one UTC day, of all its sessions or of the
// completed ones. `proven` is false when the dates between them are not known from these two alone.
struct UtcDayDates {
  int64_t day = 0;
  bool proven = false;
  int64_t first_local_day = 0;
  int64_t last_local_day = 0;
};
// The UTC days in [first_day, end_day) that hold such a start, ascending.
Result<std::vector<UtcDayDates>> utc_day_dates(Connection& connection, int64_t first_day, int64_t end_day,
                                               bool completed_only);

}  // namespace tallowen::store
