// Round trips against the built service (foreground, in a temporary system root). Each round trip is a whole
// exchange: connect, request line, reply line, close.
//   Ping: with 1 and 8 clients at once.
//   SetApps: the orders of 1 and 32 sessions; the reply comes after the merge and the state-file write
//   (temporary file, fsync, rename).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"

namespace {

namespace records = tallowen::records;
using tallowen::bench::BenchRoot;
using tallowen::bench::BenchService;

// One service for the whole run, in its own temporary system root.
BenchService& service() {
  static BenchRoot root;
  static BenchService instance;
  return instance;
}

void BM_PingRoundTrip(benchmark::State& state) {
  BenchService& blocker = service();
  for (auto _ : state) {
    if (!blocker.ping()) {
      state.SkipWithError("ping failed");
      break;
    }
  }
  state.counters["round_trips_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_PingRoundTrip)->Threads(1)->Threads(8)->UseRealTime();

void BM_SetAppsRoundTrip(benchmark::State& state) {
  BenchService& blocker = service();
  // Soft orders with sites only: the service's tick keeps writing the hosts block but kills nothing.
  records::request::SetApps request;
  for (int session = 0; session < state.range(0); ++session) {
    request.entries.push_back(records::AppEnforceEntry{
        {}, {fmt::format("site{}.com", session)}, 0, records::kNoEndMs, static_cast<uint64_t>(session + 1), false});
  }
  const records::Request message = request;
  for (auto _ : state) {
    if (blocker.exchange(message) != "\"Ok\"") {
      state.SkipWithError("SetApps failed");
      break;
    }
  }
  state.counters["round_trips_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_SetAppsRoundTrip)->Arg(1)->Arg(32)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
