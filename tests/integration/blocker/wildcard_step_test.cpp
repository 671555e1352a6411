// The wildcard layer's step of the enforcement tick in a temporary system root: the gate (switch, Group Policy,
// sink demand), the rules written once the sink is live, the self-check started after each change, trust and the
// roots the hosts block leaves to the layer, removal, and repair after an outside deletion.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bin/tallowen-blocker/service_shared.hpp"
#include "bin/tallowen-blocker/tick.hpp"
#include "blocker_env.hpp"
#include "blocking/hosts.hpp"
#include "dns/machine_switch.hpp"
#include "dns/policy_table.hpp"
#include "platform/clock.hpp"
#include "platform/fake_process_table.hpp"
#include "platform/registry.hpp"
#include "platform/registry_values.hpp"

namespace tallowen::blocker {
namespace {

namespace dns = tallowen::dns;
using tallowen::records::kNoEndMs;
using tallowen::test::read_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr uint64_t kStart = 1'800'000'000'000;
constexpr const char* kRoot = "example-blocked.com";
const std::vector<std::string> kRules = {".example-blocked.com|sink"};

class WildcardStep : public ::testing::Test {
 protected:
  void SetUp() override {
    tallowen::platform::set_clock(clock_);
    state_.wildcard.start_self_check = [this](dns::SelfCheckRequest request) { checks_.push_back(request); };
    state_.wildcard.dns_servers = [] { return std::vector<std::string>{"127.0.0.2"}; };
  }
  void TearDown() override { tallowen::platform::set_clock(nullptr); }

  void block(std::vector<std::string> sites) {
    std::lock_guard lock(shared_.store->mutex);
    shared_.store->store.reset({{{}, std::move(sites), 0, kNoEndMs, 1, false}});
  }
  void unblock() {
    std::lock_guard lock(shared_.store->mutex);
    shared_.store->store.reset({});
  }

  void run_until(uint64_t last) {
    while (state_.pass < last) {
      const uint64_t now = kStart + state_.pass * 1'000;
      clock_->set_wall_ms(static_cast<int64_t>(now));
      run_pass(state_, shared_, now, processes_);
    }
  }

  // The DNS layer's log lines since the last call.
  std::vector<std::string> new_lines() {
    const std::vector<std::string> all = env_.log_messages();
    std::vector<std::string> fresh;
    for (auto line = all.begin() + static_cast<std::ptrdiff_t>(seen_); line != all.end(); ++line) {
      if (line->starts_with("nrpt") || line->starts_with("hosts: the wildcard")) fresh.push_back(*line);
    }
    seen_ = all.size();
    return fresh;
  }

  std::vector<std::string> rules_in_registry() {
    auto found = dns::nrpt_rules_intact(registry_);
    EXPECT_TRUE(found) << found.error();
    return found ? *found : std::vector<std::string>{};
  }

  // Whether the hosts file holds the block with the root's front doors (else: the block the layer carries).
  bool front_door_in_hosts() {
    const std::vector<std::string> sites = {kRoot};
    const std::string file = read_file(env_.root() / "etc" / "hosts");
    const bool full = file.find(tallowen::blocking::hosts_block_lines(sites, {}).text) != std::string::npos;
    const bool carried = file.find(tallowen::blocking::hosts_block_lines(sites, sites).text) != std::string::npos;
    EXPECT_NE(full, carried);
    return full;
  }

