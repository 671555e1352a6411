// The emulated DNS Client and the tallowen-resolve tool against fake DNS servers on loopback: the hosts file
// first, then the narrowest policy rule's server, then the servers of resolv.conf.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dns/policy_table.hpp"
#include "fake_dns_server.hpp"
#include "platform/child.hpp"
#include "platform/dns_client.hpp"
#include "platform/dns_message.hpp"
#include "platform/registry.hpp"
#include "platform/registry_values.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace {

namespace dns = tallowen::dns;
namespace platform = tallowen::platform;
using tallowen::test::FakeDnsServer;
using Strings = std::vector<std::string>;

constexpr const char* kSystemServer = "127.0.0.2";
constexpr const char* kExemptionServer = "127.0.0.3";

// A system root with a hosts file and resolv.conf, and three servers on one port: the sink (answers 0.0.0.0),
// the system's server and the server exemptions point to.
class EmulatedDnsClient : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int attempt = 0; attempt < 20 && !system_server; ++attempt) {
      auto sink_try = std::make_unique<FakeDnsServer>("127.0.53.1", 0, "0.0.0.0");
      if (!sink_try->bound()) continue;
      auto system_try = std::make_unique<FakeDnsServer>(kSystemServer, sink_try->port(), "192.0.2.1");
      auto exemption_try = std::make_unique<FakeDnsServer>(kExemptionServer, sink_try->port(), "192.0.2.3");
      if (!system_try->bound() || !exemption_try->bound()) continue;
      sink = std::move(sink_try);
      system_server = std::move(system_try);
      exemption_server = std::move(exemption_try);
    }
    ASSERT_TRUE(system_server) << "no common free port on the loopback addresses";
    env.set("TALLOWEN_SYSROOT", root.path().string());
    tallowen::test::write_file(root / "etc/hosts", "127.0.0.1 localhost\n0.0.0.0 hosts-blocked.test # blocked\n:: hosts-blocked.test\n");
    tallowen::test::write_file(root / "etc/resolv.conf", std::string("# generated\nnameserver ::1\nnameserver ") + kSystemServer + "\n");
    options.port = sink->port();
    options.timeout = std::chrono::milliseconds(500);
  }

  platform::DnsResolution resolve(const std::string& name, uint16_t type = platform::kDnsTypeA) {
    return platform::resolve_name(registry, name, type, options);
  }

  tallowen::test::TempDir root;
  tallowen::test::ScopedEnvironment env;
  platform::FileRegistry registry{root.path() / "var/lib/tallowen/registry"};
  std::unique_ptr<FakeDnsServer> sink;
  std::unique_ptr<FakeDnsServer> system_server;
  std::unique_ptr<FakeDnsServer> exemption_server;
  platform::DnsClientOptions options;
};

TEST_F(EmulatedDnsClient, RoutesByHostsFileThenRuleThenSystemServers) {
  ASSERT_TRUE(dns::apply_nrpt_rules(registry, Strings{".blocked.test|sink", std::string("login.blocked.test|via:") + kExemptionServer}));

  struct Case {
    std::string name;
    std::string route;
    std::string server;
    Strings addresses;
  };
  const Case cases[] = {
      {"video.cdn.blocked.test", "policy rule .blocked.test", "127.0.53.1", {"0.0.0.0"}},
      {"BLOCKED.test.", "policy rule .blocked.test", "127.0.53.1", {"0.0.0.0"}},
      {"login.blocked.test", "policy rule login.blocked.test", kExemptionServer, {"192.0.2.3"}},
      {"x.login.blocked.test", "policy rule .blocked.test", "127.0.53.1", {"0.0.0.0"}},
      {"notblocked.test", "system servers", kSystemServer, {"192.0.2.1"}},
      {"hosts-blocked.test", "hosts file", "", {"0.0.0.0"}},
  };
  for (const Case& c : cases) {
    const platform::DnsResolution answer = resolve(c.name);
    EXPECT_EQ(answer.outcome, platform::DnsOutcome::answered) << c.name << ": " << answer.detail;
    EXPECT_EQ(answer.route, c.route) << c.name;
    EXPECT_EQ(answer.server, c.server) << c.name;
    EXPECT_EQ(answer.addresses, c.addresses) << c.name;
  }
  EXPECT_EQ(resolve("hosts-blocked.test", platform::kDnsTypeAaaa).addresses, Strings{"::"});
  EXPECT_EQ(system_server->asked(), Strings{"notblocked.test"});

  // Once the rules are removed, the names go to the system's server again.
  ASSERT_TRUE(dns::remove_own_nrpt_rules(registry));
  EXPECT_EQ(resolve("video.cdn.blocked.test").addresses, Strings{"192.0.2.1"});
}

