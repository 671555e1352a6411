// The enforcement tick's cost and reach.
//   TickPass/N: CPU time of one steady pass (one live order with a site and a program name that nothing runs
//   under, so every pass lists the processes and kills nothing) with N processes on the machine, topped up
//   with idle stand-ins that the benchmark ends afterwards.
//   BlockedStartToDeath: the built service enforcing one order; the time from starting a blocked program until
//   it is dead, over 50 starts at random points of the tick's period (median and p99 in milliseconds).
//   SetAppsToEnforcement: the built service; the time from the "Ok" of a SetApps whose order names a running
//   program and a site until that program is dead and the hosts block holds the site, over 20 orders sent at
//   random points of the tick's period (median and p99 in milliseconds, and how many took over the two seconds
//   the service aims for).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "bin/tallowen-blocker/layer_state.hpp"
#include "bin/tallowen-blocker/service_shared.hpp"
#include "bin/tallowen-blocker/tick.hpp"
#include "blocking/hosts.hpp"
#include "platform/atomic_file.hpp"
#include "platform/process_table.hpp"

namespace {

namespace records = app_lib::records;
using tallowen::bench::BenchRoot;
using tallowen::bench::BenchService;
using tallowen::bench::Dummy;

BenchRoot& root() {
  static BenchRoot instance;
  return instance;
}

std::size_t processes_on_machine() {
  auto snapshot = tallowen::platform::system_process_table().snapshot();
  return snapshot ? snapshot->size() : 0;
}

// Idle stand-ins that top the machine up to a number of processes; all ended when the run ends.
class IdlePool {
 public:
  void fill_to(std::size_t target) {
    if (program_.empty()) {
      program_ =
          tallowen::bench::copy_of_sleep(root().path() / "programs", fmt::format("tallowen-idle-{}", ::getpid()));
    }
    std::size_t present = processes_on_machine();
    while (present > target && !idle_.empty()) {
      idle_.pop_back();
      --present;
    }
    while (present < target) {
      auto dummy = std::make_unique<Dummy>(program_);
      if (!dummy->started()) break;
      idle_.push_back(std::move(dummy));
      ++present;
    }
  }

