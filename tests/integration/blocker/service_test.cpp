#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bin/tallowen-blocker/service.hpp"
#include "blocker_env.hpp"
#include "platform/fake/service_control.hpp"
#include "platform/pipe.hpp"
#include "records/pipe.hpp"
#include "support/eventually.hpp"

namespace tallowen::blocker {
namespace {

using tallowen::platform::FakeServiceControl;
using tallowen::platform::ServiceState;
using tallowen::platform::ServiceStatus;
using tallowen::test::BlockerEnvironment;
using tallowen::test::eventually;
using ::testing::ElementsAre;

bool logged(const BlockerEnvironment& env, const std::string& message) {
  const auto messages = env.log_messages();
  return std::find(messages.begin(), messages.end(), message) != messages.end();
}

// The log without the layers' lines (hosts block, DNS policy and its removal at stop, sink), whose timing
// against serve's own varies.
std::vector<std::string> serve_lines(const BlockerEnvironment& env) {
  std::vector<std::string> lines;
  for (const std::string& line : env.log_messages()) {
    const bool layer = line.starts_with("hosts ") || line.starts_with("nrpt") || line.starts_with("sink ") ||
                       (line.starts_with("stop: removed ") && line.ends_with(" NRPT rule(s)"));
    if (!layer) lines.push_back(line);
  }
  return lines;
}

ServeOptions options_for(const BlockerEnvironment& env, bool service_mode) {
  ServeOptions options;
  options.service_mode = service_mode;
  options.socket_path = env.socket_path();
  return options;
}

std::string ping(const BlockerEnvironment& env) {
  auto client = tallowen::platform::connect_pipe(env.socket_path(),
                                                 std::chrono::steady_clock::now() + std::chrono::seconds(10));
  if (!client) return client.error();
  if (auto written = (*client)->write_all("\"Ping\"\n"); !written) return written.error();
  return tallowen::records::read_pipe_line(**client).bytes;
}

std::string exchange(const BlockerEnvironment& env, const tallowen::records::Request& request) {
  auto client = tallowen::platform::connect_pipe(env.socket_path(),
                                                 std::chrono::steady_clock::now() + std::chrono::seconds(10));
  if (!client) return client.error();
  if (auto written = (*client)->write_all(tallowen::records::serialize_request(request) + "\n"); !written) {
    return written.error();
  }
  return tallowen::records::read_pipe_line(**client).bytes;
}

// How many subscriptions to the kernel's process notices this process holds: netlink connector sockets, or the
// links of the filter's eBPF programs attached to the exec and exit tracepoints.
std::size_t process_notice_subscriptions() {
  std::set<std::string> connector_inodes;
  std::istringstream table(tallowen::test::read_file("/proc/net/netlink"));
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string socket, protocol, pid, groups, rmem, wmem, dump, locks, drops, inode;
    fields >> socket >> protocol >> pid >> groups >> rmem >> wmem >> dump >> locks >> drops >> inode;
    if (protocol == "11") connector_inodes.insert(inode);  // NETLINK_CONNECTOR
  }
  std::size_t held = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (target.starts_with("socket:[") && connector_inodes.contains(target.substr(8, target.size() - 9))) ++held;
    if (target == "anon_inode:bpf_link") ++held;
  }
  return held;
}

bool same_status(const ServiceStatus& a, const ServiceStatus& b) {
  return a.service_type == b.service_type && a.current_state == b.current_state &&
         a.controls_accepted == b.controls_accepted && a.win32_exit_code == b.win32_exit_code &&
         a.service_specific_exit_code == b.service_specific_exit_code && a.check_point == b.check_point &&
         a.wait_hint_ms == b.wait_hint_ms;
}

TEST(ServiceControlHandler, AnswersByControlCode) {
  StopChannel channel;
  EXPECT_EQ(service_control_handler(4, channel), 0u);    // interrogate
  EXPECT_EQ(service_control_handler(2, channel), 120u);  // pause
  EXPECT_EQ(service_control_handler(6, channel), 120u);
  EXPECT_EQ(service_control_handler(1, channel), 0u);    // stop
  channel.wait();                                        // the message is there
  EXPECT_EQ(service_control_handler(1, channel), 0u);    // a second stop changes nothing
  EXPECT_EQ(service_control_handler(15, channel), 0u);
}

