// The wildcard layer's part of each enforcement-tick pass: whether the layer may run (machine switch, Group
// Policy), when the sink is wanted, how far the hosts block trusts the layer (the roots it carries), and keeping
// the DNS policy rules (and, where systemd-resolved runs, its routing) equal to the plan with retries, read-back,
// repair and a self-check after every change. The hosts block trusts the layer only once a self-check saw the
// machine's own resolver reach the sink for the rules as they are.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dns/plan.hpp"
#include "dns/resolved_links.hpp"
#include "dns/self_check.hpp"
#include "layer_state.hpp"
#include "service_shared.hpp"

namespace tallowen::blocker {

inline constexpr uint64_t kTrustAfterSettledPasses = 30;
inline constexpr uint64_t kDistrustAfterUnsettledPasses = 5;
inline constexpr uint64_t kRulesReadBackEveryPasses = 20;

using SelfCheckStarter = std::function<void(tallowen::dns::SelfCheckRequest)>;

// Starts a detached self-check against the real machine, logging to the service log.
void start_system_self_check(tallowen::dns::SelfCheckRequest request);

// The tick's fields for this layer; a restarted service starts again from these values.
struct WildcardState {
  blocker::LayerState nrpt_layer;
  std::optional<bool> last_switch_on;
  std::optional<bool> last_group_policy;
  std::optional<bool> last_sink_live;
  std::optional<uint64_t> held_back;
  bool settled = false;
  uint64_t settled_streak = 0;
  uint64_t unsettled_streak = 0;
  uint64_t trust_pass = 0;  // the pass whose start last counted a verdict into the streaks
  bool trusted = false;
  std::optional<std::vector<std::string>> carried_roots;
  std::optional<bool> routed_by_resolved;  // whether systemd-resolved carried the routing at the last write
  bool routing_differs = false;            // the last read-back found resolved's routing changed; a write clears it
  SelfCheckStarter start_self_check = start_system_self_check;
  tallowen::dns::DnsServerSource dns_servers = tallowen::dns::system_dns_servers;
  tallowen::dns::ResolvedRouting resolved = tallowen::dns::system_resolved_routing();
};

// What the tick keeps about the sink, shared with its own root publishing.
struct SinkDemand {
  bool had_roots = false;
  uint64_t& sink_grace_until;
};

struct GateResult {
  bool allowed = false;
  std::vector<std::string> carried_roots;  // names under them get no front doors in the hosts block
};

// Before the hosts layer: reads the switch and Group Policy, sets sink_wanted, updates trust and the carried
// roots, and forces a hosts rewrite when those changed.
GateResult wildcard_gate(WildcardState& state, uint64_t pass, SinkDemand sink, blocker::LayerState& hosts_layer,
                         const ServiceShared& shared);

// After the hosts layer: plans, writes, reads back and repairs the rules. True when the rules changed.
bool reconcile_wildcard_layer(WildcardState& state, uint64_t pass, const std::vector<std::string>& sites,
                              bool allowed, const ServiceShared& shared);

// The root of the first wildcard rule among the identities, leading dots removed.
std::optional<std::string> first_wildcard_root(const std::vector<std::string>& identities);

}  // namespace tallowen::blocker
