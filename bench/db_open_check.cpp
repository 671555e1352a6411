// What the start pays to know its database is sound, on a store of 100,000 focus events: the opening with its
// structure check (PRAGMA quick_check) as the application's start runs it, the check alone, and the opening
// without it. The check runs inside SQLite: its figure is the library's own, whatever this build's flags. The
// file stays in the page cache between runs (a first start after boot reads it from the disk once more).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "platform/clock.hpp"
#include "store/database.hpp"

namespace {

using tallowen::store::Db;

constexpr int kEvents = 100'000;
constexpr int64_t kDay = 86'400'000;
constexpr int64_t kNow = 1'715'767'200'000;  // 2024-05-15 10:00 UTC

// A folder holding tallowen.db with 100,000 events over about two years (their day totals kept as the store
// keeps them), removed at exit.
struct BenchFolder {
  std::filesystem::path path;
  ~BenchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

const std::filesystem::path& folder() {
  static const BenchFolder made = [] {
    tallowen::platform::set_clock(std::make_shared<tallowen::platform::TestClock>(kNow));
    const auto path = std::filesystem::temp_directory_path() / ("tallowen-bench-open-" + std::to_string(::getpid()));
    std::filesystem::remove_all(path);
    Db opened = tallowen::store::open_db_in(path).value();
    const auto lock = tallowen::store::lock_db(opened);
    auto& connection = lock.connection();
    (void)tallowen::store::execute(connection, "BEGIN");
    auto insert = tallowen::store::Statement::prepare(
                      connection,
                      "INSERT INTO focus_events (name, started_at_ms, ended_at_ms, planned_seconds, completed, "
                      "hard_lock, killed_total, actual_seconds, local_day, site_hits) "
                      "VALUES ('Session', ?1, ?2, 1500, ?3, 0, ?4, 1400, 0, ?5)")
                      .value();
    for (int i = 0; i < kEvents; ++i) {
      const int64_t start = kNow - static_cast<int64_t>(i) * (730 * kDay / kEvents);
      (void)insert.bind(1, start);
      (void)insert.bind(2, start + 1'500'000);
      (void)insert.bind(3, int64_t{i % 5 != 0});
      (void)insert.bind(4, int64_t{i % 7});
      (void)insert.bind(5, int64_t{i % 11});
      (void)insert.run();
      (void)insert.reset();
    }
    (void)tallowen::store::execute(connection, "COMMIT");
    return BenchFolder{path};
  }();
  return made.path;
}

void BM_StartOpeningWithCheck(benchmark::State& state) {
  const std::filesystem::path& path = folder();
  for (auto _ : state) benchmark::DoNotOptimize(tallowen::store::open_db_replacing_damaged_in(path));
  state.counters["file_MiB"] = static_cast<double>(std::filesystem::file_size(path / "tallowen.db")) / (1 << 20);
}
BENCHMARK(BM_StartOpeningWithCheck)->Unit(benchmark::kMillisecond);

void BM_QuickCheckAlone(benchmark::State& state) {
  const Db db = tallowen::store::open_db_in(folder()).value();
  for (auto _ : state) benchmark::DoNotOptimize(tallowen::store::structure_damage(db));
}
BENCHMARK(BM_QuickCheckAlone)->Unit(benchmark::kMillisecond);

void BM_OpeningWithoutCheck(benchmark::State& state) {
  const std::filesystem::path& path = folder();
  for (auto _ : state) benchmark::DoNotOptimize(tallowen::store::open_db_in(path));
}
BENCHMARK(BM_OpeningWithoutCheck)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
