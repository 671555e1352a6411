// The enforcement tick's cost and reach, measured from outside the service where a user would: its process CPU
// clock (every thread counted, nanosecond resolution, so that figures hold on a busy machine), its threads'
// wake-ups, and the time from a blocked program's exec until it is dead. Every benchmark that runs the service
// prints the machine's load averages (1, 5 and 15 minutes) at its end. TALLOWEN_BENCH_PROGRAMS=<folder> measures
// the service built there instead (an earlier version, for before/after figures from the same benchmark).
//   TickPass/N/notices: CPU time of one steady pass (one live order with a site and a program name that nothing
//   runs under, so every pass lists the processes and kills nothing) with N processes on the machine, topped up
//   with idle stand-ins that the benchmark ends afterwards; notices 1 is the service's case (program-start
//   notices on: known processes are not read again), 0 the fallback without them.
//   BlockedStartToDeath: the built service enforcing one order; the time from a blocked program's exec until it
//   is dead, over 200 starts at random gaps of 0-100 ms (median, p99 and max in milliseconds).
//   PkillLoopStartToDeath: the same for a `pkill -x` run once a second, as a polling blocker would.
//   ServiceCpu/orders: the service's CPU over 60 s with about 1,100 processes on the machine and other programs
//   started at 50 a second, with no order (0) or one order naming a program and a site (1), as a percentage of
//   one core, with its threads' wake-ups per second and the process creations per second of the whole machine
//   over the window; next to PgrepLoopCpu: `pgrep -x` run once a second over the same 60 s.
//   ForeignStartCpu/rate/names: the service's CPU per program start that no order names (cpu_us_per_start), with
//   short programs started at 50 a second (30 s) or as fast as four threads can (rate 0, 20 s); starts_per_s is
//   the rate reached. The orders name one program, or 9,000 (more, with their forms without ".exe", than the
//   kernel's filter holds: the starts of other programs must still wake nothing).
//   BurstCpuAndDeath/rate: other programs started at that rate beside a blocked program started at random gaps
//   of 0-100 ms: the service's CPU and the exec-to-death time of the blocked starts (median, p99 and max over
//   at least 200), as the benchmark sees them (blocked_) and as the kernel times them (kernel_: exec to exit).
//   SetAppsToEnforcement: the built service; the time from the "Ok" of a SetApps whose order names a running
//   program and a site until that program is dead and the hosts block holds the site, over 20 orders sent at
//   random points of the tick's period (median and p99 in milliseconds, and how many took over the two seconds
//   the service aims for).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "kernel_lives.hpp"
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

// The machine's load averages as counters (load1, load5, load15).
void count_load_averages(benchmark::State& state) {
  double loads[3] = {-1, -1, -1};
  ::getloadavg(loads, 3);
  state.counters["load1"] = loads[0];
  state.counters["load5"] = loads[1];
  state.counters["load15"] = loads[2];
}

// CPU seconds a process has used, every thread counted, ended ones too (its process CPU clock).
double cpu_seconds(pid_t pid) {
  clockid_t clock{};
  timespec used{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &used) != 0) return 0;
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

// How many times the threads of a process were put on a CPU (its wake-ups), from each thread's schedstat.
uint64_t times_scheduled(pid_t pid) {
  uint64_t total = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), error)) {
    const auto text = tallowen::platform::read_file(task.path() / "schedstat");
    if (!text) continue;
    std::istringstream fields(*text);
    uint64_t on_cpu_ns = 0, waiting_ns = 0, slices = 0;
    if (fields >> on_cpu_ns >> waiting_ns >> slices) total += slices;
  }
  return total;
}

// Processes and threads the machine has created since it started ("processes" of /proc/stat).
uint64_t machine_creations() {
  const auto text = tallowen::platform::read_file("/proc/stat");
  if (!text) return 0;
  const std::size_t at = text->find("\nprocesses ");
  return at == std::string::npos ? 0 : std::strtoull(text->c_str() + at + 11, nullptr, 10);
}

