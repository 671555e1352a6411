// Speed of the statistics queries over 100,000 focus events: the weekly figures (db_stats), one history page
// with its summary and streaks (db_focus_history_period) and the recent list, each printed next to the plain
// statements it answers for (BM_Plain...) on the same store. Figures are milliseconds per call.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "store/statistics.hpp"
#include "platform/clock.hpp"

namespace {

using tallowen::store::Db;

constexpr int kEvents = 100'000;
constexpr int64_t kDay = 86'400'000;
constexpr int64_t kNow = 1'715'767'200'000;  // 2024-05-15 10:00 UTC

// A database in a temporary folder, removed at exit.
struct BenchStore {
  std::filesystem::path folder;
  Db db;
  ~BenchStore() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

// One database per process: 100,000 events over about two years, a quarter of them legacy rows.
const Db& fixture() {
  static const BenchStore store = [] {
    tallowen::platform::set_clock(std::make_shared<tallowen::platform::TestClock>(kNow));
    const auto folder = std::filesystem::temp_directory_path() / ("tallowen-bench-db-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    Db opened = tallowen::store::open_db_in(folder).value();
    const auto lock = tallowen::store::lock_db(opened);
    auto& connection = lock.connection();
    (void)tallowen::store::execute(connection, "BEGIN");
    auto insert = tallowen::store::Statement::prepare(
                      connection,
                      "INSERT INTO focus_events (name, started_at_ms, ended_at_ms, planned_seconds, completed, "
                      "hard_lock, killed_total, actual_seconds, local_day, site_hits) "
                      "VALUES (?1, ?2, ?3, 1500, ?4, 0, ?5, ?6, 0, ?7)")
                      .value();
    for (int i = 0; i < kEvents; ++i) {
      const int64_t start = kNow - static_cast<int64_t>(i) * (730 * kDay / kEvents);
      (void)insert.bind(1, std::string_view("Session"));
      (void)insert.bind(2, start);
      (void)insert.bind(3, start + 1'500'000);
      (void)insert.bind(4, int64_t{i % 5 != 0});
      (void)insert.bind(5, int64_t{i % 7});
      (void)insert.bind(6, i % 4 == 0 ? std::optional<int64_t>{} : std::optional<int64_t>{1400});
      (void)insert.bind(7, i % 3 == 0 ? std::optional<int64_t>{} : std::optional<int64_t>{i % 11});
      (void)insert.run();
      (void)insert.reset();
    }
    (void)tallowen::store::execute(connection, "COMMIT");
    return BenchStore{folder, opened};
  }();
  return store.db;
}

void BM_DbStats(benchmark::State& state) {
  const Db& db = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(tallowen::store::db_stats(db, nlohmann::json::object()));
}
BENCHMARK(BM_DbStats)->Unit(benchmark::kMillisecond);

// A 30-day period, 50 rows a page, at the first page and deep into it.
void BM_HistoryPage(benchmark::State& state) {
  const Db& db = fixture();
  const nlohmann::json args = {
      {"startMs", kNow - 30 * kDay}, {"endMs", kNow + 1}, {"limit", 50}, {"offset", state.range(0)}};
  for (auto _ : state) benchmark::DoNotOptimize(tallowen::store::db_focus_history_period(db, args));
}
BENCHMARK(BM_HistoryPage)->Arg(0)->Arg(4000)->Unit(benchmark::kMillisecond);

// The whole history as one period.
void BM_HistoryWholePeriod(benchmark::State& state) {
  const Db& db = fixture();
  const nlohmann::json args = {{"startMs", 0}, {"endMs", kNow + 1}, {"limit", 200}, {"offset", 0}};
  for (auto _ : state) benchmark::DoNotOptimize(tallowen::store::db_focus_history_period(db, args));
}
BENCHMARK(BM_HistoryWholePeriod)->Unit(benchmark::kMillisecond);

// The day lists side by side: the store's day rows and per-day lookups and the plain statement they replace,
// over the whole history of the same store (both answer the same list; the store's tests compare them).
void BM_CompletedDays(benchmark::State& state) {
  const Db& db = fixture();
  for (auto _ : state) {
    const auto lock = tallowen::store::lock_db(db);
    benchmark::DoNotOptimize(tallowen::store::completed_local_days(lock.connection(), 0, kNow + 1));
  }
}
BENCHMARK(BM_CompletedDays)->Unit(benchmark::kMillisecond);

// Runs statements with their integer parameters and steps through every row, as the plain reading would.
void run_plain_statements(benchmark::State& state, const std::vector<std::pair<std::string, std::vector<int64_t>>>& sqls) {
  const Db& db = fixture();
  for (auto _ : state) {
    const auto lock = tallowen::store::lock_db(db);
    for (const auto& [sql, parameters] : sqls) {
      auto statement = tallowen::store::Statement::prepare(lock.connection(), sql).value();
      for (std::size_t i = 0; i < parameters.size(); ++i) (void)statement.bind(static_cast<int>(i + 1), parameters[i]);
      while (statement.step().value_or(false)) benchmark::DoNotOptimize(statement.column_type(0));
    }
  }
}

const std::string kPlainCompletedDays =
    "SELECT DISTINCT date(started_at_ms / 1000, 'unixepoch', 'localtime') FROM focus_events "
    "WHERE completed != 0 AND started_at_ms >= ?1 AND started_at_ms < ?2 ORDER BY 1";
const std::string kPlainSummary =
    "SELECT COUNT(*), COALESCE(SUM(completed != 0), 0), COALESCE(SUM(MAX(0, COALESCE(actual_seconds, 0))), 0), "
    "COALESCE(SUM(actual_seconds IS NOT NULL), 0), COALESCE(SUM(CASE WHEN actual_seconds IS NULL "
    "THEN MAX(0, (ended_at_ms - started_at_ms) / 1000) ELSE 0 END), 0), "
    "COUNT(DISTINCT date(started_at_ms / 1000, 'unixepoch', 'localtime')), "
    "COALESCE(MAX(MAX(0, actual_seconds)), 0), COALESCE(SUM(MAX(0, killed_total)), 0), "
    "COALESCE(SUM(MAX(0, COALESCE(site_hits, 0))), 0), COALESCE(SUM(site_hits IS NOT NULL), 0) "
    "FROM focus_events WHERE started_at_ms >= ?1 AND started_at_ms < ?2";
const std::string kPlainPage =
    "SELECT id, name, started_at_ms, ended_at_ms, planned_seconds, "
    "COALESCE(actual_seconds, (ended_at_ms - started_at_ms) / 1000), completed, hard_lock, killed_total, site_hits, "
    "actual_seconds IS NOT NULL FROM focus_events WHERE started_at_ms >= ?1 AND started_at_ms < ?2 "
    "ORDER BY started_at_ms DESC, id DESC LIMIT ?3 OFFSET ?4";

// The plain statements of db_stats: the window, the completed days up to now and the blocks caught.
void BM_PlainDbStatsStatements(benchmark::State& state) {
  run_plain_statements(
      state, {{"SELECT COALESCE(SUM(COALESCE(actual_seconds, (ended_at_ms - started_at_ms) / 1000)), 0), COUNT(*), "
               "COALESCE(SUM(CASE WHEN completed = 1 THEN 1 ELSE 0 END), 0), "
               "COALESCE(MAX(COALESCE(actual_seconds, (ended_at_ms - started_at_ms) / 1000)), 0) "
               "FROM focus_events WHERE ended_at_ms >= ?1",
               {kNow - 7 * kDay}},
              {kPlainCompletedDays, {0, kNow + 1}},
              {"SELECT COALESCE(SUM(killed_total), 0) + COALESCE(SUM(site_hits), 0) FROM focus_events", {}}});
}
BENCHMARK(BM_PlainDbStatsStatements)->Unit(benchmark::kMillisecond);

// The plain statements of one history page: the summary, the history's and the period's completed days, the rows.
void plain_period(benchmark::State& state, int64_t start, int64_t offset, int64_t limit) {
  run_plain_statements(state, {{kPlainSummary, {start, kNow + 1}},
                               {kPlainCompletedDays, {0, kNow + 1}},
                               {kPlainCompletedDays, {start, kNow + 1}},
                               {kPlainPage, {start, kNow + 1, limit, offset}}});
}

void BM_PlainHistoryPageStatements(benchmark::State& state) { plain_period(state, kNow - 30 * kDay, state.range(0), 50); }
BENCHMARK(BM_PlainHistoryPageStatements)->Arg(0)->Arg(4000)->Unit(benchmark::kMillisecond);

void BM_PlainWholePeriodStatements(benchmark::State& state) { plain_period(state, 0, 0, 200); }
BENCHMARK(BM_PlainWholePeriodStatements)->Unit(benchmark::kMillisecond);

void BM_PlainCompletedDaysStatement(benchmark::State& state) {
  run_plain_statements(state, {{kPlainCompletedDays, {0, kNow + 1}}});
}
BENCHMARK(BM_PlainCompletedDaysStatement)->Unit(benchmark::kMillisecond);

void BM_RecentFocus(benchmark::State& state) {
  const Db& db = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(tallowen::store::db_recent_focus(db, {{"limit", 200}}));
}
BENCHMARK(BM_RecentFocus)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
