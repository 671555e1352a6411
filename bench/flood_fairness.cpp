// One user's flood against another user's orders and kills, with the built service (foreground, in a temporary
// system root; run as root, the users are processes that took other uids).
//   quiet: a third user (the victim) changes its orders 60 times (each SetApps answered once on disk) and starts
//   its blocked program 30 times (each ended by the service); the SetApps round trips and the program's lives are
//   printed as p50 and max in milliseconds: from its exec to its exit as the kernel times them (the kill latency),
//   and from the fork to the reaping as the victim saw it (which also counts how fast the victim is scheduled).
//   flood: the same while two users keep their byte budgets full: each runs 16 clients that send, in turn, a full
//   set of orders (accepted: a change each time) and a request of just under 1 MiB (refused over the budget).
//   memory: the service's peak resident memory (VmHWM) and its resident memory 20 s after the flood ended.
// The one-minute load average is printed with each phase: the figures are only comparable on a quiet machine.
#include <signal.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "kernel_lives.hpp"
#include "platform/clock.hpp"
#include "records/pipe.hpp"
#include "support/order_budget.hpp"

namespace {

namespace records = tallowen::records;
using records::AppEnforceEntry;
using Clock = std::chrono::steady_clock;

constexpr uid_t kVictim = 2'002;
constexpr uid_t kFlooders[] = {2'001, 2'003};
constexpr int kClientsPerFlooder = 16;
constexpr int kOrders = 60;
constexpr int kKills = 30;

double load1() {
  std::ifstream loadavg("/proc/loadavg");
  double load = -1;
  loadavg >> load;
  return load;
}

// A field of /proc/PID/status in KiB.
long status_kib(pid_t pid, std::string_view field) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  return -1;
}

double ms(Clock::duration elapsed) { return std::chrono::duration<double, std::milli>(elapsed).count(); }

std::string line_of(const std::vector<AppEnforceEntry>& orders) {
  return records::serialize_request(records::request::SetApps{orders}) + "\n";
}

// Runs `body` in a child process as `uid`; its pid.
template <class Body>
pid_t start_as(uid_t uid, Body body) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
    ::_exit(100);
  }
  ::_exit(body());
}

struct Figures {
  std::vector<double> orders_ms;
  std::vector<double> lives_ms;       // exec to exit, the kernel's times
  std::vector<double> seen_lives_ms;  // fork to reaping, the victim's clock
};

std::string p50_max(std::vector<double> values) {
  if (values.empty()) return "no figures";
  std::sort(values.begin(), values.end());
  return fmt::format("p50 {:.2f} ms, max {:.2f} ms", values[values.size() / 2], values.back());
}

// The victim's changing SetApps and its blocked program's lives, measured in a child of the victim's uid.
Figures victim_round(const tallowen::bench::BenchService& service, const std::filesystem::path& program,
                     const tallowen::bench::KernelLives& kernel) {
  const uint64_t until = tallowen::platform::clock().now_ms() + 3'600'000;
  const records::Request sets[2] = {
      records::request::SetApps{{{{program.filename().string(), "victim-other-0"}, {}, 0, until, 77, false}}},
      records::request::SetApps{{{{program.filename().string(), "victim-other-1"}, {}, 0, until, 77, false}}}};
  int results[2] = {-1, -1};
  if (::pipe(results) != 0) return {};
  const pid_t victim = start_as(kVictim, [&] {
    ::close(results[0]);
    std::vector<double> figures;
    for (int i = 0; i < kOrders; ++i) {
      const auto start = Clock::now();
      if (service.exchange(sets[i % 2]) != "\"Ok\"") return 1;
      figures.push_back(ms(Clock::now() - start));
    }
    const std::string path = program.string();
    std::vector<double> pids;
    for (int i = 0; i < kKills; ++i) {
      const auto start = Clock::now();
      const pid_t run = ::fork();
      if (run == 0) {
        char seconds[] = "30";
        char* argv[] = {const_cast<char*>(path.c_str()), seconds, nullptr};
        ::execv(path.c_str(), argv);
        ::_exit(101);
      }
      pids.push_back(run);
      int status = 0;
      bool ended = false;
      while (Clock::now() - start < std::chrono::seconds(5)) {
        if (::waitpid(run, &status, WNOHANG) == run) {
          ended = WIFSIGNALED(status);
          break;
        }
        ::usleep(100);
      }
      if (!ended) {
        ::kill(run, SIGKILL);
        ::waitpid(run, nullptr, 0);
        figures.push_back(-1);
        continue;
      }
      figures.push_back(ms(Clock::now() - start));
    }
    figures.insert(figures.end(), pids.begin(), pids.end());
    const auto bytes = static_cast<ssize_t>(figures.size() * sizeof(double));
    return ::write(results[1], figures.data(), figures.size() * sizeof(double)) == bytes ? 0 : 2;
  });
  ::close(results[1]);
  std::vector<double> all(kOrders + 2 * kKills);
  const ssize_t got = ::read(results[0], all.data(), all.size() * sizeof(double));
  ::close(results[0]);
  int status = 0;
  ::waitpid(victim, &status, 0);
  if (got != static_cast<ssize_t>(all.size() * sizeof(double))) {
    std::printf("the victim's round failed (exit %d)\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return {};
  }
  Figures figures;
  figures.orders_ms.assign(all.begin(), all.begin() + kOrders);
  for (int i = 0; i < kKills; ++i) {
    const double seen = all[kOrders + i];
    if (seen < 0) continue;
    figures.seen_lives_ms.push_back(seen);
    const auto pid = static_cast<pid_t>(all[kOrders + kKills + i]);
    if (const std::optional<double> life = kernel.life_ms_when_read(pid)) figures.lives_ms.push_back(*life);
  }
  if (figures.seen_lives_ms.size() != static_cast<std::size_t>(kKills)) {
    std::printf("%zu of %d blocked starts ran on\n", kKills - figures.seen_lives_ms.size(), kKills);
  }
  if (figures.lives_ms.size() != figures.seen_lives_ms.size()) {
    std::printf("the kernel's times of %zu lives were not read%s\n", figures.seen_lives_ms.size() - figures.lives_ms.size(),
                kernel.dropped() ? " (events dropped)" : "");
  }
  return figures;
}

void print(const char* phase, const Figures& figures) {
  std::printf("%-6s victim SetApps: %s; blocked program's life, exec to exit: %s; fork to reaping: %s (load1 %.2f)\n",
              phase, p50_max(figures.orders_ms).c_str(), p50_max(figures.lives_ms).c_str(),
              p50_max(figures.seen_lives_ms).c_str(), load1());
}

}  // namespace

