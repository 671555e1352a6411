// The enforcement tick's cost and reach.
//   TickPass/N/notices: CPU time of one steady pass (one live order with a site and a program name that nothing
//   runs under, so every pass lists the processes and kills nothing) with N processes on the machine, topped up
//   with idle stand-ins that the benchmark ends afterwards; notices 1 is the service's case (program-start
//   notices on: known processes are not read again), 0 the fallback without them.
//   BlockedStartToDeath: the built service enforcing one order; the time from starting a blocked program until
//   it is dead, over 200 starts at random points of a second (median and p99 in milliseconds).
//   PkillLoopStartToDeath: the same for a `pkill -x` run once a second, as a polling blocker would.
//   ServiceCpu: the service's CPU over 60 s with 1,000 extra processes and one order in force, as a percentage
//   of one core, next to PgrepLoopCpu: `pgrep -x` run once a second over the same 60 s.
//   BurstCpuAndDeath: the service's CPU while 1,000 short programs start every second for 20 s, and the p99
//   time to death of a blocked program started during the burst.
//   SetAppsToEnforcement: the built service; the time from the "Ok" of a SetApps whose order names a running
//   program and a site until that program is dead and the hosts block holds the site, over 20 orders sent at
//   random points of the tick's period (median and p99 in milliseconds, and how many took over the two seconds
//   the service aims for).
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <sstream>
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

namespace records = tallowen::records;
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
  tallowen::blocker::ServiceShared shared;
  shared.store->store.entries = {records::AppEnforceEntry{
      {fmt::format("tallowen-never-running-{}", ::getpid())}, {"distraction.com"}, 0, records::kNoEndMs, 1, false}};
  tallowen::blocker::TickState tick;
  tallowen::platform::system_process_table().start_notices(state.range(1) != 0 ? tallowen::platform::StartNotices::on
                                                                               : tallowen::platform::StartNotices::off);
  // The first pass writes the hosts block; the measured ones find everything unchanged.
  tallowen::blocker::run_pass(tick, shared, tallowen::blocker::wall_clock_ms());
  int failed_passes = 0;
  for (auto _ : state) {
    // As in the service's tick, a pass that throws is counted and the next one runs.
    try {
      tallowen::blocker::run_pass(tick, shared, tallowen::blocker::wall_clock_ms());
    } catch (const std::exception&) {
      ++failed_passes;
    }
  }
  state.counters["processes"] = static_cast<double>(processes_on_machine());
  state.counters["failed_passes"] = failed_passes;
  tallowen::platform::system_process_table().start_notices(tallowen::platform::StartNotices::off);
}

BENCHMARK(BM_TickPass)->ArgsProduct({{300, 1'000, 3'000}, {0, 1}})->Unit(benchmark::kMillisecond);

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(fraction * static_cast<double>(values.size()) + 0.999999);
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// Starts the program once per iteration, at a random point of a second (back to back, starts would all land just
// after a pass), and times each start until the program is dead; median and p99 in milliseconds.
void measure_start_to_death(benchmark::State& state, const std::filesystem::path& program) {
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
  measure_start_to_death(state, program);
}

BENCHMARK(BM_BlockedStartToDeath)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

