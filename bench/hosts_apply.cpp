// One hosts-file apply of 1,000 blocked sites (the block built, the file read, rendered and replaced durably),
// next to a durable write (temporary file, fsync, rename) of the same bytes, and one read-back check of the
// written block. Figures are milliseconds per call, wall and CPU time (the fsync's wait is wall time only),
// with the machine's one-minute load average at the end of each (load1).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "blocking/hosts.hpp"

namespace {

using tallowen::bench::BenchRoot;

BenchRoot& root() {
  static BenchRoot instance;
  return instance;
}

double load_average() {
  double loads[1] = {0};
  return ::getloadavg(loads, 1) == 1 ? loads[0] : -1;
}

const std::vector<std::string>& sites() {
  static const std::vector<std::string> list = [] {
    std::vector<std::string> made;
    for (int i = 0; i < 1000; ++i) made.push_back("site-" + std::to_string(i) + ".example-blocked.test");
    return made;
  }();
  return list;
}

void BM_HostsApply(benchmark::State& state) {
  root();
  for (auto _ : state) benchmark::DoNotOptimize(tallowen::blocking::apply_hosts_block(sites(), {}));
  state.counters["load1"] = load_average();
}
BENCHMARK(BM_HostsApply)->Unit(benchmark::kMillisecond);

void BM_HostsBlockIntact(benchmark::State& state) {
  root();
  (void)tallowen::blocking::apply_hosts_block(sites(), {});
  for (auto _ : state) benchmark::DoNotOptimize(tallowen::blocking::hosts_block_intact(sites(), {}));
  state.counters["load1"] = load_average();
}
BENCHMARK(BM_HostsBlockIntact)->Unit(benchmark::kMillisecond);

// The same bytes written the durable way with nothing computed: the floor an apply can reach.
void BM_DurableWriteOfTheSameBytes(benchmark::State& state) {
  root();
  (void)tallowen::blocking::apply_hosts_block(sites(), {});
  const std::filesystem::path hosts = root().path() / "etc" / "hosts";
  std::ifstream in(hosts, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string temporary = (root().path() / "etc" / "hosts.bench.tmp").string();
  for (auto _ : state) {
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    benchmark::DoNotOptimize(::write(fd, bytes.data(), bytes.size()));
    ::fsync(fd);
    ::close(fd);
    std::rename(temporary.c_str(), hosts.c_str());
  }
  state.counters["bytes"] = static_cast<double>(bytes.size());
  state.counters["load1"] = load_average();
}
BENCHMARK(BM_DurableWriteOfTheSameBytes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