TEST_F(EmulatedDnsClient, GroupPolicyRulesReplaceTheLocalOnes) {
  ASSERT_TRUE(dns::apply_nrpt_rules(registry, Strings{".blocked.test|sink"}));
  const std::string gp_rule = std::string(platform::kGroupPolicyKey) + "\\{GP}";
  ASSERT_TRUE(registry.create_key(gp_rule));
  ASSERT_TRUE(registry.set_value(gp_rule, "Name", platform::multi_sz_value({".corp.test"})));
  ASSERT_TRUE(registry.set_value(gp_rule, "GenericDNSServers", platform::sz_value(kExemptionServer)));

  EXPECT_EQ(resolve("video.blocked.test").route, "system servers");
  EXPECT_EQ(resolve("intranet.corp.test").addresses, Strings{"192.0.2.3"});
}

TEST_F(EmulatedDnsClient, OutcomesOtherThanAnAddress) {
  system_server->add_not_found("missing.test");
  EXPECT_EQ(resolve("missing.test").outcome, platform::DnsOutcome::not_found);
  EXPECT_EQ(resolve("text.test", 16).outcome, platform::DnsOutcome::no_data);
  EXPECT_EQ(resolve("bad..name").outcome, platform::DnsOutcome::failed);

  // A rule whose server does not answer.
  ASSERT_TRUE(dns::apply_nrpt_rules(registry, Strings{"silent.test|via:127.0.0.9"}));
  options.timeout = std::chrono::milliseconds(200);
  EXPECT_EQ(resolve("silent.test").outcome, platform::DnsOutcome::timed_out);

  tallowen::test::write_file(root / "etc/resolv.conf", "nameserver 0.0.0.0x\n");
  const platform::DnsResolution none = resolve("anything.test");
  EXPECT_EQ(none.outcome, platform::DnsOutcome::failed);
  EXPECT_EQ(none.detail, "no DNS server is configured");
}

TEST_F(EmulatedDnsClient, TheResolveTool) {
  ASSERT_TRUE(dns::apply_nrpt_rules(registry, Strings{".blocked.test|sink"}));
  const auto run = [&](Strings args) {
    args.insert(args.begin(), {tallowen::test::built_program("tallowen-resolve").string(), "--port",
                               std::to_string(sink->port())});
    platform::ChildRequest request;
    request.argv = std::move(args);
    request.time_limit = std::chrono::seconds(20);
    auto result = platform::run_child(request);
    EXPECT_TRUE(result) << result.error();
    return result.value_or(platform::ChildResult{});
  };

  const platform::ChildResult blocked = run({"video.cdn.blocked.test"});
  EXPECT_EQ(blocked.exit_code, 0) << blocked.stderr_bytes;
  EXPECT_EQ(blocked.stdout_bytes,
            "name: video.cdn.blocked.test\ntype: A\nroute: policy rule .blocked.test\nserver: 127.0.53.1\n"
            "outcome: answered\naddress: 0.0.0.0\n");

  const platform::ChildResult other = run({"other.test", "AAAA"});
  EXPECT_EQ(other.exit_code, 0) << other.stderr_bytes;
  EXPECT_EQ(other.stdout_bytes, std::string("name: other.test\ntype: AAAA\nroute: system servers\nserver: ") +
                                    kSystemServer + "\noutcome: answered\naddress: ::\n");

  system_server->add_not_found("gone.test");
  const platform::ChildResult gone = run({"gone.test"});
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_NE(gone.stdout_bytes.find("outcome: not found\n"), std::string::npos);

  const platform::ChildResult usage = run({"a.test", "NOSUCHTYPE"});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_NE(usage.stderr_bytes.find("usage: tallowen-resolve"), std::string::npos);
}

}  // namespace
