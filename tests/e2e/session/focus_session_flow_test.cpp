// A focus session as the window starts and stops it: the commands go through the application's router, the
// real blocker service (in the foreground, in a temporary system root) writes the hosts block and ends the
// blocked program, which the evidence pass counts as the session's kill, and stopping the session lifts the block.
#include <gtest/gtest.h>

#include <string>

#include "cloud/request.hpp"
#include "e2e/blocker/blocker_harness.hpp"
#include "blocking/hosts.hpp"
#include "integration/session/session_env.hpp"
#include "session/commands.hpp"
#include "session/ipc.hpp"
#include "session/loops.hpp"
#include "session/session.hpp"
#include "signed_in_app.hpp"
#include "support/dummy_process.hpp"

namespace {

using tallowen::runtime::CommandReply;

TEST(FocusSessionFlow, AStartedSessionBlocksThroughTheServiceAndStoppingLiftsTheBlock) {
  tallowen::test::BlockerSysroot sysroot;
  tallowen::test::ScopedEnvironment environment;
  environment.set("TALLOWEN_SYSROOT", sysroot.root().string());
  environment.set("XDG_DATA_HOME", (sysroot.root() / "data").string());
  tallowen::test::ForegroundBlocker service(sysroot);

  tallowen::test::SignedInApp signed_in(sysroot.root() / "store");
  tallowen::runtime::App& app = signed_in.app();

  const std::string name = tallowen::test::DummyProcess::unique_name();
  tallowen::test::TempDir programs;
  tallowen::test::DummyProcess blocked(programs.path(), name);

  const CommandReply started = signed_in.call(
      "start_session",
      {{"input", {{"name", "Deep work"}, {"total_seconds", 1800}, {"executables", {name}}, {"sites", {"youtube.com"}},
                  {"hard_lock", false}}},
       {"expected", {{"userId", "user-1"}, {"generation", tallowen::cloud::AUTH_GENERATION.load()}}}});
  ASSERT_TRUE(started) << started.error();
  const nlohmann::json view = nlohmann::json::parse(*started);
  EXPECT_EQ(view.at("name"), "Deep work");

  const auto blocks = [&] {
    const std::string text = tallowen::test::read_file(sysroot.hosts_path());
    return text.find(tallowen::blocking::BEGIN_MARKER) != std::string::npos &&
           text.find("0.0.0.0 youtube.com") != std::string::npos;
  };
  EXPECT_TRUE(tallowen::test::eventually(blocks)) << tallowen::test::read_file(sysroot.hosts_path());
  EXPECT_TRUE(tallowen::test::eventually([&] { return blocked.ended(); })) << "the blocked program still runs";

  tallowen::session::SessionState& sessions = *app.state<tallowen::session::SessionState>();
  tallowen::session::EvidenceCollector evidence(app, sessions, [](std::span<const uint64_t> ids) {
    return tallowen::session::take_enforcement_hits(ids);
  });
  EXPECT_TRUE(tallowen::test::eventually([&] {
    evidence.run_pass();
    const auto views = tallowen::session::list_sessions(app, sessions);
    return views.size() == 1 && views.front().killed_total == 1;
  })) << "the service's kill was not counted for the session";

  const CommandReply stopped = signed_in.call("stop_session", {{"id", view.at("id")}});
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_TRUE(tallowen::test::eventually([&] { return !blocks(); })) << tallowen::test::read_file(sysroot.hosts_path());
  EXPECT_TRUE(tallowen::test::read_file(sysroot.hosts_path()).starts_with("127.0.0.1 localhost\n"));
}

}  // namespace
