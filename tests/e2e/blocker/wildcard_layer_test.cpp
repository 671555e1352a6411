// The wildcard layer end to end: the built service in a temporary system root, its sink and the machine's
// DNS server on loopback addresses sharing one free port (the emulated machine's DNS port), and tallowen-resolve
// as the application that looks names up. The tests that want the layer trusted say so: they make the emulated
// DNS client stand in for the machine's resolver (TALLOWEN_MACHINE_RESOLVER=emulated), and then no query leaves
// loopback. Without it the service's self-check asks this machine's own resolver, as it does for real.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "blocker_harness.hpp"
#include "dns/policy_table.hpp"
#include "integration/dns/fake_dns_server.hpp"
#include "platform/child.hpp"
#include "platform/clock.hpp"
#include "platform/registry.hpp"
#include "support/scoped_env.hpp"

namespace tallowen::test {
namespace {

namespace records = tallowen::records;
using std::chrono::steady_clock;

constexpr const char* kSite = "example-blocked.com";
constexpr const char* kSystemServer = "127.0.0.2";
constexpr const char* kSystemAnswer = "192.0.2.1";
constexpr uint64_t kWildcardSession = 77;
constexpr std::chrono::seconds kLimit{60};  // the sink's 30-pass grace fits with room on a loaded machine

bool within(std::chrono::seconds limit, const std::function<bool()>& condition) {
  return before(steady_clock::now() + limit, condition);
}

// True when the UDP port is free on the address.
bool udp_port_free(const char* address, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &where.sin_addr);
  const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
  if (fd >= 0) ::close(fd);
  return bound;
}

// A system root whose machine resolves through a fake DNS server on 127.0.0.2, at a port reserved free on both
// that address and the sink's; the service and tallowen-resolve are told that port.
class WildcardLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto reserved = PortReservation::take(PortReservation::Protocol::udp, {kSystemServer, "127.0.53.1"});
    ASSERT_TRUE(reserved) << reserved.error();
    dns_port_ = std::move(*reserved);
    system_server_ = std::make_unique<FakeDnsServer>(kSystemServer, dns_port_->port(), kSystemAnswer);
    ASSERT_TRUE(system_server_->bound()) << "the machine's DNS server could not bind its reserved port";
    port_ = std::to_string(system_server_->port());
    write_file(sysroot_.root() / "etc" / "resolv.conf", std::string("nameserver ") + kSystemServer + "\n");
    environment_.set("TALLOWEN_SYSROOT", sysroot_.root().string());
  }

  // `machine_follows_rules`: the machine's resolver is the emulated client, which follows the policy rules.
  std::unique_ptr<BlockerProcess> start_service(bool machine_follows_rules = true) {
    std::map<std::string, std::string> environment{{"TALLOWEN_DNS_PORT", port_}};
    if (machine_follows_rules) environment["TALLOWEN_MACHINE_RESOLVER"] = "emulated";
    auto service = std::make_unique<BlockerProcess>(sysroot_, std::vector<std::string>{}, environment);
    EXPECT_TRUE(within(kLimit, [&] { return sysroot_.logged_by(service->pid(), "blocker pipe listening"); }));
    return service;
  }

  void set_order(uint64_t until_ms) {
    const records::AppEnforceEntry order{{}, {kSite}, 0, until_ms, kWildcardSession, false};
    const auto reply = send_request(sysroot_, records::request::SetApps{{order}});
    ASSERT_TRUE(reply.has_value()) << reply.error();
  }

  // tallowen-resolve's whole output for one name.
  std::string resolve(const std::string& name) {
    platform::ChildRequest request;
    request.argv = {built_program("tallowen-resolve").string(), "--port", port_, "--timeout-ms", "500", name};
    const auto ran = platform::run_child(request);
    if (!ran) return "could not run: " + ran.error();
    return ran->stdout_bytes;
  }
  bool sunk(const std::string& name) {
    const std::string answer = resolve(name);
    return answer.find("0.0.0.0") != std::string::npos && answer.find("127.0.53.1") != std::string::npos;
  }
  bool answered_by_system(const std::string& name) { return resolve(name).find(kSystemAnswer) != std::string::npos; }

  bool hosts_file_lists(const std::string& name) {
    return read_file(sysroot_.hosts_path()).find("0.0.0.0 " + name + "\n") != std::string::npos;
  }

  std::vector<std::string> rules() {
    const platform::FileRegistry registry = platform::system_registry();
    auto found = tallowen::dns::nrpt_rules_intact(registry);
    return found ? *found : std::vector<std::string>{"read failed: " + found.error()};
  }

  BlockerSysroot sysroot_;
  ScopedEnvironment environment_;
  std::unique_ptr<PortReservation> dns_port_;  // this machine's DNS port, free on both addresses
  std::unique_ptr<FakeDnsServer> system_server_;
  std::string port_;
};

