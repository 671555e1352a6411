// The wildcard layer's self-check against a scripted machine: each attempt's resolution and whether the probe
// reached the sink are scripted, waits move a test clock, and the log lines and the switch write are checked.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dns/self_check.hpp"
#include "dns/sink_probe.hpp"
#include "platform/clock.hpp"
#include "platform/fake/host_resolver.hpp"

namespace {

namespace dns = tallowen::dns;
using dns::ProbeKind;
using dns::ProbeOutcome;
using dns::VerdictKind;

constexpr const char* kRoot = "example-blocked.test";

// What one attempt's resolution does: its outcome, and whether the query reached the sink.
struct Attempt {
  ProbeOutcome outcome;
  bool reaches_sink = false;
};

Attempt sunk_by_sink() { return {{ProbeKind::Sunk, {}}, true}; }
Attempt real(const char* address) { return {{ProbeKind::RealAddress, address}, false}; }

class SelfCheck : public ::testing::Test {
 protected:
  // Runs one check with the attempts scripted in order (the last repeats) and the outside names resolving
  // when `dns_path` is set.
  void run(bool written, bool dns_path, std::vector<Attempt> attempts) {
    script = std::move(attempts);
    dns::SelfCheckHooks hooks;
    hooks.dns_path_probe = [dns_path] { return dns_path; };
    hooks.resolve_host = [this](std::string_view name) {
      const Attempt& attempt = script[std::min(resolutions, script.size() - 1)];
      ++resolutions;
      names.emplace_back(name);
      if (attempt.reaches_sink) stats->last_probe.store(*tallowen::dns::name_is_probe(name));
      if (on_resolve) on_resolve();
      return attempt.outcome;
    };
    hooks.notify_dns_client = [this] { preparations.push_back("notify"); };
    hooks.register_dns = [this] { preparations.push_back("register"); };
    hooks.wait = [this](std::chrono::milliseconds pause) { clock.advance_ms(pause.count()); };
    hooks.set_switch_off = [this](std::string_view reason) -> tallowen::platform::RegistryResult<void> {
      switch_reason = std::string(reason);
      if (switch_denied) return std::unexpected(tallowen::platform::RegistryError{5, "Access is denied. (os error 5)"});
      return {};
    };
    hooks.write_log = [this](std::string line) { lines.push_back(std::move(line)); };
    hooks.version = "0.3.53";
    dns::nrpt_self_check(dns::SelfCheckRequest{kRoot, stats, generation, generation->load(), written, proven}, hooks);
  }

  void reset() {
    resolutions = 0;
    names.clear();
    preparations.clear();
    lines.clear();
    switch_reason.reset();
    stats->last_probe.store(0);
    proven->store(0);
  }

