// The sink's work per query without the network: the codec's answer with the coverage test against the live
// roots (read lock and index lookups), for 1, 1,000 and 5,000 roots and the same query mix as the dnsperf
// comparison (names at several depths under the roots, one in five not covered).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "dns/sink_roots.hpp"
#include "dns/sink_wire.hpp"

namespace {

namespace dns = tallowen::dns;

std::vector<uint8_t> query(const std::string& name, uint16_t qtype) {
  std::vector<uint8_t> bytes = {0xbe, 0xef, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    bytes.push_back(static_cast<uint8_t>(dot - start));
    bytes.insert(bytes.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                 name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  bytes.push_back(0);
  bytes.insert(bytes.end(), {0, static_cast<uint8_t>(qtype), 0, 1});
  return bytes;
}

void BM_AnswerQuery(benchmark::State& state) {
  const int roots = static_cast<int>(state.range(0));
  std::vector<std::string> root_list;
  for (int i = 0; i < roots; ++i) root_list.push_back(fmt::format("blocked{}.com", i));
  dns::LiveRootsCell cell;
  cell.replace(root_list, std::vector<std::string>{"login.blocked0.com"});
  static const char* const kPrefixes[] = {"", "www.", "cdn.img.", "a.b.c.d."};
  std::vector<std::vector<uint8_t>> queries;
  for (int i = 0; i < 4096; ++i) {
    queries.push_back(i % 5 == 4 ? query(fmt::format("www.allowed{}.org", i), 1)
                                 : query(fmt::format("{}blocked{}.com", kPrefixes[i % 4], (i * 7919) % roots),
                                         i % 2 == 0 ? 1 : 28));
  }
  const dns::CoverageTest covers = [&cell](std::string_view name) { return cell.covers(false, name); };
  std::size_t next = 0;
  for (auto _ : state) {
    const dns::SinkAnswer answer = dns::answer_query(queries[next], covers);
    benchmark::DoNotOptimize(answer.size);
    next = (next + 1) % queries.size();
  }
  state.counters["queries_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_AnswerQuery)->Arg(1)->Arg(1000)->Arg(5000);

}  // namespace

BENCHMARK_MAIN();
