#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dns/sink_loop.hpp"
#include "dns/sink_only.hpp"
#include "dns/sink_supervisor.hpp"
#include "platform/udp_socket.hpp"
#include "support/sink_query.hpp"
#include "support/udp_client.hpp"

namespace tallowen::dns {
namespace {

using platform::Ipv4Endpoint;
using test::make_query;

// The sink's address with a free port chosen by the system, so that tests run side by side.
const Ipv4Endpoint kAnyPort{{127, 0, 53, 1}, 0};

std::string read_all(std::FILE* file) {
  std::rewind(file);
  std::string text;
  char buffer[512];
  while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, file)) text.append(buffer, got);
  return text;
}

// run_sink_only on its own thread, stopped and joined at the end of the scope.
struct SinkOnlyRun {
  platform::Event stop;
  platform::Event bound;
  std::FILE* err = std::tmpfile();
  Ipv4Endpoint endpoint;
  int code = -1;
  std::thread thread;

  explicit SinkOnlyRun(SocketBinder bind) {
    thread = std::thread([this, bind = std::move(bind)] {
      code = run_sink_only(
          [&]() -> Result<std::unique_ptr<platform::UdpSocket>> {
            auto socket = bind();
            if (socket) endpoint = (*socket)->local_endpoint();
            bound.set();
            return socket;
          },
          err, [](std::string_view) {}, stop);
      bound.set();
    });
    bound.wait();
  }
  ~SinkOnlyRun() {
    stop.set();
    thread.join();
    std::fclose(err);
  }
};

SocketBinder binder(Ipv4Endpoint endpoint) {
  return [endpoint] { return platform::bind_udp_exclusive(endpoint); };
}

TEST(SinkSocket, SinkOnlyAnswersEveryNameOverLoopback) {
  SinkOnlyRun run(binder(kAnyPort));
  ASSERT_NE(run.endpoint.port, 0);
  const test::UdpClient client;
  const auto a = client.exchange(run.endpoint, make_query("www.Anything.org", 1));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), 12u + 18u + 4u + 16u);
  EXPECT_EQ(std::vector<uint8_t>(a->end() - 16, a->end()), test::hex("c00c 0001 0001 0000001e 0004 00000000"));
  const auto aaaa = client.exchange(run.endpoint, make_query("x.y", 28));
  ASSERT_TRUE(aaaa);
  EXPECT_EQ(std::vector<uint8_t>(aaaa->end() - 16, aaaa->end()), std::vector<uint8_t>(16, 0));

  const std::string text = read_all(run.err);
  EXPECT_EQ(text, "sink resolver listening on 127.0.53.1:" + std::to_string(run.endpoint.port) +
                      " (answering every name)\n");
}

TEST(SinkSocket, SinkOnlyStopsWith1WhenThePortIsTaken) {
  auto holder = platform::bind_udp_exclusive(kAnyPort);
  ASSERT_TRUE(holder) << holder.error();
  const Ipv4Endpoint taken = (*holder)->local_endpoint();
  std::FILE* err = std::tmpfile();
  const platform::Event stop;
  EXPECT_EQ(run_sink_only(binder(taken), err, [](std::string_view) {}, stop), 1);
  EXPECT_EQ(read_all(err), "sink bind failed: Address already in use (os error 98)\n");
  std::fclose(err);
}

TEST(SinkSocket, SupervisorBindsAfterThePortIsFreedAndReleasesIt) {
  auto holder = platform::bind_udp_exclusive(kAnyPort);
  ASSERT_TRUE(holder) << holder.error();
  const Ipv4Endpoint endpoint = (*holder)->local_endpoint();
  SinkCells cells;
  cells.live_roots->replace(std::vector<std::string>{"example.com"}, std::vector<std::string>{});
  platform::TestClock clock;
  std::vector<std::string> log;
  SinkSupervisor supervisor(cells, binder(endpoint), [&log](std::string_view line) { log.emplace_back(line); }, clock);
  cells.sink_wanted->store(true);
  for (int i = 0; i < 30; ++i) {  // 15 s while the port is taken: three binds, one line
    clock.advance_ms(500);
    supervisor.run_period();
  }
  const std::string failed =
      "sink bind failed (Address already in use (os error 98)); wildcard layer off, hosts block only; retrying every 5 s";
  EXPECT_EQ(log, std::vector<std::string>{failed});
  EXPECT_FALSE(cells.sink_live->load());

  holder->reset();
  for (int i = 0; i < 10; ++i) {
    clock.advance_ms(500);
    supervisor.run_period();
  }
  ASSERT_TRUE(cells.sink_live->load());
  EXPECT_EQ(log.back(), "sink resolver bound on " + endpoint.text());

  const test::UdpClient client;
  const auto sunk = client.exchange(endpoint, make_query("ads.example.com", 1));
  ASSERT_TRUE(sunk);
  EXPECT_EQ(sunk->at(3), 0x00);
  const auto refused = client.exchange(endpoint, make_query("ads.example.org", 1));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->at(3), 0x05);
  EXPECT_EQ(cells.sink_stats->sunk.load(), 1u);
  EXPECT_EQ(cells.sink_stats->refused.load(), 1u);

  cells.sink_wanted->store(false);
  clock.advance_ms(500);
  supervisor.run_period();
  EXPECT_FALSE(cells.sink_live->load());
  EXPECT_EQ(log.back(), "sink resolver released (no wildcard root live)");
  EXPECT_TRUE(platform::bind_udp_exclusive(endpoint)) << "the socket was closed";
}

TEST(SinkSocket, OversizeDatagramsAreCountedAsMalformed) {
  auto bound = platform::bind_udp_exclusive(kAnyPort);
  ASSERT_TRUE(bound) << bound.error();
  const Ipv4Endpoint endpoint = (*bound)->local_endpoint();
  const LiveRootsCell roots;
  SinkStats stats;
  platform::Event stop;
  std::thread loop([&] { sink_loop(**bound, roots, stats, stop, SinkLoopOptions{.every_name = true, .write_log = {}, .pause = {}}); });

  const test::UdpClient client;
  std::vector<uint8_t> datagram = make_query("x.y", 1);
  datagram.resize(kReceiveBufferSize, 0);  // arrives whole, then gets no reply and no count
  EXPECT_TRUE(client.send_to(endpoint, datagram));
  datagram.resize(9000, 0);  // cut short by the buffer: malformed
  EXPECT_TRUE(client.send_to(endpoint, datagram));
  const auto after = client.exchange(endpoint, make_query("after.oversize", 28));
  stop.set();
  loop.join();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->at(7), 1);
  EXPECT_EQ(stats.malformed.load(), 1u);
  EXPECT_EQ(stats.sunk.load(), 1u);
  EXPECT_FALSE(client.receive(100)) << "the oversize datagrams got a reply";
}

TEST(SinkSocket, LoopSurvivesAFloodOfGarbage) {
  SinkOnlyRun run(binder(kAnyPort));
  const test::UdpClient flooder;
  std::mt19937 random(11);
  for (int i = 0; i < 20'000; ++i) {
    std::vector<uint8_t> bytes(random() % 1500);
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
    flooder.send_to(run.endpoint, bytes);
  }
  const test::UdpClient client;
  // Replies to the flood may fill the flooder's buffer; the loop must still answer a fresh client.
  std::optional<std::vector<uint8_t>> reply;
  for (int attempt = 0; attempt < 5 && !reply; ++attempt) reply = client.exchange(run.endpoint, make_query("ok.com", 1));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->at(7), 1);
}

}  // namespace
}  // namespace tallowen::dns