  std::vector<Attempt> script;
  std::size_t resolutions = 0;
  std::vector<std::string> names;
  std::vector<std::string> preparations;
  std::vector<std::string> lines;
  std::optional<std::string> switch_reason;
  bool switch_denied = false;
  std::function<void()> on_resolve;
  tallowen::platform::TestClock clock;
  std::shared_ptr<tallowen::dns::SinkStats> stats = std::make_shared<tallowen::dns::SinkStats>();
  std::shared_ptr<std::atomic<uint64_t>> generation = std::make_shared<std::atomic<uint64_t>>(7);
  std::shared_ptr<std::atomic<uint64_t>> proven = std::make_shared<std::atomic<uint64_t>>(0);
};

// Every row of the decision table for one attempt.
TEST(SelfCheckDecision, TableOfOneAttempt) {
  const ProbeOutcome sunk{ProbeKind::Sunk, {}};
  const ProbeOutcome nodata{ProbeKind::NoData, {}};
  const ProbeOutcome address{ProbeKind::RealAddress, "192.0.2.1"};
  const ProbeOutcome missing{ProbeKind::NotFound, {}};
  const ProbeOutcome timeout{ProbeKind::Timeout, {}};
  const ProbeOutcome error{ProbeKind::Error, "boom"};
  struct Row {
    bool written;
    bool reached;
    ProbeOutcome outcome;
    bool dns_path;
    VerdictKind verdict;
    std::string detail;
  };
  const std::vector<Row> rows = {
      {true, true, sunk, false, VerdictKind::Effective, ""},
      // The sink saw the probe, but the machine's lookup did not come back with its answer.
      {true, true, address, false, VerdictKind::Inconclusive, "the sink's answer was not returned"},
      {true, true, timeout, true, VerdictKind::Inconclusive, "the sink's answer was not returned"},
      {true, true, nodata, true, VerdictKind::Inconclusive, "the sink's answer was not returned"},
      {true, false, sunk, true, VerdictKind::Inconclusive, "answer not from our sink"},
      {true, false, nodata, true, VerdictKind::Inconclusive, "answer not from our sink"},
      {true, false, address, true, VerdictKind::FailOpen, ""},
      {true, false, missing, true, VerdictKind::FailOpen, ""},
      {true, false, address, false, VerdictKind::Inconclusive, "no DNS path"},
      {true, false, missing, false, VerdictKind::Inconclusive, "no DNS path"},
      {true, false, timeout, true, VerdictKind::Inconclusive, "no answer"},
      {true, false, error, true, VerdictKind::Inconclusive, "no answer"},
      {false, true, sunk, true, VerdictKind::OverBlock, ""},
      {false, true, missing, false, VerdictKind::OverBlock, ""},
      {false, false, sunk, true, VerdictKind::Inconclusive, "blocked by something else"},
      {false, false, nodata, true, VerdictKind::Inconclusive, "blocked by something else"},
      {false, false, address, true, VerdictKind::Effective, ""},
      {false, false, missing, false, VerdictKind::Effective, ""},
      {false, false, timeout, true, VerdictKind::Inconclusive, "no answer"},
      {false, false, error, true, VerdictKind::Inconclusive, "no answer"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(dns::debug_form(row.outcome) + (row.written ? " written" : " removed") +
                 (row.reached ? " reached" : "") + (row.dns_path ? " path" : ""));
    const dns::AttemptVerdict verdict = dns::decide_attempt(row.written, row.reached, row.outcome, row.dns_path);
    EXPECT_EQ(verdict.kind, row.verdict);
    EXPECT_EQ(verdict.detail, row.detail);
  }
}

// Whole checks: the attempts made, the time waited before them, the final line, the switch write, and whether
// the check proved its generation of written rules.
TEST_F(SelfCheck, ChecksEndAsTheirLastAttemptSays) {
  const std::string where = std::string(" under ") + kRoot;
  const std::string untrusted = "; the layer stays untrusted: the hosts block keeps the front doors";
  struct Case {
    std::string name;
    bool written;
    bool dns_path;
    std::vector<Attempt> attempts;
    std::size_t resolutions;
    int64_t waited_ms;
    std::string line;
    bool switch_written;
    bool proves = false;
  };
  const std::vector<Case> cases = {
      {"sunk at once", true, true, {sunk_by_sink()}, 1, 2'000,
       std::string("nrpt effective (rules written): probe") + where + " = Sunk, reached the sink: true, dns path: true",
       false, true},
      {"fail-open three times", true, true, {real("192.0.2.7")}, 3, 7'000,
       std::string("nrpt ineffective: proven fail-open after rules written: a name covered by a rule resolved anyway") +
           where + " (RealAddress(\"192.0.2.7\"), reached the sink: false, dns path: true); disabling the wildcard "
                   "layer on this machine",
       true},
      {"no DNS path", true, false, {real("192.0.2.7")}, 3, 7'000,
       std::string("nrpt self-check inconclusive (rules written)") + where +
           ": no DNS path (RealAddress(\"192.0.2.7\"), reached the sink: false, dns path: false)" + untrusted,
       false},
      {"zero from elsewhere", true, true, {{{ProbeKind::Sunk, {}}, false}}, 3, 7'000,
       std::string("nrpt self-check inconclusive (rules written)") + where +
           ": answer not from our sink (Sunk, reached the sink: false, dns path: true)" + untrusted,
       false},
      {"reached, answered by another server", true, true, {{{ProbeKind::RealAddress, "192.0.2.7"}, true}}, 3, 7'000,
       std::string("nrpt self-check inconclusive (rules written)") + where +
           ": the sink's answer was not returned (RealAddress(\"192.0.2.7\"), reached the sink: true, dns path: true)" +
           untrusted,
       false},
      {"failure then effective", true, true, {real("192.0.2.7"), sunk_by_sink()}, 2, 4'000,
       std::string("nrpt effective (rules written): probe") + where + " = Sunk, reached the sink: true, dns path: true",
       false, true},
      {"removed and gone", false, true, {{{ProbeKind::NotFound, {}}, false}}, 1, 2'000,
       std::string("nrpt effective (rules removed): probe") + where +
           " = NotFound, reached the sink: false, dns path: true",
       false},
      {"removed but still sunk", false, true, {sunk_by_sink()}, 3, 7'000,
       std::string("nrpt ineffective: proven over-block: a name still reaches the sink after its rule was removed") +
           where + " (Sunk, reached the sink: true, dns path: true); disabling the wildcard layer on this machine",
       true},
      {"removed, blocked elsewhere", false, true, {{{ProbeKind::NoData, {}}, false}}, 3, 7'000,
       std::string("nrpt self-check inconclusive (rules removed)") + where +
           ": blocked by something else (NoData, reached the sink: false, dns path: true); leaving the layer as it is",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    const int64_t start = clock.monotonic_ns();
    run(c.written, c.dns_path, c.attempts);
    EXPECT_EQ(resolutions, c.resolutions);
    EXPECT_EQ((clock.monotonic_ns() - start) / 1'000'000, c.waited_ms);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], c.line);
    EXPECT_EQ(switch_reason.has_value(), c.switch_written);
    EXPECT_EQ(proven->load(), c.proves ? generation->load() : 0u);
    if (switch_reason) {
      const std::string prefix = "nrpt ineffective: ";
      const std::string suffix = "; disabling the wildcard layer on this machine";
      const std::string reason = lines[0].substr(prefix.size(), lines[0].size() - prefix.size() - suffix.size());
      EXPECT_EQ(*switch_reason, reason + " [0.3.53]");
    }
  }
}

TEST_F(SelfCheck, PreparesTheSecondAndThirdAttemptsAndUsesAFreshProbeEachTime) {
  run(true, true, {real("192.0.2.7")});
  EXPECT_EQ(preparations, (std::vector<std::string>{"notify", "register"}));
  ASSERT_EQ(names.size(), 3u);
  for (const std::string& name : names) {
    EXPECT_TRUE(name.starts_with("ovprobe-")) << name;
    EXPECT_TRUE(name.ends_with(std::string(".") + kRoot)) << name;
    EXPECT_EQ(name.size(), 24 + 1 + std::string(kRoot).size()) << name;
  }
  EXPECT_NE(names[0], names[1]);
  EXPECT_NE(names[1], names[2]);
}

TEST_F(SelfCheck, ARuleChangeDuringTheCheckAbandonsIt) {
  on_resolve = [this] { generation->fetch_add(1); };
  run(true, true, {real("192.0.2.7")});
  EXPECT_EQ(resolutions, 1u);
  EXPECT_EQ(lines, (std::vector<std::string>{std::string("nrpt probe under ") + kRoot +
                                             " abandoned: the rules changed while measuring"}));
  EXPECT_FALSE(switch_reason);
}

TEST_F(SelfCheck, ARuleChangeAfterTheLastAttemptAbandonsTheVerdict) {
  on_resolve = [this] {
    if (resolutions == 3) generation->fetch_add(1);
  };
  run(true, true, {real("192.0.2.7")});
  EXPECT_EQ(resolutions, 3u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("abandoned: the rules changed while measuring"));
  EXPECT_FALSE(switch_reason);
}

TEST_F(SelfCheck, ADeniedSwitchWriteIsLoggedAndNothingElse) {
  switch_denied = true;
  run(true, true, {real("192.0.2.7")});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("nrpt ineffective: "));
  EXPECT_EQ(lines[1], "nrpt: could not record the switch (Access is denied. (os error 5)); the layer will retry next session");
}