 private:
  std::filesystem::path program_;
  std::vector<std::unique_ptr<Dummy>> idle_;
};

IdlePool& idle_pool() {
  static IdlePool pool;
  return pool;
}

void BM_TickPass(benchmark::State& state) {
  root();
  idle_pool().fill_to(static_cast<std::size_t>(state.range(0)));
  tallowen_blocker::ServiceShared shared;
  shared.store->store.entries = {records::AppEnforceEntry{
      {fmt::format("tallowen-never-running-{}", ::getpid())}, {"distraction.com"}, 0, records::kNoEndMs, 1, false}};
  tallowen_blocker::tick::TickState tick;
  // The first pass writes the hosts block; the measured ones find everything unchanged.
  tallowen_blocker::tick::run_pass(tick, shared, tallowen_blocker::layer_state::wall_clock_ms());
  int failed_passes = 0;
  for (auto _ : state) {
    // As in the service's tick, a pass that throws is counted and the next one runs.
    try {
      tallowen_blocker::tick::run_pass(tick, shared, tallowen_blocker::layer_state::wall_clock_ms());
    } catch (const std::exception&) {
      ++failed_passes;
    }
  }
  state.counters["processes"] = static_cast<double>(processes_on_machine());
  state.counters["failed_passes"] = failed_passes;
}

BENCHMARK(BM_TickPass)->Arg(300)->Arg(1'000)->Arg(3'000)->Unit(benchmark::kMillisecond);

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(fraction * static_cast<double>(values.size()) + 0.999999);
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

void BM_BlockedStartToDeath(benchmark::State& state) {
  root();
  idle_pool().fill_to(0);
  const BenchService service;
  const std::string name = fmt::format("tallowen-blocked-{}", ::getpid());
  const std::filesystem::path program = tallowen::bench::copy_of_sleep(root().path() / "programs", name);
  const records::Request order = records::request::SetApps{
      {records::AppEnforceEntry{{name}, {}, 0, records::kNoEndMs, 1, false}}};
  if (service.exchange(order) != "\"Ok\"") {
    state.SkipWithError("SetApps failed");
    return;
  }
  // Starts are spread over the tick's period; back to back they would all land just after a pass.
  std::mt19937 random(static_cast<unsigned>(::getpid()));
  std::uniform_int_distribution<int> phase_ms(0, 999);
  std::vector<double> milliseconds;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(phase_ms(random)));
    const auto started = std::chrono::steady_clock::now();
    Dummy blocked(program);
    const auto give_up = started + std::chrono::seconds(30);
    while (!blocked.ended() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (!blocked.ended()) {
      state.SkipWithError("the blocked program was not ended within 30 s");
      break;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    state.SetIterationTime(took.count());
    milliseconds.push_back(took.count() * 1'000);
  }
  if (milliseconds.empty()) return;
  state.counters["median_ms"] = percentile(milliseconds, 0.5);
  state.counters["p99_ms"] = percentile(milliseconds, 0.99);
}

BENCHMARK(BM_BlockedStartToDeath)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);

// Waits up to 30 s for the condition; false when it never came.
bool within_30_s(const std::function<bool()>& condition) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

void BM_SetAppsToEnforcement(benchmark::State& state) {
  root();
  idle_pool().fill_to(0);
  const BenchService service;
  const std::string name = fmt::format("tallowen-ordered-{}", ::getpid());
  const std::filesystem::path program = tallowen::bench::copy_of_sleep(root().path() / "programs", name);
  const std::filesystem::path hosts = root().path() / "etc" / "hosts";
  const auto hosts_hold = [&](const std::string& block) {
    const auto text = tallowen::platform::read_file(hosts);
    return text && text->find(block) != std::string::npos;
  };
  std::mt19937 random(static_cast<unsigned>(::getpid()));
  std::uniform_int_distribution<int> phase_ms(0, 999);
  std::vector<double> milliseconds;
  int orders_sent = 0;
  for (auto _ : state) {
    // A new site each time, so that every order changes the hosts block.
    const std::vector<std::string> sites = {fmt::format("distraction{}.example", orders_sent++)};
    const std::string block = app_lib::hosts::hosts_block_lines(sites, {}).text;
    Dummy blocked(program);
    std::this_thread::sleep_for(std::chrono::milliseconds(phase_ms(random)));
    const records::Request order =
        records::request::SetApps{{records::AppEnforceEntry{{name}, sites, 0, records::kNoEndMs, 1, false}}};
    if (service.exchange(order) != "\"Ok\"") {
      state.SkipWithError("SetApps failed");
      break;
    }
    const auto ordered = std::chrono::steady_clock::now();
    if (!within_30_s([&] { return blocked.ended() && hosts_hold(block); })) {
      state.SkipWithError("the order was not enforced within 30 s");
      break;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - ordered;
    state.SetIterationTime(took.count());
    milliseconds.push_back(took.count() * 1'000);
    // The order is lifted and its block cleared before the next one.
    if (service.exchange(records::request::SetApps{}) != "\"Ok\"" ||
        !within_30_s([&] { return !hosts_hold(block); })) {
      state.SkipWithError("lifting the order failed");
      break;
    }
  }
  if (milliseconds.empty()) return;
  state.counters["median_ms"] = percentile(milliseconds, 0.5);
  state.counters["p99_ms"] = percentile(milliseconds, 0.99);
  state.counters["over_2s"] = static_cast<double>(
      std::count_if(milliseconds.begin(), milliseconds.end(), [](double value) { return value > 2'000; }));
}

BENCHMARK(BM_SetAppsToEnforcement)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
