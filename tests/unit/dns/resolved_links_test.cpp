// The systemd-resolved routing of the rules: which links carry which names, and the exact commands issued.
// (No systemd-resolved can run in the test machine, so the commands are checked, not their effect.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dns/resolved_links.hpp"
#include "platform/resolved_routing.hpp"
#include "support/scoped_env.hpp"

namespace {

namespace platform = tallowen::platform;
using Strings = std::vector<std::string>;

TEST(ResolvedLinks, RootsGoToTheSinkLinkAndExemptionsToTheirServers) {
  const std::vector<platform::RoutedLink> links = tallowen::dns::routed_links(
      Strings{".a.com|sink", ".b.org|sink", "login.a.com|via:192.0.2.53;127.0.0.53", ".auth.b.org|via:192.0.2.53",
              "junk"},
      Strings{"198.51.100.1"});
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0], (platform::RoutedLink{"tallowen0", {"127.0.53.1"}, {"a.com", "b.org"}}));
  // resolved's own stub address stands for its upstream servers: routing to it would loop.
  EXPECT_EQ(links[1],
            (platform::RoutedLink{"tallowen1", {"192.0.2.53", "198.51.100.1"}, {"login.a.com", "auth.b.org"}}));
}

TEST(ResolvedLinks, NoRulesMeansBothLinksGoAndExemptionsWithoutAServerAreDropped) {
  const std::vector<platform::RoutedLink> none = tallowen::dns::routed_links(Strings{}, Strings{"198.51.100.1"});
  EXPECT_TRUE(none[0].domains.empty());
  EXPECT_TRUE(none[1].domains.empty());
  const std::vector<platform::RoutedLink> stub_only =
      tallowen::dns::routed_links(Strings{".a.com|sink", "login.a.com|via:127.0.0.53"}, Strings{});
  EXPECT_EQ(stub_only[0].domains, Strings{"a.com"});
  EXPECT_TRUE(stub_only[1].domains.empty());
}

TEST(ResolvedLinks, CommandsCreateRouteOrDeleteALink) {
  const platform::RoutedLink sink{"tallowen0", {"127.0.53.1"}, {"a.com", "b.org"}};
  const platform::CommandList routed = {
      {"ip", "link", "set", "tallowen0", "up"},
      {"resolvectl", "dns", "tallowen0", "127.0.53.1"},
      {"resolvectl", "domain", "tallowen0", "~a.com", "~b.org"},
      {"resolvectl", "default-route", "tallowen0", "false"},
  };
  EXPECT_EQ(platform::link_routing_commands(sink, true), routed);
  platform::CommandList created = {{"ip", "link", "add", "tallowen0", "type", "dummy"}};
  created.insert(created.end(), routed.begin(), routed.end());
  EXPECT_EQ(platform::link_routing_commands(sink, false), created);

  const platform::RoutedLink empty{"tallowen1", {}, {}};
  EXPECT_EQ(platform::link_routing_commands(empty, true), (platform::CommandList{{"ip", "link", "delete", "tallowen1"}}));
  EXPECT_TRUE(platform::link_routing_commands(empty, false).empty());
}

TEST(ResolvedLinks, ATemporarySystemRootNeverRoutesTheMachine) {
  // Every test of the service runs in a temporary root and relies on this.
  tallowen::test::ScopedEnvironment environment;
  environment.set("TALLOWEN_SYSROOT", "/tmp");
  EXPECT_FALSE(platform::resolved_routing_available());
  EXPECT_TRUE(tallowen::dns::sync_resolved_routing(Strings{".a.com|sink"}));
}

}  // namespace