TEST_F(WildcardLayer, SubdomainsAreSunkWhileTheOrderHoldsAndResolveNormallyAfterwards) {
  auto service = start_service();
  const std::string video = std::string("video.cdn.") + kSite;
  EXPECT_TRUE(answered_by_system(video));

  set_order(wall_now_ms() + 600'000);
  ASSERT_TRUE(within(kLimit, [&] { return sunk(video); })) << resolve(video);
  EXPECT_TRUE(answered_by_system("other.test"));
  EXPECT_EQ(rules(), (std::vector<std::string>{std::string(".") + kSite + "|sink"}));
  // The self-check proves the rules work: its probe reached the sink. 30 passes later the hosts block leaves the
  // names under the site to the layer.
  const std::string effective = std::string("nrpt effective (rules written): probe under ") + kSite +
                                " = Sunk, reached the sink: true, dns path: true";
  EXPECT_TRUE(within(kLimit, [&] { return sysroot_.logged_by(service->pid(), effective); }));
  EXPECT_TRUE(hosts_file_lists(std::string("m.") + kSite));
  EXPECT_TRUE(within(kLimit, [&] { return !hosts_file_lists(std::string("m.") + kSite); }));
  EXPECT_TRUE(hosts_file_lists(kSite));
  EXPECT_TRUE(hosts_file_lists(std::string("www.") + kSite));

  // The order ends: the rules go at once, the sink after its grace, and names resolve as before.
  set_order(wall_now_ms() + 500);
  EXPECT_TRUE(within(kLimit, [&] { return rules().empty(); }));
  EXPECT_TRUE(answered_by_system(video));
  EXPECT_TRUE(within(kLimit, [&] {
    return sysroot_.logged_by(service->pid(), "sink resolver released (no wildcard root live)");
  }));
  EXPECT_TRUE(udp_port_free("127.0.53.1", system_server_->port()));
  EXPECT_TRUE(answered_by_system(video));
}

TEST_F(WildcardLayer, RulesLeftByAKilledServiceAreRemovedByTheNextStart) {
  auto first = start_service();
  set_order(wall_now_ms() + 600'000);
  ASSERT_TRUE(within(kLimit, [&] { return rules().size() == 1; }));
  first->signal(SIGKILL);
  first->wait();
  EXPECT_EQ(rules().size(), 1u);  // nothing ran at the kill

  // The next start removes them before anything else, then enforces the stored order again.
  auto second = start_service();
  EXPECT_TRUE(sysroot_.logged_by(second->pid(), "startup: removed 1 NRPT rule(s)"));
  const std::vector<std::string> lines = sysroot_.messages_of(second->pid());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "starting in foreground (dev)");
  EXPECT_EQ(lines.size() > 1 ? lines[1] : "", "startup: removed 1 NRPT rule(s)");
  EXPECT_TRUE(within(kLimit, [&] { return sunk(std::string("www2.") + kSite); }));

  // --cleanup-nrpt removes them too, with its own tag.
  second->signal(SIGKILL);
  second->wait();
  BlockerProcess cleanup(sysroot_, {"--cleanup-nrpt"});
  EXPECT_EQ(cleanup.wait(), 0);
  EXPECT_TRUE(sysroot_.logged_by(cleanup.pid(), "cleanup-nrpt: removed 1 NRPT rule(s)"));
  EXPECT_TRUE(rules().empty());
}

TEST_F(WildcardLayer, AStoppedServiceTakesItsRulesAlong) {
  // A bound datagram socket stands in for the service manager's notify socket; what it receives is not read.
  const std::string notify_path = (sysroot_.root() / "notify").string();
  const int notify = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, notify_path.c_str(), notify_path.size() + 1);
  ASSERT_EQ(::bind(notify, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

  BlockerProcess service(sysroot_, {"--service"}, {{"TALLOWEN_DNS_PORT", port_}, {"NOTIFY_SOCKET", notify_path}});
  ASSERT_TRUE(within(kLimit, [&] { return sysroot_.logged_by(service.pid(), "blocker pipe listening"); }));
  set_order(wall_now_ms() + 600'000);
  // The pass that wrote the rules has logged them (the registry holds them a moment before the line is written).
  ASSERT_TRUE(within(kLimit, [&] {
    return sysroot_.logged_by(service.pid(), "nrpt: 1 wildcard rule(s) and 0 exemption(s) in effect (+1 -0)");
  }));
  ASSERT_EQ(rules().size(), 1u);

  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(), 0);
  ::close(notify);
  const std::vector<std::string> lines = sysroot_.messages_of(service.pid());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "shutdown requested");
  EXPECT_EQ(lines.back(), "stop: removed 1 NRPT rule(s)");
  EXPECT_TRUE(rules().empty());
  EXPECT_TRUE(udp_port_free("127.0.53.1", system_server_->port()));  // the sink went with the service
}

// Run by hand (./x run), the service stops on SIGTERM and on Ctrl+C as the service manager's stop does.
TEST_F(WildcardLayer, AForegroundServiceStoppedByASignalTakesItsSocketAndRulesAlong) {
  for (const auto& [signal, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}}) {
    SCOPED_TRACE(name);
    auto service = start_service();
    set_order(wall_now_ms() + 600'000);
    ASSERT_TRUE(within(kLimit, [&] { return rules().size() == 1; }));
    ASSERT_TRUE(std::filesystem::exists(sysroot_.socket_path()));

    service->signal(signal);
    EXPECT_EQ(service->wait(), 0);
    // The signal, then the stop's lines in order (the tick may still log between them), the rules' removal last.
    const std::vector<std::string> lines = sysroot_.messages_of(service->pid());
    const auto received = std::ranges::find(lines, std::string(name) + " received: stopping");
    ASSERT_NE(received, lines.end());
    EXPECT_NE(std::find(received, lines.end(), "shutdown requested"), lines.end());
    EXPECT_EQ(lines.back(), "stop: removed 1 NRPT rule(s)");
    EXPECT_TRUE(rules().empty());
    EXPECT_FALSE(std::filesystem::exists(sysroot_.socket_path()));
    EXPECT_TRUE(udp_port_free("127.0.53.1", system_server_->port()));
  }
}

// Without the stand-in, the self-check asks this machine's own resolver (glibc), which knows nothing of the
// rules in the test root: the probe never reaches the sink, the check says why in one line, and the hosts block
// keeps every front door.
TEST_F(WildcardLayer, TheMachinesOwnResolverNotReachingTheSinkKeepsTheFrontDoors) {
  auto service = start_service(false);
  set_order(wall_now_ms() + 600'000);
  ASSERT_TRUE(within(kLimit, [&] { return rules().size() == 1; }));
  const auto is_why = [](const std::string& line) {
    const std::string where = std::string("under ") + kSite;
    return (line.starts_with("nrpt self-check inconclusive (rules written) " + where) &&
            line.ends_with("; the layer stays untrusted: the hosts block keeps the front doors")) ||
           line.starts_with("nrpt ineffective: proven fail-open after rules written: a name covered by a rule "
                            "resolved anyway " + where);
  };
  const auto explanations = [&] {
    const std::vector<std::string> lines = sysroot_.messages_of(service->pid());
    return std::count_if(lines.begin(), lines.end(), is_why);
  };
  ASSERT_TRUE(within(kLimit, [&] { return explanations() > 0; }));
  EXPECT_EQ(explanations(), 1);
  const std::vector<std::string> lines = sysroot_.messages_of(service->pid());
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.starts_with("nrpt effective (rules written)") ||
                                   line.starts_with("hosts: the wildcard layer carries");
                          }),
            0);
  EXPECT_TRUE(hosts_file_lists(std::string("m.") + kSite));
  EXPECT_TRUE(hosts_file_lists(std::string("new.") + kSite));
}

