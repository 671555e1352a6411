#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dns/sink_loop.hpp"
#include "platform/fake/udp_socket.hpp"
#include "support/sink_query.hpp"

namespace tallowen::dns {
namespace {

using platform::ReceiveKind;
using platform::ScriptedReceive;
using test::make_query;

constexpr std::chrono::seconds kLimit{20};

struct LoopHarness {
  platform::FakeUdpSocket socket;
  LiveRootsCell roots;
  SinkStats stats;
  platform::Event stop;
  std::mutex mutex;
  std::vector<std::string> log;
  std::vector<std::chrono::milliseconds> pauses;

  void datagram(std::vector<uint8_t> bytes, uint16_t port = 40000) {
    socket.script(ScriptedReceive::datagram(std::move(bytes), {{127, 0, 0, 1}, port}));
  }

  // Runs the loop over the script until `replies` datagrams were sent, then stops it.
  void run(bool every_name, std::size_t replies) {
    SinkLoopOptions options;
    options.every_name = every_name;
    options.write_log = [this](std::string_view line) {
      std::lock_guard lock(mutex);
      log.emplace_back(line);
    };
    options.pause = [this](std::chrono::milliseconds pause) {
      std::lock_guard lock(mutex);
      pauses.push_back(pause);
    };
    std::thread loop([&] { sink_loop(socket, roots, stats, stop, options); });
    const bool done = socket.wait_until_done(replies, kLimit);
    stop.set();
    loop.join();
    ASSERT_TRUE(done);
  }

  uint8_t rcode(std::size_t reply) const { return socket.sent().at(reply).bytes.at(3) & 0x0f; }
  uint8_t ancount(std::size_t reply) const { return socket.sent().at(reply).bytes.at(7); }
};

TEST(SinkLoop, AnswersCountsAndRepliesInArrivalOrder) {
  LoopHarness h;
  h.roots.replace(std::vector<std::string>{"example.com", "live.com"}, std::vector<std::string>{"login.live.com"});
  h.datagram(make_query("www.example.com", 1), 1);
  h.datagram(make_query("www.example.com", 28), 2);
  h.datagram(make_query("example.com", 15), 3);
  h.datagram(make_query("login.live.com", 1), 4);  // a protected host under a root
  h.datagram(make_query("other.org", 1), 5);
  h.datagram(test::hex("beef 0100 0002 0000 0000 0000 00"), 6);  // QDCOUNT 2
  h.datagram(test::hex("beef 8100 0001 0000 0000 0000 00"), 7);  // a response: no reply, no count
  h.run(false, 6);

  const auto sent = h.socket.sent();
  ASSERT_EQ(sent.size(), 6u);
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].to.port, 1 + i);
  EXPECT_EQ(h.ancount(0), 1);
  EXPECT_EQ(h.ancount(1), 1);
  EXPECT_EQ(h.ancount(2), 0);
  EXPECT_EQ(h.rcode(3), 5);
  EXPECT_EQ(h.rcode(4), 5);
  EXPECT_EQ(h.rcode(5), 1);
  EXPECT_EQ(h.stats.sunk.load(), 2u);
  EXPECT_EQ(h.stats.nodata.load(), 1u);
  EXPECT_EQ(h.stats.refused.load(), 2u);
  EXPECT_EQ(h.stats.malformed.load(), 1u);
  EXPECT_TRUE(h.log.empty());
}

TEST(SinkLoop, SinkOnlyModeAnswersEveryName) {
  LoopHarness h;
  h.roots.replace(std::vector<std::string>{"live.com"}, std::vector<std::string>{"login.live.com"});
  h.datagram(make_query("login.live.com", 1));
  h.datagram(make_query("anything.org", 28));
  h.run(true, 2);
  EXPECT_EQ(h.rcode(0), 0);
  EXPECT_EQ(h.ancount(0), 1);
  EXPECT_EQ(h.ancount(1), 1);
  EXPECT_EQ(h.stats.sunk.load(), 2u);
}

TEST(SinkLoop, ProbeNamesAreNotedWhateverTheAnswer) {
  LoopHarness h;
  h.roots.replace(std::vector<std::string>{"example.com"}, {});
  h.datagram(make_query("ovprobe-00000000000000a1.example.com", 1));   // sunk
  h.datagram(make_query("ovprobe-00000000000000a2.example.com", 16));  // nodata
  h.datagram(make_query("ovprobe-00000000000000a3.elsewhere.org", 1)); // refused
  h.run(false, 3);
  EXPECT_EQ(h.stats.last_probe.load(), 0xa3u);

  LoopHarness status;
  std::vector<uint8_t> query = make_query("ovprobe-00000000000000b7.example.com", 1);
  query[2] = 0x10;  // OPCODE 2: NOTIMP, yet the name is still a probe
  status.datagram(query);
  status.run(false, 1);
  EXPECT_EQ(status.stats.last_probe.load(), 0xb7u);
  EXPECT_EQ(status.stats.malformed.load(), 1u);
}

TEST(SinkLoop, ResetsAndOversizeDatagramsAreCountedSilently) {
  LoopHarness h;
  h.socket.script(ScriptedReceive::of_kind(ReceiveKind::reset));
  h.socket.script(ScriptedReceive::of_kind(ReceiveKind::oversize));
  h.datagram(make_query("a.example.com", 1));
  h.run(true, 1);
  EXPECT_EQ(h.stats.malformed.load(), 2u);
  EXPECT_EQ(h.stats.sunk.load(), 1u);
  EXPECT_TRUE(h.log.empty());
  EXPECT_TRUE(h.pauses.empty());
}

TEST(SinkLoop, OtherReceiveFailuresAreLoggedEachTimeWithAPause) {
  LoopHarness h;
  for (int i = 0; i < 3; ++i) h.socket.script(ScriptedReceive::failure("Bad file descriptor (os error 9)"));
  h.datagram(make_query("a.example.com", 1));
  h.run(true, 1);
  EXPECT_EQ(h.log, std::vector<std::string>(3, "sink recv failed: Bad file descriptor (os error 9); pausing 200 ms"));
  EXPECT_EQ(h.pauses, std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(200)));
  EXPECT_EQ(h.stats.sunk.load(), 1u);
}

TEST(SinkLoop, SurvivesAFloodOfGarbage) {
  LoopHarness h;
  std::mt19937 random(7);
  for (int i = 0; i < 5000; ++i) {
    std::vector<uint8_t> bytes(random() % 600);
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
    if (bytes.size() >= 3) bytes[2] &= 0x7f;  // mostly queries, so that most get a reply
    h.datagram(bytes);
  }
  h.datagram(make_query("still.answered.com", 1));
  h.run(true, 1);
  const auto sent = h.socket.sent();
  ASSERT_FALSE(sent.empty());
  const uint64_t expected_replies = h.stats.sunk + h.stats.nodata + h.stats.refused + h.stats.malformed;
  EXPECT_EQ(sent.size(), expected_replies);
  EXPECT_EQ(sent.back().bytes.at(7), 1);  // the last, valid query got its address
}

}  // namespace
}  // namespace tallowen::dns