TEST(ServiceStatusReports, TheThreeReports) {
  const ServiceStatus running = running_status();
  EXPECT_EQ(running.service_type, 0x10u);
  EXPECT_EQ(running.current_state, ServiceState::running);
  EXPECT_EQ(running.controls_accepted, 0x101u);
  EXPECT_EQ(running.check_point, 0u);
  const ServiceStatus pending = stop_pending_status();
  EXPECT_EQ(pending.current_state, ServiceState::stop_pending);
  EXPECT_EQ(pending.controls_accepted, 0u);
  EXPECT_EQ(pending.check_point, 1u);
  EXPECT_EQ(pending.wait_hint_ms, 10'000u);
  EXPECT_EQ(stopped_status().current_state, ServiceState::stopped);
  EXPECT_EQ(stopped_status().wait_hint_ms, 0u);
}

class ServiceLifecycle : public ::testing::TestWithParam<uint32_t> {
 protected:
  BlockerEnvironment env_;
  FakeServiceControl control_;
};

TEST_P(ServiceLifecycle, ServesUntilStoppedAndReportsEachState) {
  std::jthread dispatcher([&] {
    const ServeOptions options = options_for(env_, true);
    ASSERT_TRUE(control_.run_dispatcher(kServiceName, [&] { service_main(control_, options); }).has_value());
  });
  ASSERT_TRUE(eventually([&] { return logged(env_, "blocker pipe listening"); }));
  EXPECT_EQ(ping(env_), "\"Ok\"");
  EXPECT_EQ(control_.registered_name(), "TallowenBlocker");

  const uint32_t control = GetParam();
  EXPECT_EQ(control_.deliver(control), control == tallowen::platform::kControlShutdown ? 120u : 0u);
  dispatcher.join();
  EXPECT_EQ(control_.deliver(tallowen::platform::kControlStop), 0u);  // after the first, nothing more is sent

  const std::vector<ServiceStatus> statuses = control_.statuses();
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_TRUE(same_status(statuses[0], running_status()));
  EXPECT_TRUE(same_status(statuses[1], stop_pending_status()));
  EXPECT_TRUE(same_status(statuses[2], stopped_status()));
  const auto messages = env_.log_messages();
  const auto listening = std::find(messages.begin(), messages.end(), "blocker pipe listening");
  EXPECT_NE(std::find(listening, messages.end(), "shutdown requested"), messages.end());
  EXPECT_FALSE(std::filesystem::exists(env_.socket_path()));
}

// Stop and preshutdown send the stop message; shutdown is not implemented but gives up the sender, which
// ends the wait as well.
INSTANTIATE_TEST_SUITE_P(Controls, ServiceLifecycle,
                         ::testing::Values(tallowen::platform::kControlStop, tallowen::platform::kControlPreshutdown,
                                           tallowen::platform::kControlShutdown));

TEST(ServiceMain, RegistrationFailureEndsWithoutAnyReport) {
  BlockerEnvironment env;
  FakeServiceControl control;
  control.register_error = "the service control dispatcher is not running";
  ASSERT_TRUE(control.run_dispatcher(kServiceName, [&] { service_main(control, options_for(env, true)); }));
  EXPECT_TRUE(control.statuses().empty());
  EXPECT_THAT(env.log_messages(), ElementsAre("register failed: the service control dispatcher is not running"));
}

TEST(Serve, ForegroundRefusesBesideAnotherHolderOfTheName) {
  BlockerEnvironment env;
  auto holder = tallowen::platform::listen_pipe(env.socket_path());
  ASSERT_TRUE(holder.has_value()) << holder.error();
  const tallowen::platform::Event never;
  const auto served = serve(never, options_for(env, false));
  ASSERT_FALSE(served.has_value());
  EXPECT_THAT(served.error(), ::testing::HasSubstr("(os error 11)"));
  EXPECT_THAT(env.log_messages(),
              ElementsAre(fmt::format("blocker pipe unavailable ({}): is tallowen-blocker-service already "
                                      "running? Not enforcing from a second copy.",
                                      served.error())));
}

TEST(Serve, ServiceRetriesTheNameUntilItIsFree) {
  BlockerEnvironment env;
  auto holder = tallowen::platform::listen_pipe(env.socket_path());
  ASSERT_TRUE(holder.has_value()) << holder.error();
  tallowen::platform::Event stop;
  ServeOptions options = options_for(env, true);
  options.pipe_retry_pause = std::chrono::milliseconds(20);
  tallowen::Status served;
  std::jthread serving([&] { served = serve(stop, options); });

  ASSERT_TRUE(eventually([&] { return !env.log_messages().empty(); }));
  EXPECT_THAT(env.log_messages().front(),
              ::testing::MatchesRegex("blocker pipe unavailable \\(.*\\); enforcing anyway and retrying every 5 s "
                                      "\\(another process may hold the pipe name\\)"));
  holder->reset();
  ASSERT_TRUE(eventually([&] { return logged(env, "blocker pipe listening"); }));
  EXPECT_EQ(ping(env), "\"Ok\"");
  stop.set();
  serving.join();
  EXPECT_TRUE(served.has_value());
  EXPECT_THAT(serve_lines(env), ElementsAre(::testing::StartsWith("blocker pipe unavailable ("),
                                            "loaded 0 app-enforcement entr(ies) from disk",
                                            "blocker pipe acquired after retry", "blocker pipe listening",
                                            "shutdown requested"));
}

TEST(Serve, StopDuringTheRetryWaitStopsTheSameWay) {
  BlockerEnvironment env;
  auto holder = tallowen::platform::listen_pipe(env.socket_path());
  ASSERT_TRUE(holder.has_value()) << holder.error();
  tallowen::platform::Event stop;
  stop.set();
  EXPECT_TRUE(serve(stop, options_for(env, true)).has_value());
  EXPECT_THAT(serve_lines(env), ElementsAre(::testing::StartsWith("blocker pipe unavailable ("),
                                            "loaded 0 app-enforcement entr(ies) from disk", "shutdown requested"));
}

TEST(Serve, LoadsTheStateFileAndEnforcesItFromTheFirstPass) {
  BlockerEnvironment env;
  const std::string state = R"({"version":2,"entries":[{"executables":[],"sites":["news.com"],"from_ms":0,)"
                            R"("until_ms":18446744073709551615,"id":0,"hard":false}]})";
  tallowen::test::write_file(env.program_data() / "tallowen-enforce.json", state);
  tallowen::platform::Event stop;
  tallowen::Status served;
  std::jthread serving([&] { served = serve(stop, options_for(env, false)); });
  ASSERT_TRUE(eventually([&] { return logged(env, "blocker pipe listening"); }));
  ASSERT_TRUE(eventually([&] {
    return tallowen::test::read_file(env.root() / "etc" / "hosts").find("0.0.0.0 news.com\n") != std::string::npos;
  }));
  stop.set();
  serving.join();
  EXPECT_TRUE(served.has_value());
  EXPECT_THAT(serve_lines(env), ElementsAre("loaded 1 app-enforcement entr(ies) from disk", "blocker pipe listening",
                                            "shutdown requested"));
  // The hosts block and the order stay for the next start: the single file of older versions moved into root's
  // own file (its orders had no sender).
  EXPECT_FALSE(std::filesystem::exists(env.program_data() / "tallowen-enforce.json"));
  EXPECT_EQ(tallowen::test::read_file(env.program_data() / "tallowen-enforce.d" / "0.json"),
            R"({"version":2,"entries":[{"executables":[],"sites":["news.com"],"from_ms":0,)"
            R"("until_ms":18446744073709551615,"id":0,"hard":false,"uid":0}]})");
  EXPECT_NE(tallowen::test::read_file(env.root() / "etc" / "hosts").find("0.0.0.0 news.com\n"), std::string::npos);
}

// With nothing ordered no start on the machine reaches the service: it subscribes to the kernel's process notices
// only while a started order names a program, and ends the subscription once none does (and at a stop).
TEST(Serve, SubscribesToProgramStartsOnlyWhileAnOrderNamesAProgram) {
  if (::geteuid() != 0) GTEST_SKIP() << "program-start notices need root";
  BlockerEnvironment env;
  tallowen::platform::Event stop;
  tallowen::Status served;
  std::jthread serving([&] { served = serve(stop, options_for(env, false)); });
  ASSERT_TRUE(eventually([&] { return logged(env, "blocker pipe listening"); }));
  using tallowen::records::AppEnforceEntry;
  using tallowen::records::kNoEndMs;
  using tallowen::records::request::SetApps;
  const auto held_becomes = [](std::size_t count) { return eventually([&] { return process_notice_subscriptions() == count; }); };
  EXPECT_EQ(process_notice_subscriptions(), 0u);
  constexpr std::size_t kSubscribed = 2;  // one for the starts, one for the ends

  ASSERT_EQ(exchange(env, SetApps{{AppEnforceEntry{{"game"}, {}, 0, kNoEndMs, 1, false}}}), "\"Ok\"");
  EXPECT_TRUE(held_becomes(kSubscribed));
  // Sites only: nothing to end at a start.
  ASSERT_EQ(exchange(env, SetApps{{AppEnforceEntry{{}, {"news.com"}, 0, kNoEndMs, 1, false}}}), "\"Ok\"");
  EXPECT_TRUE(held_becomes(0));
  ASSERT_EQ(exchange(env, SetApps{{AppEnforceEntry{{"game"}, {}, 0, kNoEndMs, 1, false}}}), "\"Ok\"");
  EXPECT_TRUE(held_becomes(kSubscribed));
  stop.set();
  serving.join();
  EXPECT_TRUE(served.has_value());
  EXPECT_EQ(process_notice_subscriptions(), 0u);
}

}  // namespace
}  // namespace tallowen::blocker