// A program started with a pipe whose write end closes at its exec, so that the clock starts at the exec
// itself (not before the spawn, whose cost grows with the machine's load); its death is seen through a pidfd
// the moment it happens. Killed and reaped when the object goes while it still runs.
class TimedStart {
 public:
  explicit TimedStart(const std::filesystem::path& program) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    const std::string path = program.string();
    std::string seconds = "600";
    char* argv[] = {const_cast<char*>(path.c_str()), seconds.data(), nullptr};
    if (::posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    ::close(ends[1]);
    char byte = 0;
    while (pid_ > 0 && ::read(ends[0], &byte, 1) < 0 && errno == EINTR) {
    }
    executed_ = std::chrono::steady_clock::now();  // the read returns once the exec closed the write end
    started_ = pid_;
    ::close(ends[0]);
    if (pid_ > 0) pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  }
  ~TimedStart() {
    if (pidfd_ >= 0) ::close(pidfd_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  TimedStart(const TimedStart&) = delete;
  TimedStart& operator=(const TimedStart&) = delete;

  pid_t pid() const { return started_; }

  // Milliseconds from the exec to the death, waiting at most 30 s; nothing when it did not die.
  std::optional<double> milliseconds_to_death() {
    if (pidfd_ < 0) return std::nullopt;
    pollfd entry{pidfd_, POLLIN, 0};
    int ready = 0;
    while ((ready = ::poll(&entry, 1, 30'000)) < 0 && errno == EINTR) {
    }
    if (ready != 1) return std::nullopt;
    const auto died = std::chrono::steady_clock::now();
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return std::chrono::duration<double, std::milli>(died - executed_).count();
  }

 private:
  pid_t pid_ = -1;  // until reaped
  pid_t started_ = -1;
  int pidfd_ = -1;
  std::chrono::steady_clock::time_point executed_;
};

void report_latencies(benchmark::State& state, const std::vector<double>& milliseconds, const std::string& prefix) {
  if (milliseconds.empty()) return;
  state.counters[prefix + "median_ms"] = percentile(milliseconds, 0.5);
  state.counters[prefix + "p99_ms"] = percentile(milliseconds, 0.99);
  state.counters[prefix + "max_ms"] = *std::max_element(milliseconds.begin(), milliseconds.end());
  state.counters[prefix + "count"] = static_cast<double>(milliseconds.size());
}

// Starts the program once per iteration after a random gap of 0-100 ms (back to back, starts would all land at
// the same point of the tick's second), and times each from its exec until it is dead; median, p99 and max in
// milliseconds.
void measure_start_to_death(benchmark::State& state, const std::filesystem::path& program) {
  std::mt19937 random(static_cast<unsigned>(::getpid()));
  std::uniform_int_distribution<int> phase_ms(0, 100);
  std::vector<double> milliseconds;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(phase_ms(random)));
    TimedStart blocked(program);
    const std::optional<double> took = blocked.milliseconds_to_death();
    if (!took) {
      state.SkipWithError("the blocked program was not ended within 30 s");
      break;
    }
    state.SetIterationTime(*took / 1'000);
    milliseconds.push_back(*took);
  }
  report_latencies(state, milliseconds, "");
  count_load_averages(state);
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

double children_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  const auto seconds = [](const timeval& value) { return static_cast<double>(value.tv_sec) + value.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

constexpr auto kCpuWindow = std::chrono::seconds(60);
constexpr std::size_t kMachineProcesses = 1'100;
constexpr int kEverydayStartsPerSecond = 50;

// Short programs (/bin/true) started from four threads at a rate shared between them (0: as fast as they can),
// each thread on its own schedule (one that falls behind catches up at once); the starts made are counted.
class StartBurst {
 public:
  static constexpr int kThreads = 4;

  explicit StartBurst(int starts_per_second) {
    const auto gap = starts_per_second > 0
                         ? std::chrono::nanoseconds(1'000'000'000LL * kThreads / starts_per_second)
                         : std::chrono::nanoseconds(0);
    for (int t = 0; t < kThreads; ++t) {
      threads_.emplace_back([this, gap, t](std::stop_token stop) {
        // The threads start a share of a gap apart, so that their starts interleave.
        auto next = std::chrono::steady_clock::now() + gap * t / kThreads;
        while (!stop.stop_requested()) {
          if (gap.count() > 0) std::this_thread::sleep_until(next);
          pid_t pid = -1;
          char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
          if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) == 0) {
            ::waitpid(pid, nullptr, 0);
            ++starts_;
          }
          next += gap;
        }
      });
    }
  }
  ~StartBurst() { stop(); }
  StartBurst(const StartBurst&) = delete;
  StartBurst& operator=(const StartBurst&) = delete;

  void stop() {
    for (std::jthread& thread : threads_) thread.request_stop();
    threads_.clear();  // joins
  }
  uint64_t starts() const { return starts_.load(); }

 private:
  std::atomic<uint64_t> starts_{0};
  std::vector<std::jthread> threads_;
};

void BM_ServiceCpu(benchmark::State& state) {
  root();
  idle_pool().fill_to(kMachineProcesses);
  const BenchService service;
  if (state.range(0) != 0) {
    const records::Request order = records::request::SetApps{{records::AppEnforceEntry{
        {fmt::format("tallowen-never-running-{}", ::getpid())}, {"distraction.com"}, 0, records::kNoEndMs, 1, false}}};
    if (service.exchange(order) != "\"Ok\"") {
      state.SkipWithError("SetApps failed");
      return;
    }
  }
  StartBurst everyday(kEverydayStartsPerSecond);
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the first passes learn every process
  for (auto _ : state) {
    const double used = cpu_seconds(service.pid());
    const uint64_t scheduled = times_scheduled(service.pid());
    const uint64_t created = machine_creations();
    const uint64_t started = everyday.starts();
    std::this_thread::sleep_for(kCpuWindow);
    const double seconds = static_cast<double>(kCpuWindow.count());
    state.counters["cpu_percent_of_core"] = (cpu_seconds(service.pid()) - used) * 100.0 / seconds;
    state.counters["wakeups_per_s"] = static_cast<double>(times_scheduled(service.pid()) - scheduled) / seconds;
    state.counters["machine_creations_per_s"] = static_cast<double>(machine_creations() - created) / seconds;
    state.counters["starts_per_s"] = static_cast<double>(everyday.starts() - started) / seconds;
  }
  everyday.stop();
  state.counters["processes"] = static_cast<double>(processes_on_machine());
  count_load_averages(state);
  idle_pool().fill_to(0);
}

BENCHMARK(BM_ServiceCpu)->ArgName("orders")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

void BM_PgrepLoopCpu(benchmark::State& state) {
  root();
  idle_pool().fill_to(kMachineProcesses);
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
  count_load_averages(state);
  idle_pool().fill_to(0);
}

BENCHMARK(BM_PgrepLoopCpu)->Iterations(1)->Unit(benchmark::kSecond);

void BM_ForeignStartCpu(benchmark::State& state) {
  root();
  idle_pool().fill_to(0);
  const BenchService service;
  // Names that nothing runs under, distinct in the 15 bytes the filter compares, in orders of 3,000 at most (an
  // order holds 4,096).
  std::vector<records::AppEnforceEntry> entries;
  for (int64_t name = 0; name < state.range(1); ++name) {
    if (name % 3'000 == 0) entries.push_back(records::AppEnforceEntry{{}, {}, 0, records::kNoEndMs, 1, false});
    entries.back().executables.push_back(fmt::format("tnr{}-{}", ::getpid() % 10'000, name));
  }
  const records::Request order = records::request::SetApps{std::move(entries)};
  if (service.exchange(order) != "\"Ok\"") {
    state.SkipWithError("SetApps failed");
    return;
  }
  const int rate = static_cast<int>(state.range(0));
  const auto window = rate > 0 ? std::chrono::seconds(30) : std::chrono::seconds(20);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  for (auto _ : state) {
    const double used = cpu_seconds(service.pid());
    const uint64_t scheduled = times_scheduled(service.pid());
    const auto began = std::chrono::steady_clock::now();
    StartBurst burst(rate);
    std::this_thread::sleep_for(window);
    burst.stop();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // The last notices are handled at the service's next read of them, within a second of the last start.
    std::this_thread::sleep_for(std::chrono::milliseconds(1'200));
    const double cpu = cpu_seconds(service.pid()) - used;
    state.counters["starts_per_s"] = static_cast<double>(burst.starts()) / seconds;
    state.counters["cpu_percent_of_core"] = cpu * 100.0 / seconds;
    state.counters["wakeups_per_s"] = static_cast<double>(times_scheduled(service.pid()) - scheduled) / seconds;
    if (burst.starts() > 0) state.counters["cpu_us_per_start"] = cpu * 1e6 / static_cast<double>(burst.starts());
  }
  count_load_averages(state);
}

BENCHMARK(BM_ForeignStartCpu)
    ->ArgNames({"rate", "names"})
    ->Args({kEverydayStartsPerSecond, 1})
    ->Args({0, 1})
    ->Args({0, 9'000})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

void BM_BurstCpuAndDeath(benchmark::State& state) {
  root();
  idle_pool().fill_to(0);
  const BenchService service;
  const tallowen::bench::KernelLives kernel;
  const std::string name = fmt::format("tallowen-burst-{}", ::getpid());
  const std::filesystem::path program = tallowen::bench::copy_of_sleep(root().path() / "programs", name);
  if (service.exchange(records::request::SetApps{
          {records::AppEnforceEntry{{name}, {}, 0, records::kNoEndMs, 1, false}}}) != "\"Ok\"") {
    state.SkipWithError("SetApps failed");
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::mt19937 random(static_cast<unsigned>(::getpid()));
  std::uniform_int_distribution<int> gap_ms(0, 100);
  for (auto _ : state) {
    const double used = cpu_seconds(service.pid());
    const auto began = std::chrono::steady_clock::now();
    StartBurst burst(static_cast<int>(state.range(0)));
    std::vector<double> milliseconds;
    std::vector<pid_t> pids;
    while (milliseconds.size() < 200) {
      std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms(random)));
      TimedStart blocked(program);
      const std::optional<double> took = blocked.milliseconds_to_death();
      if (!took) {
        state.SkipWithError("the blocked program was not ended within 30 s");
        break;
      }
      milliseconds.push_back(*took);
      pids.push_back(blocked.pid());
    }
    burst.stop();
    // The kernel's own times: how fast this benchmark is scheduled to see the exec and the death does not count.
    std::vector<double> lives_ms;
    for (const pid_t pid : pids) {
      if (const std::optional<double> life = kernel.life_ms_when_read(pid)) lives_ms.push_back(*life);
    }
    report_latencies(state, lives_ms, "kernel_");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    state.counters["cpu_percent_of_core"] = (cpu_seconds(service.pid()) - used) * 100.0 / seconds;
    state.counters["starts_per_s"] = static_cast<double>(burst.starts()) / seconds;
    report_latencies(state, milliseconds, "blocked_");
  }
  count_load_averages(state);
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
  count_load_averages(state);
}

BENCHMARK(BM_SetAppsToEnforcement)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK(BM_BurstCpuAndDeath)->ArgName("rate")->Arg(300)->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
