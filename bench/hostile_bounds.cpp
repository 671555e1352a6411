// What the largest orders a client may send cost the service.
//   PassOverLargestOrder: one steady enforcement pass over an order of 4,096 programs and 4,096 sites with
//   1,000 processes listed (a scripted table: nothing is signalled), the hosts block already written.
//   MergeOf64LargestOrders: a SetApps of 64 such orders renewing 64 stored hard locks of the same ids.
//   SetAppsOf64LargestOrders: the same SetApps as the service applies it to its stored orders.
//   ParseOneMebibyteRequest: reading a 1 MiB SetApps of short program names; the peak of the bytes allocated
//   while it is read is printed, and its ratio to the request's size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "bin/tallowen-blocker/enforcement_store.hpp"
#include "bin/tallowen-blocker/service_shared.hpp"
#include "bin/tallowen-blocker/tick.hpp"
#include "platform/fake_process_table.hpp"
#include "records/pipe.hpp"

namespace {

// Bytes allocated now and at most since the last reset, counted by the global allocation functions below.
std::atomic<std::size_t> allocated{0};
std::atomic<std::size_t> peak{0};

void note_allocation(std::size_t size) {
  const std::size_t now = allocated.fetch_add(size) + size;
  std::size_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
}

}  // namespace

void* operator new(std::size_t size) {
  // The size is kept in front of the block, so that delete knows what to take off.
  void* block = std::malloc(size + alignof(std::max_align_t));
  if (block == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(block) = size;
  note_allocation(size);
  return static_cast<char*>(block) + alignof(std::max_align_t);
}

void operator delete(void* pointer) noexcept {
  if (pointer == nullptr) return;
  void* block = static_cast<char*>(pointer) - alignof(std::max_align_t);
  allocated.fetch_sub(*static_cast<std::size_t*>(block));
  std::free(block);
}

void operator delete(void* pointer, std::size_t) noexcept { operator delete(pointer); }

namespace {

namespace records = tallowen::records;
using records::AppEnforceEntry;

constexpr uint64_t kNow = 1'800'000'000'000;
constexpr uint64_t kHour = 3'600'000;

std::vector<std::string> names(std::size_t count, const std::string& stem, const std::string& suffix) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(fmt::format("{}{}{}", stem, i, suffix));
  return out;
}

AppEnforceEntry largest_order(uint64_t id, bool hard) {
  AppEnforceEntry order{names(tallowen::blocker::kMaxNamesPerOrder, "program-", ".exe"),
                        names(tallowen::blocker::kMaxNamesPerOrder, "site-", ".example.com"),
                        0,
                        kNow + kHour,
                        id,
                        hard};
  order.uid = 1000;
  return order;
}

void PassOverLargestOrder(benchmark::State& state) {
  static tallowen::bench::BenchRoot root;
  tallowen::blocker::ServiceShared shared;
  shared.store->store.entries = {largest_order(1, false)};
  tallowen::platform::FakeProcessTable processes;
  for (uint32_t pid = 2; pid < 1'002; ++pid) {
    processes.processes.push_back({pid, fmt::format("running-{}", pid), false, 1000});
  }
  tallowen::blocker::TickState tick;
  tallowen::blocker::run_pass(tick, shared, kNow, processes);  // writes the hosts block once
  for (auto _ : state) tallowen::blocker::run_pass(tick, shared, kNow, processes);
}
BENCHMARK(PassOverLargestOrder)->Unit(benchmark::kMillisecond);

// 64 stored hard locks of the largest size, and a SetApps of 64 such orders renewing them with other programs.
struct LargestRenewal {
  std::vector<AppEnforceEntry> stored;
  std::vector<AppEnforceEntry> sent;
};

const LargestRenewal& largest_renewal() {
  static const LargestRenewal renewal = [] {
    LargestRenewal made;
    for (uint64_t id = 1; id <= 64; ++id) {
      made.stored.push_back(largest_order(id, true));
      made.sent.push_back(largest_order(id, false));
      made.sent.back().executables = names(4'096, fmt::format("renewed-{}-", id), ".exe");
    }
    return made;
  }();
  return renewal;
}

// The merge alone, its inputs moved in as the service does (their copies are made outside the timing).
void MergeOf64LargestOrders(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<AppEnforceEntry> stored = largest_renewal().stored;
    std::vector<AppEnforceEntry> sent = largest_renewal().sent;
    state.ResumeTiming();
    auto merged = tallowen::blocker::merge_app_entries(std::move(stored), std::move(sent), kNow);
    benchmark::DoNotOptimize(merged);
    state.PauseTiming();
    merged = {};
    state.ResumeTiming();
  }
}
BENCHMARK(MergeOf64LargestOrders)->Unit(benchmark::kMillisecond);

// The service's whole step for that SetApps under the store's lock: the sender's locks copied, the merge, the
// bounds and the comparison with what is stored, the result moved into the store.
void SetAppsOf64LargestOrders(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<AppEnforceEntry> stored = largest_renewal().stored;
    std::vector<AppEnforceEntry> sent = largest_renewal().sent;
    state.ResumeTiming();
    auto changed = tallowen::blocker::apply_set_apps(stored, std::move(sent), 1000, kNow);
    benchmark::DoNotOptimize(changed);
    state.PauseTiming();
    stored = {};
    state.ResumeTiming();
  }
}
BENCHMARK(SetAppsOf64LargestOrders)->Unit(benchmark::kMillisecond);

void ParseOneMebibyteRequest(benchmark::State& state) {
  std::string request = R"({"SetApps":{"entries":[{"executables":[)";
  for (std::size_t i = 0; request.size() < (1u << 20) - 64; ++i) request += fmt::format("\"p{}\",", i);
  request.back() = ']';
  request += R"(,"until_ms":1800003600000}]}})";
  std::size_t worst = 0;
  for (auto _ : state) {
    const std::size_t before = allocated.load();
    peak.store(before);
    auto parsed = records::deserialize_request(request);
    benchmark::DoNotOptimize(parsed);
    worst = std::max(worst, peak.load() - before);
  }
  state.counters["request_bytes"] = static_cast<double>(request.size());
  state.counters["peak_bytes"] = static_cast<double>(worst);
  state.counters["peak_per_request_byte"] = static_cast<double>(worst) / static_cast<double>(request.size());
}
BENCHMARK(ParseOneMebibyteRequest)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