TEST_F(SelfCheck, SlowResolutionsCountAsTimeouts) {
  dns::SelfCheckHooks hooks;
  std::vector<std::string> logged;
  hooks.dns_path_probe = [] { return true; };
  // Outlives the check: the thread left resolving finishes on its own afterwards.
  hooks.resolve_host = [](std::string_view) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return ProbeOutcome{ProbeKind::RealAddress, "192.0.2.1"};
  };
  hooks.notify_dns_client = [] {};
  hooks.register_dns = [] {};
  hooks.wait = [](std::chrono::milliseconds) {};
  hooks.set_switch_off = [](std::string_view) -> tallowen::platform::RegistryResult<void> { return {}; };
  hooks.write_log = [&](std::string line) { logged.push_back(std::move(line)); };
  hooks.probe_limit = std::chrono::milliseconds(5);
  dns::nrpt_self_check(dns::SelfCheckRequest{kRoot, stats, generation, generation->load(), true, proven}, hooks);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], std::string("nrpt self-check inconclusive (rules written) under ") + kRoot +
                           ": no answer (Timeout, reached the sink: false, dns path: true); the layer stays untrusted: "
                           "the hosts block keeps the front doors");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // let the left threads end before the test does
}

// The service's own hooks ask the machine's resolver they are given (here a scripted one that knows no name) for
// the outside names and the probes; nothing else answers in its place.
TEST_F(SelfCheck, TheSystemHooksResolveThroughTheMachinesResolver) {
  tallowen::platform::FakeHostResolver machine;
  std::vector<std::string> logged;
  dns::SelfCheckHooks hooks =
      dns::system_self_check_hooks([&](std::string line) { logged.push_back(std::move(line)); }, machine);
  hooks.wait = [](std::chrono::milliseconds) {};
  hooks.notify_dns_client = [] {};
  hooks.register_dns = [] {};
  hooks.set_switch_off = [](std::string_view) -> tallowen::platform::RegistryResult<void> { return {}; };
  dns::nrpt_self_check(dns::SelfCheckRequest{kRoot, stats, generation, generation->load(), true, proven}, hooks);

  const std::vector<std::string> asked = machine.asked();
  ASSERT_EQ(asked.size(), 5u);  // the two outside names, then one probe per attempt
  EXPECT_EQ(asked[0], dns::kDnsPathNames[0]);
  EXPECT_EQ(asked[1], dns::kDnsPathNames[1]);
  for (std::size_t i = 2; i < asked.size(); ++i) {
    EXPECT_TRUE(dns::name_is_probe(asked[i]).has_value()) << asked[i];
    EXPECT_TRUE(asked[i].ends_with(std::string(".") + kRoot)) << asked[i];
  }
  EXPECT_EQ(logged, (std::vector<std::string>{
                        std::string("nrpt self-check inconclusive (rules written) under ") + kRoot +
                        ": no DNS path (NotFound, reached the sink: false, dns path: false); the layer stays "
                        "untrusted: the hosts block keeps the front doors"}));
  EXPECT_EQ(proven->load(), 0u);
}

