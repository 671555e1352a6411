// Other users' floods against a user's orders, Pings and kills, and what large requests cost the service, with
// the built service (foreground, in a temporary system root; run as root, the users are processes that took
// other uids).
//   quiet: a third user (the victim) changes its orders 60 times (each SetApps answered once on disk), pings the
//   service 200 times and starts its blocked program 30 times (each ended by the service); the round trips and
//   the program's lives are printed as p50 and max in milliseconds: from its exec to its exit as the kernel times
//   them (the kill latency), and from the fork to the reaping as the victim saw it (which also counts how fast
//   the victim is scheduled).
//   flood: the same while two users keep their byte budgets full: each runs 16 clients that send, in turn, a full
//   set of orders (accepted: a change each time) and a request of just under 1 MiB (refused over the budget).
//   storm: the same while four processes of each of the two users connect and close as fast as they can.
//   Each phase prints its p50s beside the quiet ones (phase/quiet). A SetApps is answered once its sender's
//   state file is on disk: on a disk that other programs keep busy, its figures are mostly the disk's.
//   memory: for each kind of value (strings, ids, objects: the smallest of each, in lists of a thousand), each
//   of the two users sends 32 requests of just under 1 MiB at once, three times over: the service's peak
//   resident memory (VmHWM, reset before each kind), its resident memory 5 s after the last answer, and the
//   answer one of the requests got.
// The one-minute load average is printed with each phase: the figures are only comparable on a quiet machine.
#include <signal.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "bin/tallowen-blocker/pipe_server.hpp"
#include "kernel_lives.hpp"
#include "platform/clock.hpp"
#include "records/pipe.hpp"
#include "support/near_limit_requests.hpp"
#include "support/order_budget.hpp"

