// The wildcard layer's step of the enforcement tick in a temporary system root: the gate (switch, Group Policy,
// sink demand), the rules written once the sink is live, the self-check started after each change, trust and the
// roots the hosts block leaves to the layer, removal, and repair after an outside deletion. Where a test runs the
// self-checks, they run inside the pass against a scripted machine resolver (the tests' stand-in for glibc), and
// systemd-resolved is a scripted stand-in behind the command runner.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bin/tallowen-blocker/service_shared.hpp"
#include "bin/tallowen-blocker/tick.hpp"
#include "bin/tallowen-blocker/ticker.hpp"
#include "blocker_env.hpp"
#include "blocking/hosts.hpp"
#include "dns/machine_switch.hpp"
#include "dns/policy_table.hpp"
#include "blocking/expand.hpp"
#include "dns/sink_probe.hpp"
#include "platform/clock.hpp"
#include "platform/fake/host_resolver.hpp"
#include "platform/fake/process_table.hpp"
#include "platform/registry.hpp"
#include "platform/registry_values.hpp"
#include "bin/tallowen-blocker/service_log.hpp"
#include "support/fake_resolved.hpp"
#include "support/scoped_env.hpp"

namespace tallowen::blocker {
namespace {

namespace dns = tallowen::dns;
namespace platform = tallowen::platform;
using platform::HostLookup;
using platform::HostLookupStatus;
using tallowen::records::kNoEndMs;
using tallowen::test::read_file;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr uint64_t kStepStart = 1'800'000'000'000;
constexpr const char* kRoot = "example-blocked.com";
const std::vector<std::string> kRules = {".example-blocked.com|sink"};

HostLookup not_found() { return {HostLookupStatus::not_found, {}, {}}; }
HostLookup real_address() { return {HostLookupStatus::resolved, {"192.0.2.10"}, {}}; }

class WildcardStep : public ::testing::Test {
 protected:
  void SetUp() override {
    state_.wildcard.start_self_check = [this](dns::SelfCheckRequest request) {
      checks_.push_back(request);
      if (run_checks_) dns::nrpt_self_check(request, check_hooks());
    };
    state_.wildcard.dns_servers = [] { return std::vector<std::string>{"127.0.0.2"}; };
  }

  // The service's own self-check, resolving through the scripted machine, without its waits and notices.
  dns::SelfCheckHooks check_hooks() {
    dns::SelfCheckHooks hooks = dns::system_self_check_hooks([](std::string line) { write_log(line); }, machine_);
    hooks.wait = [](std::chrono::milliseconds) {};
    hooks.notify_dns_client = [] {};
    hooks.register_dns = [] {};
    return hooks;
  }

  // The sink's answer to a probe name: it notes the probe, as the sink resolver does, and answers 0.0.0.0 and ::.
  HostLookup answered_by_the_sink(std::string_view name) {
    if (const std::optional<uint64_t> nonce = dns::name_is_probe(name)) shared_.sink_stats->last_probe.store(*nonce);
    return {HostLookupStatus::resolved, {"0.0.0.0", "::"}, {}};
  }

  // A machine whose resolver follows the service's policy rules in the registry (the tests' way of pointing it at
  // the sink), with outside names resolving.
  HostLookup follows_the_rules(std::string_view name) {
    if (!dns::name_is_probe(name)) return real_address();
    const auto rules = dns::nrpt_rules_intact(registry_);
    const std::vector<std::string> roots = dns::applied_wildcard_roots(rules ? *rules : std::vector<std::string>{});
    return tallowen::blocking::under_any_root(name, roots) ? answered_by_the_sink(name) : not_found();
  }

  // A machine whose lookups go through the scripted systemd-resolved.
  void route_through_resolved() {
    state_.wildcard.resolved = {[] { return true; }, [] { return std::vector<std::string>{}; }, &resolved_.runner};
    machine_answer_ = [this](std::string_view name) {
      if (!dns::name_is_probe(name)) return real_address();
      return resolved_.routes_to_sink(name) ? answered_by_the_sink(name) : not_found();
    };
    run_checks_ = true;
  }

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
      const uint64_t now = kStepStart + state_.pass * 1'000;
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

