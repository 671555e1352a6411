// Application ids synced from Windows devices ("name.exe") and program names longer than the kernel's 15-byte
// command name: both kill passes (the blocker service's and the application's own) end such programs.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "e2e/blocker/blocker_harness.hpp"
#include "integration/session/engine_env.hpp"
#include "platform/clock.hpp"
#include "session/tick.hpp"
#include "support/dummy_process.hpp"

namespace tallowen::test {
namespace {

namespace records = tallowen::records;

constexpr std::chrono::seconds kEnforcementMargin{10};

// Two dummies with names of more than 15 bytes: one blocked by its plain name, one by its name with ".exe".
struct BlockedPair {
  TempDir folder;
  std::string long_name = DummyProcess::unique_name() + "-with-a-long-program-name";
  std::string exe_name = DummyProcess::unique_name() + "-synced";
  DummyProcess long_one{folder.path(), long_name};
  DummyProcess exe_one{folder.path(), exe_name};
  std::vector<std::string> block_list() const { return {long_name, exe_name + ".exe"}; }
};

TEST(ExeIds, TheBlockerServiceKillsLongNamesAndExeIds) {
  BlockerSysroot sysroot;
  ForegroundBlocker service(sysroot);
  BlockedPair blocked;
  ASSERT_GT(blocked.long_name.size(), 15u);
  const uint64_t until_ms = platform::SystemClock().now_ms() + 600'000;
  const records::AppEnforceEntry order{blocked.block_list(), {}, 0, until_ms, 77, false};
  const auto reply = send_request(sysroot, records::request::SetApps{{order}});
  ASSERT_TRUE(reply.has_value()) << reply.error();

  const auto deadline = std::chrono::steady_clock::now() + kEnforcementMargin;
  EXPECT_TRUE(before(deadline, [&] { return blocked.long_one.ended(); }));
  EXPECT_TRUE(before(deadline, [&] { return blocked.exe_one.ended(); }));
  // Each kill is logged under the block-list name it matched.
  EXPECT_TRUE(eventually([&] {
    for (const std::string& message : sysroot.messages_of(service.process().pid())) {
      if (message.starts_with("killed") && message.find("\"" + blocked.exe_name + ".exe\"") != std::string::npos)
        return true;
    }
    return false;
  }));
}

class ExeIdsInTheApplication : public EngineTest {};

TEST_F(ExeIdsInTheApplication, TheApplicationsOwnPassKillsLongNamesAndExeIds) {
  BlockedPair blocked;
  seed({make_session("Focus", 3600, blocked.block_list(), {})});
  clock_->advance_ms(5'000);

  tallowen::session::SessionTicker ticker(app_, state_);
  ticker.run_pass();
  EXPECT_EQ(blocked.long_one.wait(), SIGKILL);
  EXPECT_EQ(blocked.exe_one.wait(), SIGKILL);
  // The blocked-start report names each program as the block list does.
  ASSERT_EQ(shell_.events().size(), 1u);
  const nlohmann::json killed = shell_.events()[0].payload.at("killed");
  ASSERT_EQ(killed.size(), 2u);
  std::vector<std::string> names;
  for (const nlohmann::json& entry : killed) names.push_back(entry.at(1).get<std::string>());
  std::ranges::sort(names);
  std::vector<std::string> expected = blocked.block_list();
  std::ranges::sort(expected);
  EXPECT_EQ(names, expected);
  EXPECT_EQ(sessions()[0].killed_total, 2u);
}

}  // namespace
}  // namespace tallowen::test
