// The DNS policy layer's cost in the emulated registry (a folder under the system's temporary folder).
//   PlanRules/N: planning N live sites into rule identities.
//   ApplyRules/N: writing N wildcard rules into an empty policy table (one apply, as the tick's first pass).
//   4,096 beside 1 is the longest a clear or a new order sent meanwhile waits before the tick reaches the
//   hosts file (the tick writes the hosts file before the rules, on the same thread).
//   ChangeOne/N: the apply after one site of N changed (one rule added, one removed).
//   ReadBack/N: reading N applied rules back as identities (the tick's read-back every 20 passes).
//   RemoveRules/N: removing N own rules (the apply after a clear; service start and stop), as long as the caller
//   waits: the space they held is freed afterwards on a thread of its own, outside the timing.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "dns/plan.hpp"
#include "dns/policy_table.hpp"
#include "platform/registry.hpp"

namespace {

namespace dns = tallowen::dns;

std::vector<std::string> sites(int count) {
  std::vector<std::string> list;
  for (int i = 0; i < count; ++i) list.push_back("site" + std::to_string(i) + ".example.org");
  return list;
}

std::vector<std::string> no_servers() { return {}; }

class BenchRegistry {
 public:
  BenchRegistry() : root_(std::filesystem::temp_directory_path() / "tallowen-bench-registry") {
    std::filesystem::remove_all(root_);
  }
  ~BenchRegistry() { clear(); }
  tallowen::platform::FileRegistry registry() const { return tallowen::platform::FileRegistry(root_); }
  void clear() const {
    std::error_code ec;  // a batch deletion's trash may be being freed meanwhile
    std::filesystem::remove_all(root_, ec);
  }

 private:
  std::filesystem::path root_;
};

void PlanRules(benchmark::State& state) {
  const std::vector<std::string> live = sites(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(dns::plan_nrpt_rules(live, no_servers));
}
BENCHMARK(PlanRules)->Arg(1)->Arg(10)->Arg(1000)->Arg(4096)->Arg(5000)->Unit(benchmark::kMillisecond);

void ApplyRules(benchmark::State& state) {
  const std::vector<std::string> wanted = dns::plan_nrpt_rules(sites(static_cast<int>(state.range(0))), no_servers);
  const BenchRegistry bench;
  for (auto _ : state) {
    state.PauseTiming();
    bench.clear();
    tallowen::platform::FileRegistry registry = bench.registry();
    state.ResumeTiming();
    if (!dns::apply_nrpt_rules(registry, wanted)) state.SkipWithError("apply failed");
  }
}
BENCHMARK(ApplyRules)->Arg(1)->Arg(100)->Arg(1000)->Arg(4096)->Iterations(3)->Unit(benchmark::kMillisecond);

void ChangeOne(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::vector<std::string> before = dns::plan_nrpt_rules(sites(count), no_servers);
  std::vector<std::string> changed_sites = sites(count);
  changed_sites.back() = "other.example.org";
  const std::vector<std::string> after = dns::plan_nrpt_rules(changed_sites, no_servers);
  const BenchRegistry bench;
  for (auto _ : state) {
    state.PauseTiming();
    bench.clear();
    tallowen::platform::FileRegistry registry = bench.registry();
    if (!dns::apply_nrpt_rules(registry, before)) state.SkipWithError("apply failed");
    state.ResumeTiming();
    if (!dns::apply_nrpt_rules(registry, after)) state.SkipWithError("apply failed");
  }
}
BENCHMARK(ChangeOne)->Arg(1)->Arg(4096)->Iterations(3)->Unit(benchmark::kMillisecond);

void ReadBack(benchmark::State& state) {
  const std::vector<std::string> wanted = dns::plan_nrpt_rules(sites(static_cast<int>(state.range(0))), no_servers);
  const BenchRegistry bench;
  tallowen::platform::FileRegistry registry = bench.registry();
  if (!dns::apply_nrpt_rules(registry, wanted)) state.SkipWithError("apply failed");
  for (auto _ : state) benchmark::DoNotOptimize(dns::nrpt_rules_intact(registry));
}
BENCHMARK(ReadBack)->Arg(1)->Arg(100)->Arg(1000)->Arg(4096)->Unit(benchmark::kMillisecond);

void RemoveRules(benchmark::State& state) {
  const std::vector<std::string> wanted = dns::plan_nrpt_rules(sites(static_cast<int>(state.range(0))), no_servers);
  const BenchRegistry bench;
  for (auto _ : state) {
    state.PauseTiming();
    bench.clear();
    tallowen::platform::FileRegistry registry = bench.registry();
    if (!dns::apply_nrpt_rules(registry, wanted)) state.SkipWithError("apply failed");
    state.ResumeTiming();
    if (!dns::remove_own_nrpt_rules(registry)) state.SkipWithError("remove failed");
    state.PauseTiming();
    registry.empty_trash();
    state.ResumeTiming();
  }
}
BENCHMARK(RemoveRules)->Arg(1)->Arg(100)->Arg(1000)->Arg(4096)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