namespace {

namespace records = tallowen::records;
using records::AppEnforceEntry;
using Clock = std::chrono::steady_clock;

constexpr uid_t kVictim = 2'002;
constexpr uid_t kFlooders[] = {2'001, 2'003};
constexpr int kClientsPerFlooder = 16;
constexpr int kStormPerFlooder = 4;
constexpr int kOrders = 60;
constexpr int kPings = 200;
constexpr int kKills = 30;
constexpr int kLargeRounds = 3;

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

// Sets the process's peak resident memory (VmHWM) back to its resident memory now.
void reset_peak(pid_t pid) { std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5"; }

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

void end_all(const std::vector<pid_t>& children) {
  for (const pid_t pid : children) ::kill(pid, SIGKILL);
  for (const pid_t pid : children) ::waitpid(pid, nullptr, 0);
}

struct Figures {
  std::vector<double> orders_ms;
  std::vector<double> pings_ms;
  std::vector<double> lives_ms;       // exec to exit, the kernel's times
  std::vector<double> seen_lives_ms;  // fork to reaping, the victim's clock
};

double p50(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string p50_max(const std::vector<double>& values) {
  if (values.empty()) return "no figures";
  return fmt::format("p50 {:.2f} ms, max {:.2f} ms", p50(values), *std::max_element(values.begin(), values.end()));
}

// The victim's changing SetApps, its Pings and its blocked program's lives, measured in a child of the victim's
// uid.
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
    for (int i = 0; i < kPings; ++i) {
      const auto start = Clock::now();
      if (!service.ping()) return 3;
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
  std::vector<double> all(kOrders + kPings + 2 * kKills);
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
  figures.pings_ms.assign(all.begin() + kOrders, all.begin() + kOrders + kPings);
  const auto runs = all.begin() + kOrders + kPings;
  for (int i = 0; i < kKills; ++i) {
    const double seen = runs[i];
    if (seen < 0) continue;
    figures.seen_lives_ms.push_back(seen);
    const auto pid = static_cast<pid_t>(runs[kKills + i]);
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

void print(const char* phase, const Figures& figures, const Figures* quiet) {
  std::printf("%-6s victim SetApps: %s; Ping: %s; blocked program's life, exec to exit: %s; fork to reaping: %s "
              "(load1 %.2f)\n",
              phase, p50_max(figures.orders_ms).c_str(), p50_max(figures.pings_ms).c_str(),
              p50_max(figures.lives_ms).c_str(), p50_max(figures.seen_lives_ms).c_str(), load1());
  if (quiet == nullptr) return;
  std::printf("%-6s p50 beside quiet: SetApps %.2fx, Ping %.2fx, exec to exit %.2fx\n", phase,
              p50(figures.orders_ms) / p50(quiet->orders_ms), p50(figures.pings_ms) / p50(quiet->pings_ms),
              p50(figures.lives_ms) / p50(quiet->lives_ms));
}

// Each flooding user's clients, sending in turn a full set of orders and one just over the budget.
std::vector<pid_t> start_flood() {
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
  return flood;
}

// Processes of each flooding user that connect and close as fast as they can.
std::vector<pid_t> start_storm() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = tallowen::platform::blocker_pipe_path().string();
  std::memcpy(address.sun_path, path.c_str(), std::min(path.size() + 1, sizeof address.sun_path));
  std::vector<pid_t> storm;
  for (const uid_t uid : kFlooders) {
    for (int process = 0; process < kStormPerFlooder; ++process) {
      storm.push_back(start_as(uid, [&] {
        while (true) {
          const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
          static_cast<void>(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address));
          ::close(fd);
        }
        return 0;
      }));
    }
  }
  return storm;
}

// Both flooding users send the request from kMaxConnectionsPerUid clients each, all at once, kLargeRounds times
// over.
void large_requests(const tallowen::bench::BenchService& service, const tallowen::test::NearLimitRequest& request) {
  const std::string& line = request.line;
  int go[2] = {-1, -1};
  int answer[2] = {-1, -1};
  if (::pipe(go) != 0 || ::pipe(answer) != 0) return;
  reset_peak(service.pid());
  const long before = status_kib(service.pid(), "VmRSS:");
  std::vector<pid_t> clients;
  for (const uid_t uid : kFlooders) {
    for (std::size_t client = 0; client < tallowen::blocker::kMaxConnectionsPerUid; ++client) {
      const bool reports = uid == kFlooders[0] && client == 0;
      clients.push_back(start_as(uid, [&] {
        ::close(go[1]);
        char byte = 0;
        if (::read(go[0], &byte, 1) != 0) return 2;  // the end of the pipe is the start
        int answered = 0;
        for (int round = 0; round < kLargeRounds; ++round) {
          // A client back before the service closed its last connection may find all its user's places taken
          // (the connection is closed unanswered): it tries again a little later.
          for (int attempt = 0; attempt < 3; ++attempt) {
            if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            auto stream = tallowen::platform::connect_pipe(tallowen::platform::blocker_pipe_path(),
                                                           Clock::now() + std::chrono::seconds(60));
            if (!stream || !(*stream)->write_all(line)) continue;
            const records::PipeLine reply = records::read_pipe_line(**stream);
            if (reply.outcome != records::PipeLine::Outcome::line) continue;
            ++answered;
            if (reports && round == 0) {
              const std::string text = reply.bytes.substr(0, 160);
              if (::write(answer[1], text.data(), text.size()) < 0) return 3;
            }
            break;
          }
        }
        return answered == kLargeRounds ? 0 : 1;
      }));
    }
  }
  ::close(go[0]);
  ::close(answer[1]);
  const auto start = Clock::now();
  ::close(go[1]);  // all start at once
  int unanswered = 0;
  for (const pid_t pid : clients) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    unanswered += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
  }
  const double took = ms(Clock::now() - start);
  std::array<char, 161> text{};
  const ssize_t got = ::read(answer[0], text.data(), text.size() - 1);
  ::close(answer[0]);
  const long peak = status_kib(service.pid(), "VmHWM:");
  std::this_thread::sleep_for(std::chrono::seconds(5));
  std::printf("memory %-7s %zu requests of %zu bytes in %.0f ms (%d clients missed an answer); service RSS %ld KiB "
              "before, peak %ld KiB, 5 s after %ld KiB (load1 %.2f); an answer: %s\n",
              request.kind.c_str(), clients.size() * kLargeRounds, line.size(), took, unanswered, before, peak,
              status_kib(service.pid(), "VmRSS:"), load1(), got > 0 ? std::string(text.data(), got).c_str() : "none");
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each phase's line as it ends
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
  const Figures quiet = victim_round(service, program, kernel);
  print("quiet", quiet, nullptr);
  std::printf("service RSS before the flood: %ld KiB\n", status_kib(service.pid(), "VmRSS:"));

  std::vector<pid_t> flood = start_flood();
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the flood is under way
  print("flood", victim_round(service, program, kernel), &quiet);
  const long peak = status_kib(service.pid(), "VmHWM:");
  end_all(flood);
  std::this_thread::sleep_for(std::chrono::seconds(20));
  std::printf("service RSS: peak %ld KiB, 20 s after the flood %ld KiB (load1 %.2f)\n", peak,
              status_kib(service.pid(), "VmRSS:"), load1());

  std::vector<pid_t> storm = start_storm();
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the storm is under way
  print("storm", victim_round(service, program, kernel), &quiet);
  end_all(storm);

  for (const tallowen::test::NearLimitRequest& request : tallowen::test::smallest_values_requests()) {
    large_requests(service, request);
  }
  return 0;
}