// The same machine through a whole run: a block, its end, the service idle until it releases the sink, and a
// second block. Sampled from the second order on, the hosts file never lists the site without its sub-domain
// lines: an idle service has proven nothing about the rules of the next block.
TEST_F(WildcardLayer, ASecondBlockOnAMachineWhoseResolverMissesTheSinkKeepsItsSubdomainLinesFromItsFirstWrite) {
  auto service = start_service(false);
  set_order(wall_now_ms() + 600'000);
  ASSERT_TRUE(within(kLimit, [&] { return rules().size() == 1; }));
  const auto cleared = send_request(sysroot_, records::request::SetApps{std::vector<records::AppEnforceEntry>{}});
  ASSERT_TRUE(cleared.has_value()) << cleared.error();
  ASSERT_TRUE(within(kLimit, [&] {
    return sysroot_.logged_by(service->pid(), "sink resolver released (no wildcard root live)");
  }));
  ASSERT_FALSE(hosts_file_lists(kSite));

  set_order(wall_now_ms() + 600'000);
  const std::vector<std::string> doors = {"m.", "mobile.", "app.", "web.", "old.", "new."};
  int samples_with_the_site = 0;
  const auto until = steady_clock::now() + std::chrono::seconds(10);
  while (steady_clock::now() < until) {
    const std::string hosts = read_file(sysroot_.hosts_path());
    if (hosts.find(std::string("0.0.0.0 ") + kSite + "\n") != std::string::npos) {
      ++samples_with_the_site;
      for (const std::string& door : doors) {
        ASSERT_NE(hosts.find("0.0.0.0 " + door + kSite + "\n"), std::string::npos) << door << kSite;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GT(samples_with_the_site, 100);
  const std::vector<std::string> lines = sysroot_.messages_of(service->pid());
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.starts_with("hosts: the wildcard layer carries"); }),
            0);
}

TEST_F(WildcardLayer, ATakenSinkPortLeavesTheHostsBlockAlone) {
  FakeDnsServer squatter("127.0.53.1", system_server_->port(), "203.0.113.9");
  ASSERT_TRUE(squatter.bound());
  auto service = start_service();
  set_order(wall_now_ms() + 600'000);

  ASSERT_TRUE(within(kLimit, [&] {
    for (const std::string& line : sysroot_.messages_of(service->pid())) {
      if (line.starts_with("sink bind failed (") &&
          line.ends_with("); wildcard layer off, hosts block only; retrying every 5 s")) {
        return true;
      }
    }
    return false;
  }));
  EXPECT_TRUE(within(kLimit, [&] { return resolve(kSite).find("hosts file") != std::string::npos; }));
  EXPECT_NE(resolve(kSite).find("0.0.0.0"), std::string::npos);
  // No rule, and a name under the site goes to the machine's server.
  EXPECT_TRUE(rules().empty());
  EXPECT_TRUE(answered_by_system(std::string("video.cdn.") + kSite));
  EXPECT_TRUE(squatter.asked().empty());
}

}  // namespace
}  // namespace tallowen::test
