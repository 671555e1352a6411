#include "wildcard_step.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "blocking/expand.hpp"
#include "dns/client_notify.hpp"
#include "dns/machine_switch.hpp"
#include "dns/policy_table.hpp"
#include "dns/resolved_links.hpp"
#include "dns/rules.hpp"
#include "platform/registry.hpp"
#include "service_log.hpp"

namespace tallowen::blocker {

namespace {

namespace dns = tallowen::dns;
using blocker::RepairVerdict;
using blocker::write_log;

bool is_wildcard_identity(const std::string& identity) { return identity.ends_with("|sink"); }

std::size_t wildcard_count(const std::vector<std::string>& identities) {
  return static_cast<std::size_t>(std::count_if(identities.begin(), identities.end(), is_wildcard_identity));
}

void log_switch(WildcardState& state, const tallowen::platform::Registry& registry) {
  const bool on = dns::wildcard_switch_on(registry);
  if (state.last_switch_on != on) {
    if (on) {
      write_log("nrpt: wildcard layer on");
    } else {
      const std::string reason = dns::read_switch_reason(registry).value_or("switch set to 0");
      write_log(fmt::format("nrpt: wildcard layer off ({}); hosts block only", reason));
    }
  }
  state.last_switch_on = on;
}

void log_group_policy(WildcardState& state, bool present) {
  if (state.last_group_policy != present) {
    if (present) {
      write_log("nrpt managed by Group Policy: wildcard layer off, hosts block only");
    } else if (state.last_group_policy.has_value()) {
      write_log("nrpt: Group Policy NRPT gone, wildcard layer back on");
    }
  }
  state.last_group_policy = present;
}

// Counts the last verdict once per pass: a pass run again (woken by a request) adds nothing to the streaks.
void update_trust(WildcardState& state, uint64_t pass) {
  if (state.trust_pass == pass) return;
  state.trust_pass = pass;
  if (state.settled) {
    ++state.settled_streak;
    state.unsettled_streak = 0;
    if (state.settled_streak >= kTrustAfterSettledPasses) state.trusted = true;
  } else {
    ++state.unsettled_streak;
    state.settled_streak = 0;
    if (state.unsettled_streak >= kDistrustAfterUnsettledPasses) state.trusted = false;
  }
}

// Whether a self-check saw the machine's own resolver reach the sink through the rules as they now are.
bool rules_proven(const ServiceShared& shared) {
  return shared.proven_generation->load() == shared.rules_generation->load();
}

void report_held_back(WildcardState& state, uint64_t held) {
  if (state.held_back == held) return;
  if (held > 0) {
    write_log(fmt::format(
        "nrpt: {} root(s) held back: a protected host under them needs an exemption and no resolver is known yet",
        held));
  } else if (state.held_back.value_or(0) != 0) {
    write_log("nrpt: resolver known again, held-back root(s) written");
  }
  state.held_back = held;
}

// Writes the desired rules; true when the registry changed.
bool write_rules(WildcardState& state, uint64_t pass, const std::vector<std::string>& desired,
                 tallowen::platform::Registry& registry, const ServiceShared& shared) {
  blocker::LayerState& layer = state.nrpt_layer;
  const std::vector<std::string> before = layer.applied;
  const tallowen::Result<dns::ApplyCounts> applied = dns::apply_nrpt_rules(registry, desired);
  if (!applied) {
    if (layer.note_failure(pass, applied.error(), false)) {
      write_log(fmt::format("nrpt apply failed: {} (retrying with a growing pause)", applied.error()));
    }
    return false;
  }
  const bool registry_changed = applied->added + applied->removed > 0;
  // Where systemd-resolved runs, the machine's programs follow the rules only through its routing: a failed
  // command leaves the layer unwritten, so untrusted, until a retry routes it.
  const bool routed = state.resolved.available();
  std::size_t routing_commands = 0;
  if (routed) {
    const tallowen::Result<std::size_t> synced = dns::sync_resolved_routing(state.resolved, desired);
    if (!synced) {
      const std::string text = fmt::format("systemd-resolved routing failed ({})", synced.error());
      if (layer.note_failure(pass, text, false)) {
        write_log(fmt::format("nrpt: {}; the layer is not trusted (retrying with a growing pause)", text));
      }
      return registry_changed;
    }
    routing_commands = *synced;
  }
  const bool backend_changed = state.routed_by_resolved.has_value() && *state.routed_by_resolved != routed;
  state.routed_by_resolved = routed;
  state.routing_differs = false;
  if (layer.note_success(desired)) write_log("nrpt write recovered");
  if (!registry_changed && routing_commands == 0 && !backend_changed) return false;

  const uint64_t generation = shared.rules_generation->fetch_add(1) + 1;
  if (tallowen::Status changed = dns::paramchange_dnscache(); !changed) {
    write_log(fmt::format("nrpt: Dnscache PARAMCHANGE refused ({}); relying on the flush", changed.error()));
  }
  const std::size_t wild = wildcard_count(desired);
  write_log(fmt::format("nrpt: {} wildcard rule(s) and {} exemption(s) in effect (+{} -{})", wild,
                        desired.size() - wild, applied->added, applied->removed));

  std::optional<std::string> root = first_wildcard_root(desired);
  bool written = true;
  if (!root) {
    root = first_wildcard_root(before);
    written = false;
  }
  if (root) {
    state.start_self_check(dns::SelfCheckRequest{*root, shared.sink_stats, shared.rules_generation, generation, written,
                                                 shared.proven_generation});
  }
  return true;
}

// How systemd-resolved's routing differs from what the last write left, or nothing: resolved started or stopped
// since, or its links no longer route the rules.
std::optional<std::string> routing_difference(const WildcardState& state, const std::vector<std::string>& desired) {
  const bool routed = state.resolved.available();
  if (routed != state.routed_by_resolved.value_or(false)) {
    return routed ? "systemd-resolved now runs" : "systemd-resolved no longer runs";
  }
  if (!routed) return std::nullopt;
  return dns::resolved_routing_difference(state.resolved, desired);
}

void read_back_routing(WildcardState& state, uint64_t pass, const std::vector<std::string>& desired) {
  const std::optional<std::string> difference = routing_difference(state, desired);
  // Not trusted while it differs, also while a repair is not yet allowed.
  state.routing_differs = difference.has_value();
  if (!difference) return;
  switch (state.nrpt_layer.note_external_change(pass)) {
    case RepairVerdict::Repair:
      write_log(fmt::format("nrpt: systemd-resolved routing missing or altered ({}); repairing (external change)",
                            *difference));
      break;
    case RepairVerdict::GiveUp:
      write_log(fmt::format(
          "nrpt: systemd-resolved routing missing or altered ({}); repairing one last time: something keeps changing "
          "it, giving up until the site set changes",
          *difference));
      break;
    case RepairVerdict::Ignored:
      break;
  }
}

void read_back(WildcardState& state, uint64_t pass, const std::vector<std::string>& desired,
               const tallowen::platform::Registry& registry) {
  blocker::LayerState& layer = state.nrpt_layer;
  const tallowen::Result<std::vector<std::string>> found = dns::nrpt_rules_intact(registry);
  if (!found) {
    if (layer.note_failure(pass, found.error(), false)) write_log(fmt::format("nrpt read-back failed: {}", found.error()));
    return;
  }
  if (*found == desired) {
    if (!desired.empty()) read_back_routing(state, pass, desired);
    return;
  }
  switch (layer.note_external_change(pass)) {
    case RepairVerdict::Repair:
      write_log("nrpt rules missing or altered in the registry; repairing (external change)");
      break;
    case RepairVerdict::GiveUp:
      write_log(
          "nrpt rules missing or altered; repairing one last time: something keeps removing them, giving up until "
          "the site set changes");
      break;
    case RepairVerdict::Ignored:
      break;
  }
}

}  // namespace

void start_system_self_check(dns::SelfCheckRequest request) {
  // Its lines go to the log of the service that started it, whatever the environment says seconds later.
  dns::spawn_self_check(std::move(request), dns::system_self_check_hooks([path = log_file_path()](std::string line) {
                          write_log_at(path, line);
                        }));
}

std::optional<std::string> first_wildcard_root(const std::vector<std::string>& identities) {
  for (const std::string& identity : identities) {
    const std::optional<dns::NrptRule> rule = dns::parse_rule_identity(identity);
    if (!rule || rule->servers != dns::SINK_SERVER) continue;
    std::string_view name = rule->name;
    while (name.starts_with('.')) name.remove_prefix(1);
    return std::string(name);
  }
  return std::nullopt;
}

GateResult wildcard_gate(WildcardState& state, uint64_t pass, SinkDemand sink, blocker::LayerState& hosts_layer,
                         const ServiceShared& shared) {
  const tallowen::platform::FileRegistry registry = tallowen::platform::system_registry();
  log_switch(state, registry);
  const bool group_policy = !dns::group_policy_nrpt_absent(registry);
  log_group_policy(state, group_policy);

  GateResult result;
  result.allowed = *state.last_switch_on && !group_policy;
  bool wanted = false;
  if (!result.allowed) {
    sink.sink_grace_until = 0;
  } else {
    wanted = sink.had_roots || pass < sink.sink_grace_until;
  }
  tallowen::dns::set_sink_wanted(shared.sink_cells(), wanted);

  update_trust(state, pass);
  // Only rules seen working as they are now: a changed set is covered by the hosts block until its own
  // self-check proves it.
  if (state.trusted && rules_proven(shared)) {
    result.carried_roots = dns::applied_wildcard_roots(state.nrpt_layer.applied);
  }

  if (!state.carried_roots || *state.carried_roots != result.carried_roots) {
    if (state.carried_roots) {
      write_log(fmt::format("hosts: the wildcard layer carries {} root(s); every other name gets the front doors too",
                            result.carried_roots.size()));
    }
    hosts_layer.force_rewrite();
    state.carried_roots = result.carried_roots;
  }
  return result;
}

bool reconcile_wildcard_layer(WildcardState& state, uint64_t pass, const std::vector<std::string>& sites,
                              bool allowed, const ServiceShared& shared) {
  const bool live = shared.sink_live->load();
  if (state.last_sink_live.has_value() && *state.last_sink_live != live) {
    write_log(live ? "nrpt: sink resolver live, wildcard layer on" : "nrpt: sink resolver down, removing wildcard rules");
  }
  state.last_sink_live = live;

  std::vector<std::string> desired;
  uint64_t held = 0;
  if (allowed && live) {
    desired = dns::plan_nrpt_rules(sites, state.dns_servers);
    const std::size_t wild = wildcard_count(desired);
    const std::size_t roots = tallowen::blocking::wildcard_roots(sites).size();
    held = roots > wild ? roots - wild : 0;
  }
  report_held_back(state, held);

  blocker::LayerState& layer = state.nrpt_layer;
  layer.set_desired(desired);
  tallowen::platform::FileRegistry registry = tallowen::platform::system_registry();
  bool changed = false;
  if (desired != layer.applied && !layer.no_retry && pass >= layer.next_retry) {
    changed = write_rules(state, pass, desired, registry, shared);
  }
  if (desired == layer.applied && pass % kRulesReadBackEveryPasses == 0 && !layer.no_retry && !layer.gave_up) {
    read_back(state, pass, desired, registry);
  }

  // Settled only while wildcard rules (planned only while the layer is allowed and the sink live) are in place
  // and the machine's own resolver was seen reaching the sink through them as written: a pass that wants no
  // wildcard rule proves nothing and builds no trust.
  state.settled = wildcard_count(desired) > 0 && !layer.gave_up && layer.applied == desired &&
                  !state.routing_differs && rules_proven(shared);
  return changed;
}

}  // namespace tallowen::blocker
