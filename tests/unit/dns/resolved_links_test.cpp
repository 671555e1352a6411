// The systemd-resolved routing of the rules: which links carry which names, the exact commands issued, and how
// resolved's state is read back and compared. No systemd-resolved runs on the test machine: the commands go to a
// scripted stand-in of resolved and ip.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dns/resolved_links.hpp"
#include "platform/fake/command_runner.hpp"
#include "platform/resolved_routing.hpp"
#include "support/fake_resolved.hpp"
#include "support/scoped_env.hpp"

namespace {

namespace platform = tallowen::platform;
using Strings = std::vector<std::string>;

const Strings kRules = {".a.com|sink", ".b.org|sink", "login.a.com|via:192.0.2.53"};

tallowen::dns::ResolvedRouting routing_through(platform::CommandRunner& runner) {
  return {[] { return true; }, [] { return Strings{"198.51.100.1"}; }, &runner};
}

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
  EXPECT_FALSE(tallowen::dns::system_resolved_routing().available());
  platform::FakeCommandRunner runner;
  EXPECT_EQ(platform::remove_resolved_routing(runner).value_or(99), 0u);
  EXPECT_TRUE(runner.commands.empty());
}

TEST(ResolvedLinks, SyncCreatesBothLinksThenOnlyResetsThem) {
  tallowen::test::FakeResolved resolved;
  const auto routing = routing_through(resolved.runner);
  ASSERT_EQ(tallowen::dns::sync_resolved_routing(routing, kRules).value_or(0), 10u);
  EXPECT_EQ(resolved.links.at("tallowen0").domains, (Strings{"~a.com", "~b.org"}));
  EXPECT_EQ(resolved.links.at("tallowen1").servers, Strings{"192.0.2.53"});
  EXPECT_FALSE(resolved.links.at("tallowen1").default_route);
  EXPECT_TRUE(resolved.routes_to_sink("video.a.com"));
  EXPECT_FALSE(resolved.routes_to_sink("login.a.com.example"));

  // Existing links are set again without being created; the exemption link goes once no exemption is left.
  resolved.runner.commands.clear();
  ASSERT_EQ(tallowen::dns::sync_resolved_routing(routing, Strings{".a.com|sink"}).value_or(0), 5u);
  EXPECT_EQ(resolved.runner.commands.front(), (Strings{"ip", "-o", "link", "show", "tallowen0"}));
  EXPECT_FALSE(resolved.links.contains("tallowen1"));
  EXPECT_EQ(resolved.links.at("tallowen0").domains, Strings{"~a.com"});
  EXPECT_EQ(tallowen::dns::resolved_routing_difference(routing, Strings{".a.com|sink"}), std::nullopt);
}

TEST(ResolvedLinks, AFailingCommandStopsTheSyncWithItsError) {
  tallowen::test::FakeResolved resolved;
  resolved.failing = "resolvectl domain";
  const auto synced = tallowen::dns::sync_resolved_routing(routing_through(resolved.runner), kRules);
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error(),
            "resolvectl domain tallowen0 ~a.com ~b.org: Failed to set DNS configuration: Unit "
            "dbus-org.freedesktop.resolve1.service not found.");
  EXPECT_FALSE(resolved.links.contains("tallowen1"));  // nothing after the failure ran
}

// What the read-back reports after each change made behind the service's back.
TEST(ResolvedLinks, TheReadBackNamesWhatChanged) {
  struct Case {
    const char* what;
    std::function<void(tallowen::test::FakeResolved&)> change;
    std::optional<std::string> difference;
  };
  const std::vector<Case> cases = {
      {"nothing", [](auto&) {}, std::nullopt},
      {"sink link removed", [](auto& r) { r.links.erase("tallowen0"); }, "tallowen0 is gone"},
      {"exemption link removed", [](auto& r) { r.links.erase("tallowen1"); }, "tallowen1 is gone"},
      {"resolved restarted", [](auto& r) { r.restart(); }, "tallowen0 routes [] instead of [~a.com, ~b.org]"},
      {"link down", [](auto& r) { r.links["tallowen0"].up = false; }, "tallowen0 is down"},
      {"a domain dropped", [](auto& r) { r.links["tallowen0"].domains = {"~b.org"}; },
       "tallowen0 routes [~b.org] instead of [~a.com, ~b.org]"},
      {"server replaced", [](auto& r) { r.links["tallowen0"].servers = {"192.0.2.9"}; },
       "tallowen0 asks [192.0.2.9] instead of [127.0.53.1]"},
      {"made a default route", [](auto& r) { r.links["tallowen0"].default_route = true; },
       "tallowen0 became a default route"},
      {"resolved unreachable", [](auto& r) { r.failing = "resolvectl"; },
       "resolvectl dns tallowen0: Failed to set DNS configuration: Unit dbus-org.freedesktop.resolve1.service not "
       "found."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tallowen::test::FakeResolved resolved;
    const auto routing = routing_through(resolved.runner);
    ASSERT_TRUE(tallowen::dns::sync_resolved_routing(routing, kRules));
    c.change(resolved);
    EXPECT_EQ(tallowen::dns::resolved_routing_difference(routing, kRules), c.difference);
  }
}

}  // namespace
