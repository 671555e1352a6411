// The desktop application's restore against the real blocker service, both in one temporary system root: the
// restored session's order reaches the service, which writes the hosts block.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "runtime/app.hpp"
#include "runtime/recording_shell.hpp"
#include "e2e/blocker/blocker_harness.hpp"
#include "blocking/hosts.hpp"
#include "integration/session/session_env.hpp"
#include "platform/clock.hpp"
#include "session/session.hpp"
#include "session/session_file.hpp"
#include "session/restore.hpp"

namespace {

using namespace tallowen::session;

// Polls the hosts file until it holds the text or the deadline passes (the service's tick is an outside
// program; there is no clock of ours to move).
bool hosts_block_appears(const std::filesystem::path& hosts, const std::string& line,
                         std::chrono::steady_clock::time_point deadline) {
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = tallowen::test::read_file(hosts);
    if (text.find(tallowen::blocking::BEGIN_MARKER) != std::string::npos && text.find(line) != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(RestoreAgainstService, TheRestoredSessionsBlockAppearsWithinTwoSeconds) {
  tallowen::test::BlockerSysroot sysroot;
  tallowen::test::ScopedEnvironment environment;
  environment.set("TALLOWEN_SYSROOT", sysroot.root().string());
  environment.set("XDG_DATA_HOME", (sysroot.root() / "data").string());
  const std::filesystem::path hosts = sysroot.root() / "etc" / "hosts";
  tallowen::test::write_file(hosts, "127.0.0.1 localhost\n");
  tallowen::test::ForegroundBlocker service(sysroot);

  StartSessionInput input;
  input.name = "Evening";
  input.total_seconds = 1800;
  input.executables = {"tallowen-e2e-nothing-runs-under-this-name"};
  input.sites = {"youtube.com"};
  persist_sessions({new_active_session(input, tallowen::platform::clock().now_ms())});

  tallowen::runtime::RecordingShell shell;
  tallowen::runtime::App app(shell, {});
  const SessionState state = new_session_state();
  restore_sessions(app, state);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);

  {
    auto guard = state.lock();
    ASSERT_EQ(guard->sessions.size(), 1u);
    EXPECT_EQ(guard->applied_sites, std::vector<std::string>{"youtube.com"});  // the service took the sites
  }
  EXPECT_TRUE(hosts_block_appears(hosts, "0.0.0.0 youtube.com", deadline)) << tallowen::test::read_file(hosts);
  EXPECT_TRUE(tallowen::test::read_file(hosts).starts_with("127.0.0.1 localhost\n"));
}

}  // namespace
