// The sink's replies read by an independent decoder: dig from Debian's dnsutils.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "dns/sink_loop.hpp"
#include "platform/child.hpp"
#include "platform/udp_socket.hpp"

namespace tallowen::dns {
namespace {

class SinkDig : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::find_program("dig")) GTEST_SKIP() << "dig (Debian package dnsutils) is not installed";
    auto bound = platform::bind_udp_exclusive({{127, 0, 53, 1}, 0});
    ASSERT_TRUE(bound) << bound.error();
    socket_ = std::move(*bound);
    roots_.replace(std::vector<std::string>{"example.com"}, std::vector<std::string>{"login.example.com"});
    loop_ = std::thread([this] { sink_loop(*socket_, roots_, stats_, stop_, SinkLoopOptions{}); });
  }
  void TearDown() override {
    stop_.set();
    if (loop_.joinable()) loop_.join();
  }

  // dig's output for one question; +tries=1 so that a missing reply fails fast.
  std::string dig(std::vector<std::string> options) {
    std::vector<std::string> argv = {"dig", "@127.0.53.1", "-p", std::to_string(socket_->local_endpoint().port),
                                     "+tries=1", "+time=5"};
    argv.insert(argv.end(), options.begin(), options.end());
    auto result = platform::run_child(platform::ChildRequest{argv, "", std::chrono::milliseconds(20'000)});
    EXPECT_TRUE(result) << (result ? "" : result.error());
    if (!result) return "";
    EXPECT_EQ(result->exit_code, 0) << result->stdout_bytes << result->stderr_bytes;
    return result->stdout_bytes;
  }

  std::unique_ptr<platform::UdpSocket> socket_;
  LiveRootsCell roots_;
  SinkStats stats_;
  platform::Event stop_;
  std::thread loop_;
};

TEST_F(SinkDig, AddressesAsDigReadsThem) {
  EXPECT_EQ(dig({"+short", "A", "www.Example.com"}), "0.0.0.0\n");
  EXPECT_EQ(dig({"+short", "AAAA", "example.com"}), "::\n");
  EXPECT_EQ(dig({"+short", "A", "login.example.com"}), "");
  EXPECT_EQ(dig({"+short", "MX", "example.com"}), "");
}

TEST_F(SinkDig, FullRepliesAsDigReadsThem) {
  const std::string sunk = dig({"+noall", "+comments", "+answer", "+edns", "A", "ads.example.com"});
  EXPECT_NE(sunk.find("status: NOERROR"), std::string::npos) << sunk;
  EXPECT_NE(sunk.find("flags: qr aa rd;"), std::string::npos) << sunk;
  EXPECT_NE(sunk.find("QUERY: 1, ANSWER: 1, AUTHORITY: 0, ADDITIONAL: 0"), std::string::npos) << sunk;
  EXPECT_NE(sunk.find("ads.example.com.\t30\tIN\tA\t0.0.0.0"), std::string::npos) << sunk;

  const std::string refused = dig({"+noall", "+comments", "+norecurse", "A", "ads.example.org"});
  EXPECT_NE(refused.find("status: REFUSED"), std::string::npos) << refused;
  EXPECT_NE(refused.find("flags: qr aa;"), std::string::npos) << refused;
  EXPECT_NE(refused.find("QUERY: 1, ANSWER: 0"), std::string::npos) << refused;

  const std::string nodata = dig({"+noall", "+comments", "TXT", "example.com"});
  EXPECT_NE(nodata.find("status: NOERROR"), std::string::npos) << nodata;
  EXPECT_NE(nodata.find("ANSWER: 0"), std::string::npos) << nodata;

  EXPECT_EQ(stats_.sunk.load(), 1u);
  EXPECT_EQ(stats_.refused.load(), 1u);
  EXPECT_EQ(stats_.nodata.load(), 1u);
  EXPECT_EQ(stats_.malformed.load(), 0u);
}

}  // namespace
}  // namespace tallowen::dns
