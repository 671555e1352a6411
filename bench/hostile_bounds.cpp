// What hostile users can make the service cost, with every budget full, next to an empty service.
//   PassEmptyService / PassEveryBudgetFull: one steady enforcement pass with 1,000 processes listed (a scripted
//   table: nothing is signalled) over an empty store, and over a store where root holds 8,192 sites and 16 users
//   each hold their whole budget (64 orders, 256 KiB of order text, 2,048 sites), the hosts block already
//   written. The process's resident memory is printed beside each: with the orders stored (stored_rss_kib) and
//   after the passes (rss_kib).
//   PassAfterAChange: the same full store, each pass after a change (the orders derived again), as when one
//   user changes its orders every second.
//   SetAppsEveryBudgetFull: another user's SetApps (a change each time) answered while the store is full,
//   written to disk before the answer.
//   SetAppsOfAFullBudget: one user renewing its whole budget, under the store's lock and saved.
//   ParseOneMebibyteRequest: reading a 1 MiB SetApps of short program names; the peak of the bytes allocated
//   while it is read is printed, and its ratio to the request's size.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "bin/tallowen-blocker/enforcement_store.hpp"
#include "bin/tallowen-blocker/pipe_server.hpp"
#include "bin/tallowen-blocker/service_shared.hpp"
#include "bin/tallowen-blocker/tick.hpp"
#include "platform/fake/process_table.hpp"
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
namespace blocker = tallowen::blocker;
using records::AppEnforceEntry;

constexpr uint64_t kHour = 3'600'000;
constexpr uint32_t kUsers = 16;
constexpr uint32_t kFirstUser = 1001;

uint64_t now_ms() { return tallowen::platform::clock().now_ms(); }

// The resident memory of this process, in KiB, once the allocator has given back what is free (as the service
// does after large requests).
double resident_kib() {
  ::malloc_trim(0);
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6));
  }
  return -1;
}