int main() {
  if (::geteuid() != 0) {
    std::printf("flood_fairness: needs root to run the users' clients under their own uids\n");
    return 0;
  }
  tallowen::bench::BenchRoot root;
  // Other users reach the socket and run their program from the root.
  for (std::filesystem::path folder = root.path(); folder != folder.root_path(); folder = folder.parent_path()) {
    std::error_code ignored;
    std::filesystem::permissions(folder, std::filesystem::perms::others_exec | std::filesystem::perms::group_exec,
                                 std::filesystem::perm_options::add, ignored);
  }
  tallowen::bench::BenchService service;
  const std::filesystem::path folder = root.path() / "programs";
  const std::filesystem::path program = tallowen::bench::copy_of_sleep(folder, fmt::format("victim-app-{}", ::getpid()));
  std::filesystem::permissions(folder, std::filesystem::perms::all, std::filesystem::perm_options::add);
  std::filesystem::permissions(program, std::filesystem::perms::others_exec | std::filesystem::perms::others_read,
                               std::filesystem::perm_options::add);

  const tallowen::bench::KernelLives kernel;
  if (!kernel.available()) {
    std::printf("flood_fairness: the kernel's process connector is not available\n");
    return 0;
  }
  print("quiet", victim_round(service, program, kernel));
  std::printf("service RSS before the flood: %ld KiB\n", status_kib(service.pid(), "VmRSS:"));

  const uint64_t until = tallowen::platform::clock().now_ms() + 3'600'000;
  std::vector<pid_t> flood;
  for (const uid_t uid : kFlooders) {
    const std::string sets[2] = {line_of(tallowen::test::budget_orders(uid, 'a', until)),
                                 line_of(tallowen::test::budget_orders(uid, 'b', until))};
    const std::string over = line_of(tallowen::test::budget_orders(uid, 'c', until, 2'800));
    for (int client = 0; client < kClientsPerFlooder; ++client) {
      flood.push_back(start_as(uid, [&] {
        for (int round = 0;; ++round) {
          auto stream = tallowen::platform::connect_pipe(tallowen::platform::blocker_pipe_path(),
                                                         Clock::now() + std::chrono::seconds(30));
          if (!stream) continue;
          const std::string& line = round % 2 == 0 ? sets[(round / 2 + client) % 2] : over;
          if ((*stream)->write_all(line)) static_cast<void>(records::read_pipe_line(**stream));
        }
        return 0;
      }));
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the flood is under way
  print("flood", victim_round(service, program, kernel));
  const long peak = status_kib(service.pid(), "VmHWM:");
  for (const pid_t pid : flood) ::kill(pid, SIGKILL);
  for (const pid_t pid : flood) ::waitpid(pid, nullptr, 0);
  std::this_thread::sleep_for(std::chrono::seconds(20));
  std::printf("service RSS: peak %ld KiB, 20 s after the flood %ld KiB (load1 %.2f)\n", peak,
              status_kib(service.pid(), "VmRSS:"), load1());
  return 0;
}
