// The sink resolver against dnsmasq and unbound, measured by dnsperf on this machine with the same query mix:
// names under N blocked roots (A and AAAA, at several depths) and one name in five not covered (refused). Each
// server runs on its own loopback address with one thread. Printed side by side for 1, 1,000 and 5,000 roots:
// queries per second at saturation, and latency percentiles at a fixed offered rate.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "dns/sink_loop.hpp"
#include "platform/child.hpp"
#include "platform/udp_socket.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace dns = tallowen::dns;
namespace platform = tallowen::platform;

constexpr uint16_t kPort = 10053;
constexpr int kSaturationSeconds = 5;
constexpr int kLatencySeconds = 3;
constexpr int kLatencyRate = 20'000;  // offered queries per second for the latency run
constexpr int kQueryLines = 50'000;

struct Figures {
  double qps = 0;
  double lost_percent = 0;
  double p50_us = 0, p90_us = 0, p99_us = 0, p999_us = 0;
  std::string note;
};

std::optional<std::string> program(const std::string& name) {
  if (auto found = platform::find_program(name)) return found->string();
  for (const char* folder : {"/usr/sbin/", "/sbin/"}) {
    const std::string path = folder + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

// A server started from an argument vector, its output discarded; ended (SIGTERM, then reaped) when the
// object goes.
class Server {
 public:
  explicit Server(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = 0;
    ::posix_spawn_file_actions_destroy(&actions);
  }
  ~Server() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = 0;
};

// The sink's loop on its own thread.
class SinkServer {
 public:
  SinkServer(const platform::Ipv4Endpoint& endpoint, const std::vector<std::string>& roots) {
    auto bound = platform::bind_udp_exclusive(endpoint);
    if (!bound) {
      error_ = bound.error();
      return;
    }
    socket_ = std::move(*bound);
    roots_.replace(roots, {});
    thread_ = std::thread([this] { dns::sink_loop(*socket_, roots_, stats_, stop_, dns::SinkLoopOptions{}); });
  }
  ~SinkServer() {
    stop_.set();
    if (thread_.joinable()) thread_.join();
  }
  const std::string& error() const { return error_; }

 private:
  std::unique_ptr<platform::UdpSocket> socket_;
  dns::LiveRootsCell roots_;
  dns::SinkStats stats_;
  platform::Event stop_;
  std::thread thread_;
  std::string error_;
};

std::string root_name(int index) { return fmt::format("blocked{}.com", index); }

void write_queries(const fs::path& file, int roots) {
  std::ofstream out(file);
  static const char* const kPrefixes[] = {"", "www.", "cdn.img.", "a.b.c.d."};
  for (int i = 0; i < kQueryLines; ++i) {
    if (i % 5 == 4) {
      out << "www.allowed" << i << ".org A\n";
    } else {
      out << kPrefixes[i % 4] << root_name((i * 7919) % roots) << (i % 2 == 0 ? " A\n" : " AAAA\n");
    }
  }
}

void write_dnsmasq_conf(const fs::path& file, int roots, const std::string& address) {
  std::ofstream out(file);
  out << "no-resolv\nno-hosts\nbind-interfaces\nkeep-in-foreground\nlisten-address=" << address << "\nport=" << kPort
      << "\npid-file=\nuser=root\n";
  // "#" answers both A and AAAA with the all-zero address.
  for (int i = 0; i < roots; ++i) out << "address=/" << root_name(i) << "/#\n";
}

void write_unbound_conf(const fs::path& file, int roots, const std::string& address) {
  std::ofstream out(file);
  out << "server:\n  interface: " << address << "\n  port: " << kPort
      << "\n  num-threads: 1\n  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n  pidfile: \"\"\n"
         "  use-syslog: no\n  logfile: \"\"\n  verbosity: 0\n  access-control: 127.0.0.0/8 allow\n"
         "  module-config: \"iterator\"\n  do-ip6: no\n  local-zone: \".\" refuse\n";
  for (int i = 0; i < roots; ++i) {
    const std::string root = root_name(i);
    out << "  local-zone: \"" << root << ".\" redirect\n  local-data: \"" << root << ". 30 IN A 0.0.0.0\"\n"
        << "  local-data: \"" << root << ". 30 IN AAAA ::\"\n";
  }
  out << "remote-control:\n  control-enable: no\n";
}

// Waits until the server answers a query (any reply), at most 10 s.
bool wait_answering(const std::string& dnsperf, const fs::path& one_query, const std::string& address) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto result = platform::run_child(platform::ChildRequest{
        {dnsperf, "-s", address, "-p", std::to_string(kPort), "-d", one_query.string(), "-n", "1", "-t", "1"},
        "",
        std::chrono::milliseconds(5000)});
    if (result && result->stdout_bytes.find("Queries completed:    1 ") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

double number_after(const std::string& text, const std::string& label) {
  const std::size_t at = text.find(label);
  if (at == std::string::npos) return -1;
  return std::strtod(text.c_str() + at + label.size(), nullptr);
}

Figures measure(const std::string& dnsperf, const fs::path& queries, const std::string& address) {
  Figures figures;
  const std::string port = std::to_string(kPort);
  auto saturated = platform::run_child(platform::ChildRequest{
      {dnsperf, "-s", address, "-p", port, "-d", queries.string(), "-l", std::to_string(kSaturationSeconds), "-c",
       "4", "-T", "2", "-q", "400"},
      "",
      std::chrono::milliseconds((kSaturationSeconds + 20) * 1000)});
  if (!saturated || saturated->exit_code != 0) {
    figures.note = "dnsperf failed";
    return figures;
  }
  figures.qps = number_after(saturated->stdout_bytes, "Queries per second:");
  const double sent = number_after(saturated->stdout_bytes, "Queries sent:");
  const double lost = number_after(saturated->stdout_bytes, "Queries lost:");
  figures.lost_percent = sent > 0 ? 100.0 * lost / sent : 0;

  auto paced = platform::run_child(platform::ChildRequest{
      {dnsperf, "-s", address, "-p", port, "-d", queries.string(), "-l", std::to_string(kLatencySeconds), "-Q",
       std::to_string(kLatencyRate), "-v"},
      "",
      std::chrono::milliseconds((kLatencySeconds + 20) * 1000)});
  if (!paced || paced->exit_code != 0) {
    figures.note = "dnsperf (paced) failed";
    return figures;
  }
  // Verbose lines: "> NOERROR www.blocked1.com A 0.000041"; the latency is the last field, in seconds.
  std::vector<double> latencies;
  std::istringstream lines(paced->stdout_bytes);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with("> ") || line.starts_with("> T ")) continue;
    const std::size_t space = line.rfind(' ');
    latencies.push_back(std::strtod(line.c_str() + space + 1, nullptr) * 1e6);
  }
  if (latencies.empty()) {
    figures.note = "no latencies";
    return figures;
  }
  std::sort(latencies.begin(), latencies.end());
  const auto at = [&](double fraction) {
    return latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(fraction * latencies.size()))];
  };
  figures.p50_us = at(0.50);
  figures.p90_us = at(0.90);
  figures.p99_us = at(0.99);
  figures.p999_us = at(0.999);
  return figures;
}