// Waits up to 30 s for the condition; false when it never came.
bool within_30_s(const std::function<bool()>& condition) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Starts to death of a program that a `pkill -x` loop ends once a second, measured as BlockedStartToDeath is.
void BM_PkillLoopStartToDeath(benchmark::State& state) {
  root();
  idle_pool().fill_to(0);
  // pkill -x matches the 15-character command name.
  const std::string name = fmt::format("tlw-pk-{}", ::getpid() % 100'000);
  const std::filesystem::path program = tallowen::bench::copy_of_sleep(root().path() / "programs", name);
  std::jthread loop([name](std::stop_token stop) {
    while (!stop.stop_requested()) {
      tallowen::bench::run_quietly({"pkill", "-x", name});
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
  measure_start_to_death(state, program);
}

BENCHMARK(BM_PkillLoopStartToDeath)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

// CPU seconds a process has used, from /proc/PID/stat (user and system time).
double cpu_seconds(pid_t pid) {
  const auto text = tallowen::platform::read_file(fmt::format("/proc/{}/stat", pid));
  if (!text) return 0;
  std::istringstream fields(text->substr(text->rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double children_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  const auto seconds = [](const timeval& value) { return static_cast<double>(value.tv_sec) + value.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

constexpr auto kCpuWindow = std::chrono::seconds(60);

void BM_ServiceCpu(benchmark::State& state) {
  root();
  const std::size_t before = processes_on_machine();
  idle_pool().fill_to(before + 1'000);
  const BenchService service;
  const records::Request order = records::request::SetApps{{records::AppEnforceEntry{
      {fmt::format("tallowen-never-running-{}", ::getpid())}, {"distraction.com"}, 0, records::kNoEndMs, 1, false}}};
  if (service.exchange(order) != "\"Ok\"") {
    state.SkipWithError("SetApps failed");
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the first passes learn every process
  for (auto _ : state) {
    const double used = cpu_seconds(service.pid());
    std::this_thread::sleep_for(kCpuWindow);
    state.counters["cpu_percent_of_core"] = (cpu_seconds(service.pid()) - used) * 100.0 / kCpuWindow.count();
  }
  state.counters["processes"] = static_cast<double>(processes_on_machine());
  idle_pool().fill_to(0);
}

BENCHMARK(BM_ServiceCpu)->Iterations(1)->Unit(benchmark::kSecond);

void BM_PgrepLoopCpu(benchmark::State& state) {
  root();
  const std::size_t before = processes_on_machine();
  idle_pool().fill_to(before + 1'000);
  const std::string name = fmt::format("tallowen-never-running-{}", ::getpid());
  for (auto _ : state) {
    const double used = children_cpu_seconds();
    const auto until = std::chrono::steady_clock::now() + kCpuWindow;
    while (std::chrono::steady_clock::now() < until) {
      tallowen::bench::run_quietly({"pgrep", "-x", name});
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    state.counters["cpu_percent_of_core"] = (children_cpu_seconds() - used) * 100.0 / kCpuWindow.count();
  }
  idle_pool().fill_to(0);
}

BENCHMARK(BM_PgrepLoopCpu)->Iterations(1)->Unit(benchmark::kSecond);

void BM_BurstCpuAndDeath(benchmark::State& state) {
  root();
  idle_pool().fill_to(0);
  const BenchService service;
  const std::string name = fmt::format("tallowen-burst-{}", ::getpid());
  const std::filesystem::path program = tallowen::bench::copy_of_sleep(root().path() / "programs", name);
  if (service.exchange(records::request::SetApps{
          {records::AppEnforceEntry{{name}, {}, 0, records::kNoEndMs, 1, false}}}) != "\"Ok\"") {
    state.SkipWithError("SetApps failed");
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  constexpr auto kBurst = std::chrono::seconds(20);
  std::atomic<uint64_t> burst_starts{0};
  for (auto _ : state) {
    const double used = cpu_seconds(service.pid());
    std::jthread burst([&](std::stop_token stop) {
      // 1,000 short programs a second, in steps of 10 ms.
      auto next = std::chrono::steady_clock::now();
      while (!stop.stop_requested()) {
        std::vector<pid_t> started;
        for (int i = 0; i < 10; ++i) {
          pid_t pid = -1;
          char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
          if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) == 0) started.push_back(pid);
        }
        for (const pid_t pid : started) ::waitpid(pid, nullptr, 0);
        burst_starts += started.size();
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
      }
    });
    std::vector<double> milliseconds;
    const auto until = std::chrono::steady_clock::now() + kBurst;
    while (std::chrono::steady_clock::now() < until) {
      const auto started = std::chrono::steady_clock::now();
      Dummy blocked(program);
      if (!within_30_s([&] { return blocked.ended(); })) break;
      milliseconds.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    burst.request_stop();
    burst.join();
    state.counters["cpu_percent_of_core"] = (cpu_seconds(service.pid()) - used) * 100.0 / kBurst.count();
    state.counters["starts_per_s"] = static_cast<double>(burst_starts.load()) / kBurst.count();
    if (!milliseconds.empty()) {
      state.counters["blocked_p99_ms"] = percentile(milliseconds, 0.99);
      state.counters["blocked_starts"] = static_cast<double>(milliseconds.size());
    }
  }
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
    const std::string block = tallowen::blocking::hosts_block_lines(sites, {}).text;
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

BENCHMARK(BM_BurstCpuAndDeath)->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
