#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "blocking/expand.hpp"
#include "dns/plan.hpp"
#include "dns/policy_table.hpp"

namespace {

using tallowen::dns::plan_nrpt_rules;
using Strings = std::vector<std::string>;

// A server source that counts how often planning asks it.
struct Servers {
  Strings list;
  int asked = 0;
  tallowen::dns::DnsServerSource source() {
    return [this] {
      ++asked;
      return list;
    };
  }
};

const std::string kLiveServers = "10.0.0.1;10.0.0.2";

TEST(NrptPlanning, Table) {
  struct Case {
    const char* what;
    Strings sites;
    Strings servers;
    Strings wanted;
    bool asks_servers;
  };
  const Case cases[] = {
      {"no sites", {}, {"10.0.0.1"}, {}, false},
      {"only protected sites", {"microsoft.com", "login.live.com", "api.googleapis.com"}, {"10.0.0.1"}, {}, false},
      {"a root without protected names, no resolver", {"youtube.com"}, {}, {".youtube.com|sink"}, false},
      {"sub-domains fold into their root", {"m.youtube.com", "youtube.com", "https://YouTube.com."}, {}, {".youtube.com|sink"}, false},
      {"special-use and suffix names make no root", {"printer.local", "router.lan", "co.uk", "com.de"}, {}, {}, false},
      {"exemptions under a root, leading dot kept, sorted by bytes",
       {"live.com", "microsoft.com.evil.example.org"},
       {"10.0.0.1", "10.0.0.2"},
       {".live.com|sink", ".microsoft.com.evil.example.org|sink", "account.live.com|via:" + kLiveServers,
        "api.login.live.com|via:" + kLiveServers, "login.live.com|via:" + kLiveServers,
        "watson.live.com|via:" + kLiveServers},
       true},
      {"a root with protected names is held back without a resolver", {"live.com", "youtube.com"}, {}, {".youtube.com|sink"}, true},
      {"a protected domain and a name under it", {"azure.com", "portal.azure.com"}, {"192.0.2.53"}, {}, false},
      {"Debian's package hosts under a root become exemptions", {"debian.org"}, {"192.0.2.53"},
       {".debian.org|sink", "deb.debian.org|via:192.0.2.53", "security.debian.org|via:192.0.2.53"}, true},
  };
  for (const Case& c : cases) {
    Servers servers{c.servers};
    EXPECT_EQ(plan_nrpt_rules(c.sites, servers.source()), c.wanted) << c.what;
    EXPECT_EQ(servers.asked > 0, c.asks_servers) << c.what;
  }
}

TEST(NrptPlanning, SystemServersAreFilteredAndDeduplicated) {
  using tallowen::platform::Ipv4Address;
  const std::vector<Ipv4Address> raw = {{127, 0, 53, 1}, {10, 0, 0, 1}, {0, 0, 0, 0}, {10, 0, 0, 1}, {192, 168, 1, 1}};
  EXPECT_EQ(tallowen::dns::dns_server_texts(raw), (Strings{"10.0.0.1", "192.168.1.1"}));
  const std::vector<Ipv4Address> only_sink = {{127, 0, 53, 1}, {0, 0, 0, 0}};
  EXPECT_TRUE(tallowen::dns::dns_server_texts(only_sink).empty());

  // A server list holding only the sink counts as no resolver: the root with exemptions is held back.
  Servers servers{tallowen::dns::dns_server_texts(only_sink)};
  EXPECT_TRUE(plan_nrpt_rules(Strings{"live.com"}, servers.source()).empty());
}

TEST(NrptPlanning, RuleCountsOrderAndIdempotence) {
  Strings sites;
  for (int i = 4999; i >= 0; --i) sites.push_back("site" + std::to_string(i) + ".example.org");
  sites.push_back("live.com");
  sites.push_back("site7.example.org");  // a duplicate
  Servers servers{{"10.0.0.1"}};
  const Strings wanted = plan_nrpt_rules(sites, servers.source());

  EXPECT_TRUE(std::ranges::is_sorted(wanted));
  EXPECT_EQ(std::ranges::adjacent_find(wanted), wanted.end());
  const auto wildcards = std::ranges::count_if(wanted, [](const std::string& id) { return id.ends_with("|sink"); });
  EXPECT_EQ(wildcards, 5001);
  EXPECT_EQ(wanted.size(), 5001u + 4u);  // the four live.com hosts as exemptions
  EXPECT_EQ(servers.asked, 1);

  // Planning the roots of the applied set again gives the same set.
  const Strings roots = tallowen::dns::applied_wildcard_roots(wanted);
  EXPECT_EQ(plan_nrpt_rules(roots, servers.source()), wanted);
  EXPECT_EQ(plan_nrpt_rules(sites, servers.source()), wanted);
}

TEST(NrptPlanning, HeldBackRootsAreTheMissingWildcards) {
  Servers none{};
  const Strings sites{"live.com", "youtube.com", "reddit.com"};
  const Strings wanted = plan_nrpt_rules(sites, none.source());
  const std::size_t roots = tallowen::blocking::wildcard_roots(sites).size();
  const auto wildcards = std::ranges::count_if(wanted, [](const std::string& id) { return id.ends_with("|sink"); });
  EXPECT_EQ(roots - static_cast<std::size_t>(wildcards), 1u);
}

TEST(NrptGrouping, ExemptionsBeforeTheirWildcardInOneGroup) {
  const Strings missing{".a.test|sink", ".b.test|sink", "api.x.c.test|via:1.2.3.4", "host.a.test|via:1.2.3.4",
                        "not an identity"};
  const std::vector<Strings> groups = tallowen::dns::group_rules_by_root(missing);
  const std::vector<Strings> expected{
      {"host.a.test|via:1.2.3.4", ".a.test|sink"},
      {".b.test|sink"},
      {"api.x.c.test|via:1.2.3.4"},
  };
  EXPECT_EQ(groups, expected);
}

}  // namespace