  tallowen::test::BlockerEnvironment env_;
  std::shared_ptr<tallowen::platform::TestClock> clock_ =
      std::make_shared<tallowen::platform::TestClock>(static_cast<int64_t>(kStart));
  tallowen::platform::FileRegistry registry_ = tallowen::platform::system_registry();
  ServiceShared shared_;
  TickState state_;
  tallowen::platform::FakeProcessTable processes_;
  std::vector<dns::SelfCheckRequest> checks_;
  std::size_t seen_ = 0;
};

TEST_F(WildcardStep, RulesFollowTheSinkAndASelfCheckFollowsEachChange) {
  run_until(1);
  EXPECT_THAT(new_lines(), ElementsAre("nrpt: wildcard layer on"));
  EXPECT_FALSE(shared_.sink_wanted->load());

  block({kRoot});
  run_until(2);
  EXPECT_TRUE(shared_.sink_wanted->load());  // the supervisor binds; until then nothing is planned
  EXPECT_THAT(rules_in_registry(), IsEmpty());
  EXPECT_THAT(new_lines(), IsEmpty());

  shared_.sink_live->store(true);
  run_until(3);
  EXPECT_EQ(rules_in_registry(), kRules);
  EXPECT_THAT(new_lines(), ElementsAre("nrpt: sink resolver live, wildcard layer on",
                                       "nrpt: 1 wildcard rule(s) and 0 exemption(s) in effect (+1 -0)"));
  ASSERT_EQ(checks_.size(), 1u);
  EXPECT_EQ(checks_[0].root, kRoot);
  EXPECT_TRUE(checks_[0].written);
  EXPECT_EQ(checks_[0].generation, 2u);
  EXPECT_EQ(shared_.rules_generation->load(), 2u);

  run_until(60);  // steady: nothing written, read back without change
  EXPECT_EQ(checks_.size(), 1u);

  unblock();
  run_until(61);
  EXPECT_THAT(rules_in_registry(), IsEmpty());
  ASSERT_EQ(checks_.size(), 2u);
  EXPECT_EQ(checks_[1].root, kRoot);
  EXPECT_FALSE(checks_[1].written);
  EXPECT_EQ(checks_[1].generation, 3u);
  // The sink stays wanted for 30 passes after the last root went, then is released.
  EXPECT_TRUE(shared_.sink_wanted->load());
  run_until(90);
  EXPECT_TRUE(shared_.sink_wanted->load());
  run_until(91);
  EXPECT_FALSE(shared_.sink_wanted->load());
}

TEST_F(WildcardStep, TheHostsBlockDropsFrontDoorsOnTheThirtiethSettledPassAndRestoresThemWhenTheRulesGo) {
  shared_.sink_live->store(true);
  block({kRoot});
  run_until(1);  // rules written on the first pass
  EXPECT_EQ(rules_in_registry(), kRules);
  new_lines();
  // The pass after the write is the first that sees it settled; the 30th in a row trusts the layer.
  run_until(30);
  EXPECT_TRUE(front_door_in_hosts());
  EXPECT_THAT(new_lines(), IsEmpty());
  run_until(31);
  EXPECT_FALSE(front_door_in_hosts());
  EXPECT_THAT(new_lines(),
              ElementsAre("hosts: the wildcard layer carries 1 root(s); every other name gets the front doors too"));

  // Switched off by a self-check: the rules go on that pass, and the hosts block, which carries only roots
  // whose rules are written, gets the front doors back on the next.
  ASSERT_TRUE(dns::set_wildcard_switch_off(registry_, "proven fail-open [0.3.53]"));
  run_until(32);
  EXPECT_THAT(rules_in_registry(), IsEmpty());
  EXPECT_THAT(new_lines(), ElementsAre("nrpt: wildcard layer off (proven fail-open [0.3.53]); hosts block only",
                                       "nrpt: 0 wildcard rule(s) and 0 exemption(s) in effect (+0 -1)"));
  EXPECT_FALSE(shared_.sink_wanted->load());
  EXPECT_FALSE(front_door_in_hosts());
  run_until(33);
  EXPECT_TRUE(front_door_in_hosts());
  EXPECT_THAT(new_lines(),
              ElementsAre("hosts: the wildcard layer carries 0 root(s); every other name gets the front doors too"));
  EXPECT_TRUE(state_.wildcard.trusted);  // trust itself falls on the 5th unsettled pass
  run_until(36);
  EXPECT_TRUE(state_.wildcard.trusted);
  run_until(37);
  EXPECT_FALSE(state_.wildcard.trusted);
}

TEST_F(WildcardStep, GroupPolicyRulesKeepTheLayerOffUntilTheyGo) {
  ASSERT_TRUE(registry_.create_key(dns::GROUP_POLICY_KEY));
  shared_.sink_live->store(true);
  block({kRoot});
  run_until(3);
  EXPECT_THAT(new_lines(), ElementsAre("nrpt: wildcard layer on",
                                       "nrpt managed by Group Policy: wildcard layer off, hosts block only"));
  EXPECT_THAT(rules_in_registry(), IsEmpty());
  EXPECT_FALSE(shared_.sink_wanted->load());

  ASSERT_TRUE(registry_.delete_tree(dns::GROUP_POLICY_KEY));
  run_until(4);
  EXPECT_THAT(new_lines(), ElementsAre("nrpt: Group Policy NRPT gone, wildcard layer back on",
                                       "nrpt: 1 wildcard rule(s) and 0 exemption(s) in effect (+1 -0)"));
  EXPECT_EQ(rules_in_registry(), kRules);
}

TEST_F(WildcardStep, ADeletedRuleIsFoundOnTheTwentiethPassAndRewrittenOnTheNext) {
  shared_.sink_live->store(true);
  block({kRoot});
  run_until(1);
  new_lines();
  ASSERT_EQ(dns::remove_own_nrpt_rules(registry_).value_or(0), 1u);
  run_until(19);
  EXPECT_THAT(new_lines(), IsEmpty());
  run_until(20);
  EXPECT_THAT(new_lines(), ElementsAre("nrpt rules missing or altered in the registry; repairing (external change)"));
  run_until(21);
  EXPECT_EQ(rules_in_registry(), kRules);
  EXPECT_THAT(new_lines(), ElementsAre("nrpt: 1 wildcard rule(s) and 0 exemption(s) in effect (+1 -0)"));
  EXPECT_EQ(checks_.size(), 2u);
}

TEST_F(WildcardStep, TheSinkGoingDownRemovesTheRules) {
  shared_.sink_live->store(true);
  block({kRoot});
  run_until(1);
  new_lines();
  shared_.sink_live->store(false);
  run_until(2);
  EXPECT_THAT(rules_in_registry(), IsEmpty());
  EXPECT_THAT(new_lines(), ElementsAre("nrpt: sink resolver down, removing wildcard rules",
                                       "nrpt: 0 wildcard rule(s) and 0 exemption(s) in effect (+0 -1)"));
}

TEST(FirstWildcardRoot, TheFirstSinkRuleWithoutItsDots) {
  EXPECT_EQ(blocker::first_wildcard_root({"login.a.com|via:127.0.0.2", ".a.com|sink", ".b.com|sink"}), "a.com");
  EXPECT_EQ(blocker::first_wildcard_root({"login.a.com|via:127.0.0.2", "junk"}), std::nullopt);
  EXPECT_EQ(blocker::first_wildcard_root({}), std::nullopt);
}

}  // namespace
}  // namespace tallowen::blocker
