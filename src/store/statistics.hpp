// The statistics and focus-history queries of the local store and their commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/json.hpp"
#include "store/database.hpp"

namespace tallowen::store {

// ---- statistics and history ------------------------------------------------------------------------------

// Results for the web interface, written as JSON objects with their keys in declaration order.
struct WeeklyStats {
  uint64_t focused_seconds_week = 0;
  uint64_t sessions_count = 0;
  uint64_t completed_count_week = 0;
  uint64_t longest_focus_seconds_week = 0;
  uint32_t day_streak = 0;
  std::optional<uint32_t> held_pct_week;
  uint64_t blocks_caught = 0;

  static constexpr std::string_view json_name = "WeeklyStats";
  static constexpr auto json_fields() {
    using records::field;
    using records::Presence;
    return std::make_tuple(field("focused_seconds_week", &WeeklyStats::focused_seconds_week, Presence::required),
                           field("sessions_count", &WeeklyStats::sessions_count, Presence::required),
                           field("completed_count_week", &WeeklyStats::completed_count_week, Presence::required),
                           field("longest_focus_seconds_week", &WeeklyStats::longest_focus_seconds_week,
                                 Presence::required),
                           field("day_streak", &WeeklyStats::day_streak, Presence::required),
                           field("held_pct_week", &WeeklyStats::held_pct_week, Presence::nullable),
                           field("blocks_caught", &WeeklyStats::blocks_caught, Presence::required));
  }
};

struct HistoryRow {
  int64_t id = 0;
  std::string name;
  int64_t started_at_ms = 0;
  int64_t ended_at_ms = 0;
  int64_t planned_seconds = 0;
  int64_t actual_seconds = 0;  // measured, or the legacy elapsed time; never below 0
  bool focus_time_measured = false;
  bool completed = false;
  bool hard_lock = false;
  int64_t killed_total = 0;
  std::optional<int64_t> site_hits;

  static constexpr std::string_view json_name = "HistoryRow";
  static constexpr auto json_fields() {
    using records::field;
    using records::Presence;
    return std::make_tuple(field("id", &HistoryRow::id, Presence::required),
                           field("name", &HistoryRow::name, Presence::required),
                           field("started_at_ms", &HistoryRow::started_at_ms, Presence::required),
                           field("ended_at_ms", &HistoryRow::ended_at_ms, Presence::required),
                           field("planned_seconds", &HistoryRow::planned_seconds, Presence::required),
                           field("actual_seconds", &HistoryRow::actual_seconds, Presence::required),
                           field("focus_time_measured", &HistoryRow::focus_time_measured, Presence::required),
                           field("completed", &HistoryRow::completed, Presence::required),
                           field("hard_lock", &HistoryRow::hard_lock, Presence::required),
                           field("killed_total", &HistoryRow::killed_total, Presence::required),
                           field("site_hits", &HistoryRow::site_hits, Presence::nullable));
  }
};

struct HistorySummary {
  uint64_t sessions_count = 0;
  uint64_t completed_count = 0;
  uint64_t focused_seconds = 0;
  uint64_t measured_count = 0;
  uint64_t legacy_elapsed_seconds = 0;
  uint64_t active_days = 0;
  uint64_t longest_focus_seconds = 0;
  uint64_t app_closures = 0;
  uint64_t browser_redirects = 0;
  uint64_t browser_recorded_count = 0;
  uint64_t best_streak_days = 0;
  uint64_t current_streak_days = 0;
  uint64_t period_streak_days = 0;

  static constexpr std::string_view json_name = "HistorySummary";
  static constexpr auto json_fields() {
    using records::field;
    using records::Presence;
    using S = HistorySummary;
    return std::make_tuple(field("sessions_count", &S::sessions_count, Presence::required),
                           field("completed_count", &S::completed_count, Presence::required),
                           field("focused_seconds", &S::focused_seconds, Presence::required),
                           field("measured_count", &S::measured_count, Presence::required),
                           field("legacy_elapsed_seconds", &S::legacy_elapsed_seconds, Presence::required),
                           field("active_days", &S::active_days, Presence::required),
                           field("longest_focus_seconds", &S::longest_focus_seconds, Presence::required),
                           field("app_closures", &S::app_closures, Presence::required),
                           field("browser_redirects", &S::browser_redirects, Presence::required),
                           field("browser_recorded_count", &S::browser_recorded_count, Presence::required),
                           field("best_streak_days", &S::best_streak_days, Presence::required),
                           field("current_streak_days", &S::current_streak_days, Presence::required),
                           field("period_streak_days", &S::period_streak_days, Presence::required));
  }
};

struct HistoryPage {
  std::vector<HistoryRow> rows;
  HistorySummary summary;

  static constexpr std::string_view json_name = "HistoryPage";
  static constexpr auto json_fields() {
    using records::field;
    using records::Presence;
    return std::make_tuple(field("rows", &HistoryPage::rows, Presence::required),
                           field("summary", &HistoryPage::summary, Presence::required));
  }
};

// The weekly figures at now_ms (the caller holds the lock).
Result<WeeklyStats> weekly_stats(Connection& connection, uint64_t now_ms);
// Distinct local start dates (day numbers, ascending) of the completed sessions started in [from_ms, to_ms).
Result<std::vector<int64_t>> completed_local_days(Connection& connection, int64_t from_ms, int64_t to_ms);
// The newest sessions by end time: 1 row for limit 0, at most 200.
Result<std::vector<HistoryRow>> recent_focus_events(const Db& db, uint32_t limit);
// One page of the sessions started in [start_ms, end_ms), newest first, with the period's summary.
Result<HistoryPage> focus_history_period(const Db& db, int64_t start_ms, int64_t end_ms, uint32_t limit,
                                         uint32_t offset);


// Store commands, called by the command router with the call's argument object; each returns its result as
// compact JSON text ("null" for none) or the error text for the web interface.
Result<std::string> db_stats(const Db& db, const nlohmann::json& args);
Result<std::string> db_recent_focus(const Db& db, const nlohmann::json& args);          // `limit`
Result<std::string> db_focus_history_period(const Db& db, const nlohmann::json& args);  // `startMs`, `endMs`,
                                                                                        // `limit`, `offset`

}  // namespace tallowen::store
