// The local account service under a flood from another user of this computer, next to a quiet run. The built
// program serves on a loopback port (the `--port` form tests use: the one another user can reach) with a data
// folder, as the user running the benchmark (the victim, who has an account there). Then, for 10 s, processes of
// uid 65534 send everything that needs no sign-in: funnel records (8 KiB, a new run each), sign-ups from 150
// connections at once, and 1 MiB bodies (to the sync route without a token, and to the funnel route).
//   sign-in: the victim's sign-in latency, 20 sign-ins in a row, quiet and during the flood (median, max).
//   RSS: the service's resident memory, sampled every 5 ms: idle, the peak during the flood, and after it.
//   answers: what the flood got, by kind and status (connections refused at once count as status 0).
// Printed with the machine's load averages at the end of each run.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../tests/support/other_user.hpp"
#include "bench_support.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kFlood = 10s;
constexpr int kSignIns = 20;
constexpr int kSignUpConnections = 150;
constexpr uid_t kAttacker = tallowen::test::kNobody;
constexpr const char* kVictimEmail = "victim@example.test";
constexpr const char* kPassword = "correct horse battery";

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The service program, started by the benchmark and ended with it.
class Service {
 public:
  explicit Service(const std::filesystem::path& folder) : output_(folder / "service.log") {
    const std::string program = (tallowen::bench::build_folder() / "tallowen-account-service").string();
    const std::string data = (folder / "data").string();
    std::vector<std::string> arguments{program, "--port", "0", "--data-dir", data};
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    const std::regex listening("listening on http://127\\.0\\.0\\.1:([0-9]+)");
    const auto deadline = Clock::now() + 30s;
    while (pid_ > 0 && Clock::now() < deadline) {
      std::smatch found;
      const std::string text = read_text(output_);
      if (std::regex_search(text, found, listening)) {
        port_ = static_cast<uint16_t>(std::stoi(found[1]));
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  ~Service() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  pid_t pid() const { return pid_; }
  uint16_t port() const { return port_; }

  // VmRSS or VmHWM of /proc/PID/status, in KiB.
  long memory_kib(const char* field) const {
    std::ifstream status(fmt::format("/proc/{}/status", pid_));
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with(field)) return std::strtol(line.c_str() + std::strlen(field) + 1, nullptr, 10);
    }
    return 0;
  }

 private:
  std::filesystem::path output_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// One request on a connection of its own: the reply's status (0: refused or closed without an answer). Only
// async-signal-safe calls and no allocation past the request text, so that forked flood processes may use it.
int request_once(uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = 0;
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::size_t sent = 0;
    while (sent < request.size()) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    char head[64] = {};
    pollfd reply{fd, POLLIN, 0};
    if (::poll(&reply, 1, 30'000) == 1) {
      const ssize_t got = ::recv(fd, head, sizeof head - 1, 0);
      if (got > 12 && std::strncmp(head, "HTTP/1.1 ", 9) == 0) status = std::atoi(head + 9);
    }
  }
  if (fd >= 0) ::close(fd);
  return status;
}

std::string post(const std::string& path, const std::string& body, const std::string& token = {}) {
  return fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: {}\r\n{}"
                     "Connection: close\r\n\r\n{}",
                     path, body.size(), token.empty() ? "" : fmt::format("Authorization: Bearer {}\r\n", token), body);
}

// A flood process of the attacker: runs `each` over and over until the deadline from `threads` threads, and
// writes how often each status came back to `report` ("status count" lines).
template <class Each>
pid_t flood(const std::filesystem::path& report, int threads, Each each) {
  const auto until = Clock::now() + kFlood;
  return tallowen::test::start_as(kAttacker, [&]() -> int {
    std::mutex mutex;
    std::map<int, long> statuses;
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
      running.emplace_back([&, t] {
        for (long i = 0; Clock::now() < until; ++i) {
          const int status = each(t, i);
          std::lock_guard lock(mutex);
          ++statuses[status];
        }
      });
    }
    for (auto& thread : running) thread.join();
    std::ofstream out(report);
    for (const auto& [status, count] : statuses) out << status << ' ' << count << '\n';
    return 0;
  });
}

struct Latencies {
  double median_ms = 0;
  double max_ms = 0;
  int failed = 0;
};

Latencies sign_ins(uint16_t port, Clock::duration spread) {
  std::vector<double> taken;
  Latencies result;
  const std::string request = post("/auth/login", fmt::format(R"({{"email":"{}","password":"{}"}})", kVictimEmail, kPassword));
  for (int i = 0; i < kSignIns; ++i) {
    const auto started = Clock::now();
    const int status = request_once(port, request);
    taken.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    if (status != 200) ++result.failed;
    std::this_thread::sleep_for(spread / kSignIns);
  }
  std::sort(taken.begin(), taken.end());
  result.median_ms = taken[taken.size() / 2];
  result.max_ms = taken.back();
  return result;
}

