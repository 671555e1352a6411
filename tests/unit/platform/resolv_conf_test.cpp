#include <gtest/gtest.h>

#include <vector>

#include "platform/resolv_conf.hpp"

namespace {

using namespace tallowen::platform;

TEST(ResolvConf, NameserverLinesInOrderIpv4Only) {
  const std::vector<Ipv4Address> servers = parse_resolv_conf_nameservers(
      "# comment\n"
      "search example.org\n"
      "nameserver 10.0.0.1\n"
      "nameserver\t192.168.1.1 # home router\r\n"
      "nameserver ::1\n"
      "nameserver 1.2.3\n"
      "; nameserver 9.9.9.9\n"
      "  nameserver 10.0.0.1\n"
      "nameservers 8.8.8.8\n"
      "nameserver 8.8.4.4");
  EXPECT_EQ(servers, (std::vector<Ipv4Address>{{10, 0, 0, 1}, {192, 168, 1, 1}, {10, 0, 0, 1}, {8, 8, 4, 4}}));
  EXPECT_TRUE(parse_resolv_conf_nameservers("").empty());
}

}  // namespace