// One user's whole budget: 64 orders (every other one hard), 2,048 sites, then 250-byte program names up to
// 256 KiB of order text.
std::vector<AppEnforceEntry> full_budget(uint32_t uid, char stem, uint64_t until) {
  std::vector<AppEnforceEntry> orders;
  for (uint64_t id = 1; id <= blocker::kMaxOrdersPerUid; ++id) {
    orders.push_back({{}, {}, 0, until, id, id % 2 == 0, uid});
  }
  for (std::size_t site = 0; site < blocker::kMaxSitesPerUid; ++site) {
    orders.front().sites.push_back(fmt::format("s{}-{}-{}.example.com", stem, uid, site));
  }
  std::size_t bytes = 0;
  for (const AppEnforceEntry& order : orders) bytes += blocker::order_text_bytes(order);
  // Each name adds at most 253 bytes: its quotes and a comma.
  for (std::size_t name = 0; bytes + 253 <= blocker::kMaxOrderBytesPerUid; ++name, bytes += 253) {
    orders[name % orders.size()].executables.push_back(fmt::format("{}{:0>249}", stem, uid * 100'000 + name));
  }
  return orders;
}

// The store with every budget full: root's 8,192 sites and every user's whole budget.
std::vector<AppEnforceEntry> every_budget_full(uint64_t until) {
  std::vector<AppEnforceEntry> orders;
  for (int half = 0; half < 2; ++half) {
    AppEnforceEntry root{{}, {}, 0, until, 9'000u + static_cast<uint64_t>(half), false, 0};
    for (std::size_t site = 0; site < blocker::kMaxSitesInForce / 2; ++site) {
      root.sites.push_back(fmt::format("root-{}-{}.example.org", half, site));
    }
    orders.push_back(std::move(root));
  }
  for (uint32_t uid = kFirstUser; uid < kFirstUser + kUsers; ++uid) {
    std::vector<AppEnforceEntry> user = full_budget(uid, 'p', until);
    orders.insert(orders.end(), std::make_move_iterator(user.begin()), std::make_move_iterator(user.end()));
  }
  return orders;
}

tallowen::platform::FakeProcessTable thousand_processes() {
  tallowen::platform::FakeProcessTable processes;
  for (uint32_t pid = 2; pid < 1'002; ++pid) {
    processes.processes.push_back({pid, fmt::format("running-{}", pid), false, kFirstUser + pid % kUsers});
  }
  return processes;
}

void steady_passes(benchmark::State& state, std::vector<AppEnforceEntry> orders) {
  static tallowen::bench::BenchRoot root;
  blocker::ServiceShared shared;
  shared.store->store.reset(std::move(orders));
  tallowen::platform::FakeProcessTable processes = thousand_processes();
  state.counters["stored_rss_kib"] = resident_kib();
  blocker::TickState tick;
  blocker::run_pass(tick, shared, now_ms(), processes);  // writes the hosts block once
  for (auto _ : state) blocker::run_pass(tick, shared, now_ms(), processes);
  state.counters["rss_kib"] = resident_kib();
}

void PassEmptyService(benchmark::State& state) { steady_passes(state, {}); }
BENCHMARK(PassEmptyService)->Unit(benchmark::kMillisecond);

void PassEveryBudgetFull(benchmark::State& state) { steady_passes(state, every_budget_full(now_ms() + kHour)); }
BENCHMARK(PassEveryBudgetFull)->Unit(benchmark::kMillisecond);

void PassAfterAChange(benchmark::State& state) {
  static tallowen::bench::BenchRoot root;
  blocker::ServiceShared shared;
  shared.store->store.reset(every_budget_full(now_ms() + kHour));
  tallowen::platform::FakeProcessTable processes = thousand_processes();
  blocker::TickState tick;
  blocker::run_pass(tick, shared, now_ms(), processes);
  for (auto _ : state) {
    {
      std::lock_guard lock(shared.store->mutex);
      ++shared.store->store.revision;  // changed, and already on disk
    }
    blocker::run_pass(tick, shared, now_ms(), processes);
  }
  state.counters["rss_kib"] = resident_kib();
}
BENCHMARK(PassAfterAChange)->Unit(benchmark::kMillisecond);

void SetAppsEveryBudgetFull(benchmark::State& state) {
  static tallowen::bench::BenchRoot root;
  blocker::StoreCell cell;
  const uint64_t until = now_ms() + kHour;
  cell.store.reset(every_budget_full(until));
  const std::string orders[2] = {
      records::serialize_request(records::request::SetApps{{{{"victim-app"}, {}, 0, until, 1, false}}}),
      records::serialize_request(records::request::SetApps{{{{"victim-app", "other"}, {}, 0, until, 1, false}}})};
  uint64_t turn = 0;
  for (auto _ : state) {
    const records::Response reply = blocker::answer_request(orders[turn++ % 2], cell, {kFirstUser + kUsers, 0});
    if (!std::holds_alternative<records::response::Ok>(reply)) state.SkipWithError("the SetApps was refused");
  }
  state.counters["rss_kib"] = resident_kib();
}
BENCHMARK(SetAppsEveryBudgetFull)->Unit(benchmark::kMillisecond);

void SetAppsOfAFullBudget(benchmark::State& state) {
  static tallowen::bench::BenchRoot root;
  blocker::StoreCell cell;
  const uint64_t until = now_ms() + kHour;
  std::vector<AppEnforceEntry> stored = every_budget_full(until);
  // The renewing user's orders are soft: its renewals replace them.
  for (AppEnforceEntry& order : stored) {
    if (order.uid == kFirstUser) order.hard = false;
  }
  cell.store.reset(std::move(stored));
  std::string renewals[2];
  for (int turn = 0; turn < 2; ++turn) {
    std::vector<AppEnforceEntry> orders = full_budget(kFirstUser, turn == 0 ? 'p' : 'q', until);
    for (AppEnforceEntry& order : orders) {
      order.uid.reset();
      order.hard = false;
    }
    renewals[turn] = records::serialize_request(records::request::SetApps{std::move(orders)});
  }
  uint64_t turn = 0;
  for (auto _ : state) {
    const records::Response reply = blocker::answer_request(renewals[turn++ % 2], cell, {kFirstUser, 0});
    if (!std::holds_alternative<records::response::Ok>(reply)) state.SkipWithError("the SetApps was refused");
  }
  state.counters["request_bytes"] = static_cast<double>(renewals[0].size());
}
BENCHMARK(SetAppsOfAFullBudget)->Unit(benchmark::kMillisecond);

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