std::string load_averages() {
  double loads[3] = {};
  return ::getloadavg(loads, 3) == 3 ? fmt::format("{:.2f} {:.2f} {:.2f}", loads[0], loads[1], loads[2]) : "unknown";
}

void BM_FloodFromAnotherUser(benchmark::State& state) {
  for (auto _ : state) {
    char pattern[] = "/tmp/tallowen-bench-flood-XXXXXX";
    const std::filesystem::path folder = ::mkdtemp(pattern);
    std::filesystem::permissions(folder, std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
    {
      Service service(folder);
      if (service.port() == 0) {
        state.SkipWithError("the service did not start");
        break;
      }
      const uint16_t port = service.port();
      request_once(port, post("/auth/register", fmt::format(R"({{"email":"{}","password":"{}"}})", kVictimEmail, kPassword)));
      const long idle_kib = service.memory_kib("VmRSS:");
      const Latencies quiet = sign_ins(port, 2s);

      const std::string funnel_body = fmt::format(R"({{"runId":"RUN","seq":1,"pad":"{}"}})", std::string(8 * 1024 - 40, 'f'));
      const std::string mebibyte(std::size_t{1} << 20, ' ');
      std::vector<std::pair<std::string, pid_t>> floods;
      floods.emplace_back("funnel records", flood(folder / "funnel.txt", 8, [&](int t, long i) {
                            std::string body = funnel_body;
                            body.replace(body.find("RUN"), 3, fmt::format("{}-{}-{}", ::getpid(), t, i));
                            return request_once(port, post("/funnel/track", body));
                          }));
      floods.emplace_back("sign-ups", flood(folder / "signups.txt", kSignUpConnections, [&](int t, long i) {
                            return request_once(port, post("/auth/register", fmt::format(R"({{"email":"a{}-{}@example.test","password":"{}"}})", t, i, kPassword)));
                          }));
      floods.emplace_back("1 MiB bodies", flood(folder / "large.txt", 4, [&](int t, long) {
                            return request_once(port, post(t % 2 == 0 ? "/sync/push" : "/funnel/track", mebibyte));
                          }));

      std::atomic<bool> sampling{true};
      std::atomic<long> peak_kib{0};
      std::thread sampler([&] {
        while (sampling) {
          peak_kib = std::max(peak_kib.load(), service.memory_kib("VmRSS:"));
          std::this_thread::sleep_for(5ms);
        }
      });
      std::this_thread::sleep_for(1s);  // the flood under way
      const Latencies flooded = sign_ins(port, kFlood - 3s);
      for (const auto& [kind, pid] : floods) tallowen::test::exit_code(pid);
      sampling = false;
      sampler.join();
      std::this_thread::sleep_for(2s);
      const long after_kib = service.memory_kib("VmRSS:");

      fmt::print("victim's sign-in, quiet:      median {:.1f} ms, max {:.1f} ms, {} failed of {}\n", quiet.median_ms,
                 quiet.max_ms, quiet.failed, kSignIns);
      fmt::print("victim's sign-in, flooded:    median {:.1f} ms, max {:.1f} ms, {} failed of {}\n", flooded.median_ms,
                 flooded.max_ms, flooded.failed, kSignIns);
      fmt::print("service RSS: idle {:.1f} MiB, peak during the flood {:.1f} MiB, 2 s after it {:.1f} MiB (ceiling 64 MiB)\n",
                 idle_kib / 1024.0, peak_kib.load() / 1024.0, after_kib / 1024.0);
      for (const auto& [kind, file] : {std::pair{"funnel records", "funnel.txt"}, std::pair{"sign-ups", "signups.txt"},
                                       std::pair{"1 MiB bodies", "large.txt"}}) {
        std::string answers = read_text(folder / file);
        std::replace(answers.begin(), answers.end(), '\n', ',');
        fmt::print("flood answers, {}: {}\n", kind, answers);
      }
      fmt::print("load averages: {}\n", load_averages());
      state.counters["quiet_median_ms"] = quiet.median_ms;
      state.counters["flood_median_ms"] = flooded.median_ms;
      state.counters["flood_max_ms"] = flooded.max_ms;
      state.counters["peak_rss_mib"] = peak_kib.load() / 1024.0;
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
}

BENCHMARK(BM_FloodFromAnotherUser)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