  // Whether the hosts file holds the block with the roots' front doors (else: the block the layer carries).
  bool front_door_in_hosts(const std::vector<std::string>& sites = {kRoot}) {
    const std::string file = read_file(env_.root() / "etc" / "hosts");
    const bool full = file.find(tallowen::blocking::hosts_block_lines(sites, {}).text) != std::string::npos;
    const bool carried = file.find(tallowen::blocking::hosts_block_lines(sites, sites).text) != std::string::npos;
    EXPECT_NE(full, carried);
    return full;
  }

  tallowen::test::BlockerEnvironment env_;
  std::shared_ptr<tallowen::platform::TestClock> clock_ =
      std::make_shared<tallowen::platform::TestClock>(static_cast<int64_t>(kStepStart));
  tallowen::platform::FileRegistry registry_ = tallowen::platform::system_registry();
  ServiceShared shared_;
  TickState state_;
  tallowen::platform::FakeProcessTable processes_;
  std::vector<dns::SelfCheckRequest> checks_;
  std::size_t seen_ = 0;
  bool run_checks_ = false;
  std::function<HostLookup(std::string_view)> machine_answer_ = [](std::string_view) { return not_found(); };
  platform::FakeHostResolver machine_{[this](std::string_view name) { return machine_answer_(name); }};
  tallowen::test::FakeResolved resolved_;
  tallowen::test::ScopedClock clock_guard_{clock_};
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

// The machine's resolver reaches the sink (here: it follows the policy rules): the check proves the rules on the
// pass that writes them, and the hosts block trusts the layer 30 settled passes later.
TEST_F(WildcardStep, TheHostsBlockDropsFrontDoorsOnTheThirtiethSettledPassAndRestoresThemWhenTheRulesGo) {
  machine_answer_ = [this](std::string_view name) { return follows_the_rules(name); };
  run_checks_ = true;
  shared_.sink_live->store(true);
  block({kRoot});
  run_until(1);  // rules written on the first pass, and proven
  EXPECT_EQ(rules_in_registry(), kRules);
  EXPECT_THAT(new_lines(), Contains(std::string("nrpt effective (rules written): probe under ") + kRoot +
                                               " = Sunk, reached the sink: true, dns path: true"));
  EXPECT_EQ(shared_.proven_generation->load(), shared_.rules_generation->load());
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
                                       "nrpt: 0 wildcard rule(s) and 0 exemption(s) in effect (+0 -1)",
                                       std::string("nrpt effective (rules removed): probe under ") + kRoot +
                                           " = NotFound, reached the sink: false, dns path: true"));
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

// A stream of requests wakes a pass every 50 ms (time simulated): each runs the layer again within its second
// without counting in the trust, which still comes with the 30th settled second, not the 30th run.
TEST_F(WildcardStep, TrustCountsSettledSecondsNotTheRunsThatRequestsWake) {
  machine_answer_ = [this](std::string_view name) { return follows_the_rules(name); };
  run_checks_ = true;
  shared_.sink_live->store(true);
  block({kRoot});
  const auto began = PeriodCount::Clock::time_point{};
  PeriodCount count(began, kTickPeriod);
  std::optional<int64_t> trusted_at;
  for (int64_t ms = 0; ms < 40'000 && !trusted_at; ms += 50) {
    clock_->set_wall_ms(static_cast<int64_t>(kStepStart) + ms);
    run_pass(state_, shared_, kStepStart + static_cast<uint64_t>(ms), processes_,
             count.run_at(began + std::chrono::milliseconds(ms)));
    if (state_.wildcard.trusted) trusted_at = ms;
  }
  EXPECT_EQ(trusted_at, 30'000);  // the 31st pass, as without the requests
  EXPECT_EQ(state_.pass, 31u);
}

// A block, its end, an idle minute and a second block, with the sink bound and released as the supervisor
// does. Passes that want no wildcard rule build no trust: each block starts from nothing, and its front doors go
// only on its own 30th settled pass, after the machine's resolver was seen reaching the sink; where the probe is
// inconclusive they never go.
struct TwoBlocks {
  const char* name;
  bool resolver_reaches_the_sink;
};

void PrintTo(const TwoBlocks& machine, std::ostream* os) { *os << machine.name; }

class BlockEndIdleBlock : public WildcardStep, public ::testing::WithParamInterface<TwoBlocks> {
 protected:
  // Runs one pass and binds or releases the sink for the next, as the supervisor would within its period.
  void one_pass() {
    run_until(state_.pass + 1);
    shared_.sink_live->store(shared_.sink_wanted->load());
  }

  // Runs a block of `passes` passes; the pass (counted from the block's first) on which the hosts file first
  // lacked the front doors, if any.
  std::optional<uint64_t> hold_block(uint64_t passes) {
    block({kRoot});
    std::optional<uint64_t> dropped;
    for (uint64_t pass = 1; pass <= passes; ++pass) {
      one_pass();
      if (!dropped && !front_door_in_hosts()) dropped = pass;
    }
    unblock();
    return dropped;
  }
};

TEST_P(BlockEndIdleBlock, EachBlockKeepsItsSubdomainLinesFromItsFirstWriteUntilItsOwnRulesAreProven) {
  if (GetParam().resolver_reaches_the_sink) {
    machine_answer_ = [this](std::string_view name) { return follows_the_rules(name); };
  } else {
    machine_answer_ = [](std::string_view) { return HostLookup{HostLookupStatus::try_again, {}, {}}; };
  }
  run_checks_ = true;
  const std::optional<uint64_t> expected =
      GetParam().resolver_reaches_the_sink ? std::optional<uint64_t>(32) : std::nullopt;

  // The first pass binds the sink, the second writes the rules, the 30th settled pass after it trusts them.
  EXPECT_EQ(hold_block(40), expected);
  for (int idle = 0; idle < 90; ++idle) one_pass();
  EXPECT_FALSE(shared_.sink_wanted->load());
  EXPECT_FALSE(state_.wildcard.trusted);
  EXPECT_EQ(hold_block(40), expected);

  const std::vector<std::string> lines = env_.log_messages();
  EXPECT_EQ(std::ranges::count(lines, "nrpt: 1 wildcard rule(s) and 0 exemption(s) in effect (+1 -0)"), 2);
  if (!GetParam().resolver_reaches_the_sink) {
    EXPECT_THAT(lines, Not(Contains(StartsWith("hosts: the wildcard layer carries"))));
    EXPECT_EQ(shared_.proven_generation->load(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Machines, BlockEndIdleBlock,
                         ::testing::Values(TwoBlocks{"probe_inconclusive", false}, TwoBlocks{"resolver_reaches_the_sink", true}),
                         [](const ::testing::TestParamInfo<TwoBlocks>& machine) { return std::string(machine.param.name); });

// A trusted layer whose rules change: the new set is covered by the hosts block from the pass after it is written
// until its own self-check proves it; then the roots are left to the layer again.
TEST_F(WildcardStep, ANewSetOfRulesIsCoveredByTheHostsBlockUntilItsSelfCheckProvesIt) {
  machine_answer_ = [this](std::string_view name) { return follows_the_rules(name); };
  run_checks_ = true;
  shared_.sink_live->store(true);
  block({kRoot});
  run_until(31);
  ASSERT_FALSE(front_door_in_hosts());

  const std::vector<std::string> both = {kRoot, "other-blocked.com"};
  run_checks_ = false;  // the check of the new set concludes later
  block(both);
  run_until(32);
  EXPECT_EQ(rules_in_registry(), (std::vector<std::string>{".example-blocked.com|sink", ".other-blocked.com|sink"}));
  for (uint64_t pass = 33; pass <= 35; ++pass) {
    run_until(pass);
    ASSERT_TRUE(front_door_in_hosts(both)) << "pass " << pass;
  }

  ASSERT_EQ(checks_.size(), 2u);
  dns::nrpt_self_check(checks_.back(), check_hooks());
  EXPECT_EQ(shared_.proven_generation->load(), shared_.rules_generation->load());
  run_until(36);
  EXPECT_TRUE(state_.wildcard.trusted);
  EXPECT_FALSE(front_door_in_hosts(both));
}

// A clear after a block of 2,048 sites (the most one user can block): the pass that sees it clears the hosts file
// first and only then removes the rules, so the sites are unblocked in the hosts file whatever the number of rules.
TEST_F(WildcardStep, AClearAfterALargeBlockReachesTheHostsFileBeforeTheRules) {
  std::vector<std::string> sites;
  for (int i = 0; i < 2048; ++i) sites.push_back("site" + std::to_string(i) + ".example.org");
  shared_.sink_live->store(true);
  block(sites);
  run_until(1);
  ASSERT_EQ(rules_in_registry().size(), 2048u);
  const std::size_t written = env_.log_messages().size();

  unblock();
  run_until(2);
  const std::vector<std::string> lines = env_.log_messages();
  const auto cleared = std::find(lines.begin() + static_cast<std::ptrdiff_t>(written), lines.end(),
                                 "hosts block cleared (no live site)");
  const auto removed = std::find(lines.begin() + static_cast<std::ptrdiff_t>(written), lines.end(),
                                 "nrpt: 0 wildcard rule(s) and 0 exemption(s) in effect (+0 -2048)");
  ASSERT_NE(cleared, lines.end());
  ASSERT_NE(removed, lines.end());
  EXPECT_LT(cleared, removed);
  EXPECT_EQ(read_file(env_.root() / "etc" / "hosts").find("site0.example.org"), std::string::npos);
  EXPECT_THAT(rules_in_registry(), IsEmpty());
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

// A Debian machine without systemd-resolved: glibc reads /etc/hosts and then resolv.conf's servers, so the probe
// never reaches the sink. Online, the probe's name is not found while outside names resolve (a proven fail-open,
// which switches the layer off); offline, nothing answers (inconclusive, the rules stay untrusted). Either way
// the order holds its sixty seconds with every front door in the hosts block, and one line says why.
struct MachineWithoutResolved {
  const char* name;
  HostLookup (*answer)(std::string_view);
  std::string why;
};

void PrintTo(const MachineWithoutResolved& machine, std::ostream* os) { *os << machine.name; }

class WithoutResolved : public WildcardStep, public ::testing::WithParamInterface<MachineWithoutResolved> {};

TEST_P(WithoutResolved, AnOrderHeldSixtySecondsKeepsItsFrontDoorsAndTheLogSaysWhyOnce) {
  machine_answer_ = GetParam().answer;
  run_checks_ = true;
  shared_.sink_live->store(true);
  block({kRoot});
  for (uint64_t pass = 1; pass <= 60; ++pass) {
    run_until(pass);
    ASSERT_TRUE(front_door_in_hosts()) << "pass " << pass;
    ASSERT_FALSE(state_.wildcard.trusted) << "pass " << pass;
  }
  const std::vector<std::string> lines = env_.log_messages();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), GetParam().why), 1);
  EXPECT_THAT(lines, Not(Contains(StartsWith("nrpt effective (rules written)"))));
  EXPECT_THAT(lines, Not(Contains(StartsWith("hosts: the wildcard layer carries"))));
  EXPECT_EQ(shared_.proven_generation->load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Machines, WithoutResolved,
    ::testing::Values(
        MachineWithoutResolved{
            "online",
            [](std::string_view name) { return dns::name_is_probe(name) ? not_found() : real_address(); },
            std::string("nrpt ineffective: proven fail-open after rules written: a name covered by a rule resolved "
                        "anyway under ") +
                kRoot + " (NotFound, reached the sink: false, dns path: true); disabling the wildcard layer on this "
                        "machine"},
        MachineWithoutResolved{
            "offline", [](std::string_view) { return HostLookup{HostLookupStatus::try_again, {}, {}}; },
            std::string("nrpt self-check inconclusive (rules written) under ") + kRoot +
                ": no answer (Timeout, reached the sink: false, dns path: false); the layer stays untrusted: the "
                "hosts block keeps the front doors"}),
    [](const ::testing::TestParamInfo<MachineWithoutResolved>& machine) { return std::string(machine.param.name); });

// With systemd-resolved (scripted behind the command runner): a routing command that fails leaves the layer
// unwritten, so untrusted, with one line, until a retry routes it and the self-check proves it.
TEST_F(WildcardStep, AFailedRoutingCommandIsNotEffectiveUntilARetryRoutes) {
  route_through_resolved();
  resolved_.failing = "resolvectl domain";
  shared_.sink_live->store(true);
  block({kRoot});
  run_until(10);
  EXPECT_EQ(rules_in_registry(), kRules);  // the registry alone took the rules
  EXPECT_THAT(checks_, IsEmpty());
  EXPECT_THAT(new_lines(),
              ElementsAre("nrpt: wildcard layer on",
                          "nrpt: systemd-resolved routing failed (resolvectl domain tallowen0 ~example-blocked.com: "
                          "Failed to set DNS configuration: Unit dbus-org.freedesktop.resolve1.service not found.); "
                          "the layer is not trusted (retrying with a growing pause)"));
  EXPECT_TRUE(front_door_in_hosts());

  // Retries come after 1, 2, 4 and 8 passes; the one at pass 16 finds resolved working again.
  resolved_.failing.reset();
  run_until(15);
  EXPECT_THAT(new_lines(), IsEmpty());
  run_until(16);
  EXPECT_THAT(new_lines(), ElementsAre("nrpt write recovered",
                                       "nrpt: 1 wildcard rule(s) and 0 exemption(s) in effect (+0 -0)",
                                       std::string("nrpt effective (rules written): probe under ") + kRoot +
                                           " = Sunk, reached the sink: true, dns path: true"));
  EXPECT_TRUE(resolved_.routes_to_sink(std::string("video.") + kRoot));
  run_until(45);
  EXPECT_TRUE(front_door_in_hosts());
  run_until(46);  // the 30th settled pass since the routing was proven
  EXPECT_FALSE(front_door_in_hosts());
}

// resolved losing the routing after the layer was trusted: the next read-back (a pass that is a multiple of 20)
// finds it and the next pass routes again. The hosts block carries no root while the rules are being rewritten;
// the repair is proven at once, so the trust holds and the roots are carried again on the pass after.
struct RoutingLoss {
  const char* name;
  void (*cause)(tallowen::test::FakeResolved&);
  std::string difference;
};

void PrintTo(const RoutingLoss& loss, std::ostream* os) { *os << loss.name; }

class ResolvedLosesTheRouting : public WildcardStep, public ::testing::WithParamInterface<RoutingLoss> {};

TEST_P(ResolvedLosesTheRouting, FoundAtTheNextReadBackAndRepaired) {
  route_through_resolved();
  shared_.sink_live->store(true);
  block({kRoot});
  run_until(31);
  ASSERT_TRUE(state_.wildcard.trusted);
  ASSERT_FALSE(front_door_in_hosts());
  new_lines();

  GetParam().cause(resolved_);
  const std::string video = std::string("video.") + kRoot;
  EXPECT_FALSE(resolved_.routes_to_sink(video));
  run_until(39);
  EXPECT_THAT(new_lines(), IsEmpty());
  run_until(40);
  EXPECT_THAT(new_lines(), ElementsAre("nrpt: systemd-resolved routing missing or altered (" + GetParam().difference +
                                       "); repairing (external change)"));
  run_until(41);
  EXPECT_TRUE(resolved_.routes_to_sink(video));
  EXPECT_THAT(new_lines(),
              ElementsAre("hosts: the wildcard layer carries 0 root(s); every other name gets the front doors too",
                          "nrpt: 1 wildcard rule(s) and 0 exemption(s) in effect (+0 -0)",
                          std::string("nrpt effective (rules written): probe under ") + kRoot +
                              " = Sunk, reached the sink: true, dns path: true"));
  run_until(42);
  EXPECT_THAT(new_lines(),
              ElementsAre("hosts: the wildcard layer carries 1 root(s); every other name gets the front doors too"));
  run_until(61);
  EXPECT_TRUE(state_.wildcard.trusted);
  EXPECT_FALSE(front_door_in_hosts());
  EXPECT_THAT(new_lines(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Losses, ResolvedLosesTheRouting,
    ::testing::Values(
        RoutingLoss{"link_removed", [](tallowen::test::FakeResolved& r) { r.links.erase("tallowen0"); },
                    "tallowen0 is gone"},
        RoutingLoss{"resolved_restarted", [](tallowen::test::FakeResolved& r) { r.restart(); },
                    "tallowen0 routes [] instead of [~example-blocked.com]"}),
    [](const ::testing::TestParamInfo<RoutingLoss>& loss) { return std::string(loss.param.name); });

// A lost routing that cannot be made again: from the repair pass on the hosts block carries no root (its front
// doors are back), and on the 5th unsettled pass the layer is distrusted.
TEST_F(WildcardStep, ALostRoutingThatCannotBeRepairedEndsInDistrust) {
  route_through_resolved();
  shared_.sink_live->store(true);
  block({kRoot});
  run_until(31);
  ASSERT_TRUE(state_.wildcard.trusted);
  new_lines();

  resolved_.links.erase("tallowen0");
  resolved_.failing = "ip link add";
  run_until(41);
  EXPECT_THAT(new_lines(),
              ElementsAre("nrpt: systemd-resolved routing missing or altered (tallowen0 is gone); repairing (external "
                          "change)",
                          "hosts: the wildcard layer carries 0 root(s); every other name gets the front doors too",
                          "nrpt: systemd-resolved routing failed (ip link add tallowen0 type dummy: Failed to set DNS "
                          "configuration: Unit dbus-org.freedesktop.resolve1.service not found.); the layer is not "
                          "trusted (retrying with a growing pause)"));
  for (uint64_t pass = 41; pass <= 60; ++pass) {
    run_until(pass);
    ASSERT_TRUE(front_door_in_hosts()) << "pass " << pass;
    ASSERT_EQ(state_.wildcard.trusted, pass < 45) << "pass " << pass;
  }
  EXPECT_THAT(new_lines(), IsEmpty());  // each failed retry has the same text
}

// Debian's package hosts and the mirrors the machine's APT sources name are read when a block begins or changes:
// under a blocked root they get exemption rules, as the sink does not answer them either.
TEST_F(WildcardStep, PackageSourcesAreReadWhenABlockBeginsAndKeptOutOfTheSink) {
  const std::filesystem::path sources = env_.root() / "etc" / "apt" / "sources.list";
  tallowen::test::write_file(sources, "deb http://ftp.fr.debian.org/debian bookworm main\n");
  shared_.sink_live->store(true);
  block({"debian.org"});
  run_until(1);
  EXPECT_EQ(rules_in_registry(), (std::vector<std::string>{".debian.org|sink", "deb.debian.org|via:127.0.0.2",
                                                           "ftp.fr.debian.org|via:127.0.0.2",
                                                           "security.debian.org|via:127.0.0.2"}));
  EXPECT_TRUE(shared_.live_roots->covers(false, "www.debian.org"));
  EXPECT_FALSE(shared_.live_roots->covers(false, "ftp.fr.debian.org"));

  // Another mirror named later counts from the next change of the block.
  tallowen::test::write_file(sources, "deb http://ftp.de.debian.org/debian bookworm main\n");
  run_until(5);
  EXPECT_TRUE(shared_.live_roots->covers(false, "ftp.de.debian.org"));
  block({"debian.org", "other.com"});
  run_until(6);
  EXPECT_EQ(rules_in_registry(),
            (std::vector<std::string>{".debian.org|sink", ".other.com|sink", "deb.debian.org|via:127.0.0.2",
                                      "ftp.de.debian.org|via:127.0.0.2", "security.debian.org|via:127.0.0.2"}));
  EXPECT_FALSE(shared_.live_roots->covers(false, "ftp.de.debian.org"));
  EXPECT_TRUE(shared_.live_roots->covers(false, "ftp.fr.debian.org"));
}

TEST(FirstWildcardRoot, TheFirstSinkRuleWithoutItsDots) {
  EXPECT_EQ(blocker::first_wildcard_root({"login.a.com|via:127.0.0.2", ".a.com|sink", ".b.com|sink"}), "a.com");
  EXPECT_EQ(blocker::first_wildcard_root({"login.a.com|via:127.0.0.2", "junk"}), std::nullopt);
  EXPECT_EQ(blocker::first_wildcard_root({}), std::nullopt);
}

}  // namespace
}  // namespace tallowen::blocker