TEST(ProbeNonce, SplitmixOfTheSeedFirstAndNeverZero) {
  // The published splitmix64 output for seed 0 and the first counter values.
  EXPECT_EQ(dns::nonce_at(0, 0), 1u);  // splitmix64 finaliser of 0 is 0, which becomes 1
  EXPECT_EQ(dns::nonce_at(0, 1), 0xE220A8397B1DCDAFULL);
  EXPECT_EQ(dns::nonce_at(0x1234, 0), dns::nonce_at(0x1234 - 0x9E3779B97F4A7C15ULL, 1));
  tallowen::platform::TestClock before_epoch(-5);
  EXPECT_EQ(dns::probe_seed(before_epoch), 0x9E3779B97F4A7C15ULL);
  tallowen::platform::TestClock later(1'700'000'000'123);
  EXPECT_EQ(dns::probe_seed(later), 1'700'000'000'123ULL * 1'000'000ULL);
  EXPECT_EQ(dns::probe_name(0xabcULL, "x.test"), "ovprobe-0000000000000abc.x.test");
}

TEST(ProbeOutcomes, LookupsMapLikeTheSystemResolver) {
  using tallowen::platform::HostLookup;
  using tallowen::platform::HostLookupStatus;
  EXPECT_EQ(dns::probe_outcome(HostLookup{HostLookupStatus::resolved, {"0.0.0.0", "::"}, {}}).kind, ProbeKind::Sunk);
  EXPECT_EQ(dns::probe_outcome(HostLookup{HostLookupStatus::resolved, {"0.0.0.0", "192.0.2.4"}, {}}),
            (ProbeOutcome{ProbeKind::RealAddress, "192.0.2.4"}));
  EXPECT_EQ(dns::probe_outcome(HostLookup{HostLookupStatus::resolved, {}, {}}).kind, ProbeKind::NotFound);
  EXPECT_EQ(dns::probe_outcome(HostLookup{HostLookupStatus::no_data, {}, {}}).kind, ProbeKind::NoData);
  EXPECT_EQ(dns::probe_outcome(HostLookup{HostLookupStatus::try_again, {}, {}}).kind, ProbeKind::Timeout);
  EXPECT_EQ(dns::probe_outcome(HostLookup{HostLookupStatus::failed, {}, "bad"}), (ProbeOutcome{ProbeKind::Error, "bad"}));
}

}  // namespace
