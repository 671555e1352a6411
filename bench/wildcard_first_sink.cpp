// The wildcard layer's reach.
//   SetAppsToFirstSunkAnswer: a freshly started service in a temporary system root; the time from the "Ok" of a
//   SetApps naming a new site until a name under it is answered 0.0.0.0 by the sink through the emulated DNS
//   Client, over 20 runs (median and p99 in milliseconds). Each run starts its own service, so the time holds the
//   sink's bind by the supervisor and the tick pass that writes the rules. The sink and the machine's DNS server
//   listen on loopback at a free port (TALLOWEN_DNS_PORT of the temporary root).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "platform/dns_client.hpp"
#include "platform/dns_message.hpp"
#include "platform/registry.hpp"

namespace {

namespace records = tallowen::records;
namespace platform = tallowen::platform;

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// A UDP port free on the sink's address.
uint16_t free_sink_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.53.1", &where.sin_addr);
  socklen_t length = sizeof where;
  uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length) == 0) {
    port = ntohs(where.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

void BM_SetAppsToFirstSunkAnswer(benchmark::State& state) {
  const tallowen::bench::BenchRoot root;
  const uint16_t port = free_sink_port();
  ::setenv("TALLOWEN_DNS_PORT", std::to_string(port).c_str(), 1);
  const platform::FileRegistry registry = platform::system_registry();
  platform::DnsClientOptions options;
  options.port = port;
  options.timeout = std::chrono::milliseconds(50);
  std::vector<double> milliseconds;
  int run = 0;
  for (auto _ : state) {
    const std::string site = fmt::format("wildcard-bench{}.com", run++);
    const std::string name = "video.cdn." + site;
    const tallowen::bench::BenchService service;
    const records::Request order =
        records::request::SetApps{{records::AppEnforceEntry{{}, {site}, 0, records::kNoEndMs, 1, false}}};
    if (service.exchange(order) != "\"Ok\"") {
      state.SkipWithError("SetApps failed");
      break;
    }
    const auto ordered = std::chrono::steady_clock::now();
    const auto give_up = ordered + std::chrono::seconds(30);
    bool sunk = false;
    while (!sunk && std::chrono::steady_clock::now() < give_up) {
      const platform::DnsResolution answer = platform::resolve_name(registry, name, platform::kDnsTypeA, options);
      sunk = answer.outcome == platform::DnsOutcome::answered && answer.addresses == std::vector<std::string>{"0.0.0.0"};
      if (!sunk) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!sunk) {
      state.SkipWithError("no sunk answer within 30 s");
      break;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - ordered;
    state.SetIterationTime(took.count());
    milliseconds.push_back(took.count() * 1'000);
    // The next run starts from a machine without the order.
    if (service.exchange(records::request::SetApps{}) != "\"Ok\"") {
      state.SkipWithError("lifting the order failed");
      break;
    }
  }
  if (milliseconds.empty()) return;
  state.counters["median_ms"] = percentile(milliseconds, 0.5);
  state.counters["p99_ms"] = percentile(milliseconds, 0.99);
}

BENCHMARK(BM_SetAppsToFirstSunkAnswer)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
