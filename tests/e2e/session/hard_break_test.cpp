// A break of a hard-locked session with the real blocker service (in the foreground, in a temporary system
// root whose machine resolves names through a fake DNS server): the session's order from the break's end lifts
// the block, so that during the break the blocked program runs and the site resolves; at the break's end the
// service alone puts the block back (the application's own tick does not run here): the program is ended again
// and the site no longer resolves.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "cloud/request.hpp"
#include "e2e/blocker/blocker_harness.hpp"
#include "integration/dns/fake_dns_server.hpp"
#include "platform/child.hpp"
#include "signed_in_app.hpp"
#include "support/dummy_process.hpp"
#include "support/port_reservation.hpp"
#include "support/scoped_env.hpp"

namespace {

using std::chrono::steady_clock;
using tallowen::runtime::CommandReply;
namespace test = tallowen::test;

constexpr const char* kSite = "distraction-break.test";
constexpr const char* kSystemServer = "127.0.0.2";
constexpr const char* kSystemAnswer = "192.0.2.7";
// Long enough for the service to lift the block and for the program and the site to be tried on a loaded
// machine; the test takes about this long.
constexpr uint32_t kBreakSeconds = 20;
constexpr std::chrono::seconds kLimit{30};

bool within(std::chrono::seconds limit, const std::function<bool()>& condition) {
  return test::before(steady_clock::now() + limit, condition);
}

TEST(HardSessionBreak, ABreakLiftsTheBlockUntilItsEndAndTheServicePutsItBack) {
  test::BlockerSysroot sysroot;
  test::ScopedEnvironment environment;
  environment.set("TALLOWEN_SYSROOT", sysroot.root().string());
  environment.set("XDG_DATA_HOME", (sysroot.root() / "data").string());
  // The machine's DNS server, at a port free on its address and the sink's.
  auto reserved = test::PortReservation::take(test::PortReservation::Protocol::udp, {kSystemServer, "127.0.53.1"});
  ASSERT_TRUE(reserved) << reserved.error();
  test::FakeDnsServer system_server(kSystemServer, (*reserved)->port(), kSystemAnswer);
  ASSERT_TRUE(system_server.bound());
  const std::string port = std::to_string(system_server.port());
  test::write_file(sysroot.root() / "etc" / "resolv.conf", std::string("nameserver ") + kSystemServer + "\n");
  test::BlockerProcess service(sysroot, {}, {{"TALLOWEN_DNS_PORT", port}});
  ASSERT_TRUE(within(kLimit, [&] { return sysroot.logged_by(service.pid(), "blocker pipe listening"); }));

  const auto resolve = [&] {
    tallowen::platform::ChildRequest request;
    request.argv = {test::built_program("tallowen-resolve").string(), "--port", port, "--timeout-ms", "500", kSite};
    const auto ran = tallowen::platform::run_child(request);
    return ran ? ran->stdout_bytes : "could not run: " + ran.error();
  };
  const auto site_resolves = [&] { return resolve().find(kSystemAnswer) != std::string::npos; };
  const auto site_blocked = [&] {
    return resolve().find("0.0.0.0") != std::string::npos &&
           test::read_file(sysroot.hosts_path()).find(std::string("0.0.0.0 ") + kSite + "\n") != std::string::npos;
  };

  test::SignedInApp signed_in(sysroot.root() / "store");

  const std::string name = test::DummyProcess::unique_name();
  test::TempDir programs;
  EXPECT_TRUE(site_resolves()) << resolve();

  const CommandReply started = signed_in.call(
      "start_session",
      {{"input",
        {{"name", "Locked in"}, {"total_seconds", 1800}, {"executables", {name}}, {"sites", {kSite}},
         {"hard_lock", true}, {"breaks_on", true}, {"break_len_seconds", kBreakSeconds}}},
       {"expected", {{"userId", "user-1"}, {"generation", tallowen::cloud::AUTH_GENERATION.load()}}}});
  ASSERT_TRUE(started) << started.error();
  const nlohmann::json view = nlohmann::json::parse(*started);
  ASSERT_EQ(view.at("hard_lock"), true);
  ASSERT_TRUE(within(kLimit, site_blocked)) << resolve();
  {
    test::DummyProcess blocked(programs.path(), name);
    EXPECT_TRUE(within(kLimit, [&] { return blocked.ended(); })) << "the blocked program ran before the break";
  }

  const CommandReply on_break = signed_in.call("start_break", {{"id", view.at("id")}});
  ASSERT_TRUE(on_break) << on_break.error();
  const auto break_end = steady_clock::now() + std::chrono::seconds(kBreakSeconds);
  EXPECT_EQ(nlohmann::json::parse(*on_break).at("phase"), "break");

  // During the break the block is lifted: the site resolves and the program runs until the break's end.
  ASSERT_TRUE(test::before(break_end, site_resolves)) << "the break did not lift the block: " << resolve();
  EXPECT_EQ(test::read_file(sysroot.hosts_path()).find(kSite), std::string::npos);
  test::DummyProcess during(programs.path(), name);
  const auto almost_over = break_end - std::chrono::seconds(2);
  bool ran_through = true;
  while (steady_clock::now() < almost_over && (ran_through = !during.ended())) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(ran_through) << "the blocked program was ended during the break";

  // At the break's end the lock is back, with nothing sent: the program is ended and the site blocked again.
  EXPECT_TRUE(within(kLimit, [&] { return during.ended(); })) << "the program ran on after the break";
  EXPECT_TRUE(within(kLimit, site_blocked)) << resolve();
  EXPECT_GE(steady_clock::now(), break_end - std::chrono::seconds(1)) << "the block came back before the break ended";
  test::DummyProcess after(programs.path(), name);
  EXPECT_TRUE(within(kLimit, [&] { return after.ended(); })) << "the program ran after the break";
}

}  // namespace
