// Reading systemd-resolved's per-link state from the output of its tools, as resolvectl and ip print it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/fake/command_runner.hpp"
#include "platform/resolved_routing.hpp"

namespace {

namespace platform = tallowen::platform;
using Strings = std::vector<std::string>;

TEST(ResolvedOutput, TheValuesOfTheLineThatNamesTheLink) {
  EXPECT_EQ(platform::parse_link_values("Link 7 (tallowen0): 127.0.53.1 192.0.2.1\n", "tallowen0"),
            (Strings{"127.0.53.1", "192.0.2.1"}));
  EXPECT_EQ(platform::parse_link_values("Link 7 (tallowen0):\n", "tallowen0"), Strings{});
  EXPECT_EQ(platform::parse_link_values("Global: 1.1.1.1\nLink 3 (eth0): ~.\nLink 7 (tallowen0): ~a.com\n",
                                        "tallowen0"),
            Strings{"~a.com"});
  EXPECT_EQ(platform::parse_link_values("Link 7 (tallowen1): no\n", "tallowen0"), std::nullopt);
  EXPECT_EQ(platform::parse_link_values("Failed to resolve interface \"tallowen0\"", "tallowen0"), std::nullopt);
}

TEST(ResolvedOutput, ServersAreReducedToTheirAddress) {
  EXPECT_EQ(platform::server_address("192.0.2.1"), "192.0.2.1");
  EXPECT_EQ(platform::server_address("192.0.2.1:53"), "192.0.2.1");
  EXPECT_EQ(platform::server_address("192.0.2.1#dns.example"), "192.0.2.1");
  EXPECT_EQ(platform::server_address("192.0.2.1:853#dns.example"), "192.0.2.1");
  EXPECT_EQ(platform::server_address("2001:db8::1"), "2001:db8::1");
  EXPECT_EQ(platform::server_address("[2001:db8::1]:53"), "2001:db8::1");
  EXPECT_EQ(platform::server_address("fe80::1%3"), "fe80::1");
}

TEST(ResolvedOutput, ALinkIsReadThroughItsFourCommands) {
  platform::FakeCommandRunner runner;
  runner.answer = [](const Strings& argv) -> tallowen::Result<platform::ChildResult> {
    platform::ChildResult result;
    result.exit_code = 0;
    if (argv[0] == "ip") result.stdout_bytes = "9: tallowen0: <BROADCAST,NOARP,UP,LOWER_UP> mtu 1500\n";
    else if (argv[1] == "dns") result.stdout_bytes = "Link 9 (tallowen0): 127.0.53.1:53\n";
    else if (argv[1] == "domain") result.stdout_bytes = "Link 9 (tallowen0): ~a.com ~b.org\n";
    else result.stdout_bytes = "Link 9 (tallowen0): no\n";
    return result;
  };
  const auto read = platform::read_resolved_link("tallowen0", runner);
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, (platform::LinkRouting{true, {"127.0.53.1"}, {"~a.com", "~b.org"}, false}));
  EXPECT_EQ(runner.commands, (std::vector<Strings>{{"ip", "-o", "link", "show", "tallowen0"},
                                                   {"resolvectl", "dns", "tallowen0"},
                                                   {"resolvectl", "domain", "tallowen0"},
                                                   {"resolvectl", "default-route", "tallowen0"}}));
}

TEST(ResolvedOutput, AMissingLinkIsNothingAndOddOutputAnError) {
  platform::FakeCommandRunner runner;
  runner.answer = [](const Strings& argv) -> tallowen::Result<platform::ChildResult> {
    platform::ChildResult result;
    result.exit_code = argv.size() > 4 && argv[4] == "gone0" ? 1 : 0;
    result.stdout_bytes = argv[0] == "ip" ? "9: odd0: <NOARP> mtu 1500\n" : "something else\n";
    return result;
  };
  const auto gone = platform::read_resolved_link("gone0", runner);
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_FALSE(gone->has_value());
  const auto odd = platform::read_resolved_link("odd0", runner);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), "resolvectl dns odd0: unexpected output: something else");
}

}  // namespace