void print_row(const std::string& name, int roots, const Figures& figures, double dnsmasq_qps, double unbound_qps) {
  if (!figures.note.empty()) {
    fmt::print("{:<8} {:>6}  {}\n", name, roots, figures.note);
    return;
  }
  const auto ratio = [&](double other) { return other > 0 ? fmt::format("{:.2f}x", figures.qps / other) : "-"; };
  fmt::print("{:<8} {:>6} {:>11.0f} {:>7.2f}% {:>8.1f} {:>8.1f} {:>8.1f} {:>8.1f} {:>10} {:>10}\n", name, roots,
             figures.qps, figures.lost_percent, figures.p50_us, figures.p90_us, figures.p99_us, figures.p999_us,
             ratio(dnsmasq_qps), ratio(unbound_qps));
}

}  // namespace

int main() {
  const auto dnsperf = program("dnsperf");
  const auto dnsmasq = program("dnsmasq");
  const auto unbound = program("unbound");
  if (!dnsperf) {
    fmt::print("sink_dnsperf: skipped, dnsperf is not installed\n");
    return 0;
  }
  char pattern[] = "/tmp/tallowen-sink-bench-XXXXXX";
  const fs::path folder = ::mkdtemp(pattern);
  const std::string sink_address = "127.0.53.21";
  const std::string dnsmasq_address = "127.0.53.22";
  const std::string unbound_address = "127.0.53.23";
  {
    std::ofstream(folder / "one.txt") << "www.blocked0.com A\n";
  }

  fmt::print("dnsperf, {} s at saturation (2 threads, 4 clients, 400 outstanding), latency at {} queries/s\n",
             kSaturationSeconds, kLatencyRate);
  fmt::print("{:<8} {:>6} {:>11} {:>8} {:>8} {:>8} {:>8} {:>8} {:>10} {:>10}\n", "server", "roots", "queries/s",
             "lost", "p50 us", "p90 us", "p99 us", "p99.9 us", "/dnsmasq", "/unbound");
  for (const int roots : {1, 1000, 5000}) {
    const fs::path queries = folder / fmt::format("queries-{}.txt", roots);
    write_queries(queries, roots);
    std::vector<std::string> root_list;
    for (int i = 0; i < roots; ++i) root_list.push_back(root_name(i));

    Figures dnsmasq_figures;
    Figures unbound_figures;
    if (dnsmasq) {
      const fs::path conf = folder / fmt::format("dnsmasq-{}.conf", roots);
      write_dnsmasq_conf(conf, roots, dnsmasq_address);
      const Server server({*dnsmasq, "--conf-file=" + conf.string()});
      dnsmasq_figures = wait_answering(*dnsperf, folder / "one.txt", dnsmasq_address)
                            ? measure(*dnsperf, queries, dnsmasq_address)
                            : Figures{.note = "dnsmasq did not answer"};
    } else {
      dnsmasq_figures.note = "dnsmasq is not installed";
    }
    if (unbound) {
      const fs::path conf = folder / fmt::format("unbound-{}.conf", roots);
      write_unbound_conf(conf, roots, unbound_address);
      const Server server({*unbound, "-d", "-c", conf.string()});
      unbound_figures = wait_answering(*dnsperf, folder / "one.txt", unbound_address)
                            ? measure(*dnsperf, queries, unbound_address)
                            : Figures{.note = "unbound did not answer"};
    } else {
      unbound_figures.note = "unbound is not installed";
    }
    Figures sink_figures;
    {
      const SinkServer server({{127, 0, 53, 21}, kPort}, root_list);
      sink_figures = server.error().empty() ? measure(*dnsperf, queries, sink_address)
                                            : Figures{.note = "sink bind failed: " + server.error()};
    }
    const double dnsmasq_qps = dnsmasq_figures.note.empty() ? dnsmasq_figures.qps : 0;
    const double unbound_qps = unbound_figures.note.empty() ? unbound_figures.qps : 0;
    print_row("sink", roots, sink_figures, dnsmasq_qps, unbound_qps);
    print_row("dnsmasq", roots, dnsmasq_figures, 0, 0);
    print_row("unbound", roots, unbound_figures, 0, 0);
    std::fflush(stdout);
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return 0;
}
