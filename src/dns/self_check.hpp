// The self-check of the wildcard layer: after each change of the wildcard rules, a fresh probe name under a root
// is resolved through the machine's own resolver, as every program resolves, and the sink's record of the last
// probe it saw tells whether the query reached it. Written rules are effective only when that lookup reached the
// sink and came back with its answer; such a check proves its generation of the rules, and the hosts block
// trusts the layer only while the current generation is proven. Three attempts at most; only a failure proven
// on the last one switches the layer off (through the machine switch, which the tick obeys). A newer rule
// change abandons an older check.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "dns/sink_loop.hpp"
#include "platform/clock.hpp"
#include "platform/host_lookup.hpp"
#include "platform/registry.hpp"

namespace tallowen::dns {

inline constexpr std::chrono::milliseconds kProbeLimit{5'000};

// The outside names of the DNS path test: an operating system's connectivity-check name, then a large public
// DNS provider's domain.
inline constexpr std::string_view kDnsPathNames[] = {"dns.msftncsi.com", "one.one.one.one"};

enum class ProbeKind { Sunk, NoData, RealAddress, NotFound, Timeout, Error };

struct ProbeOutcome {
  ProbeKind kind = ProbeKind::Error;
  std::string text;  // the first real address (RealAddress) or the failure (Error)
  bool operator==(const ProbeOutcome&) const = default;
};

// "Sunk", "NoData", "RealAddress(\"192.0.2.1\")", "NotFound", "Timeout", "Error(\"text\")".
std::string debug_form(const ProbeOutcome& outcome);

enum class VerdictKind { Effective, Inconclusive, FailOpen, OverBlock };

struct AttemptVerdict {
  VerdictKind kind = VerdictKind::Inconclusive;
  std::string detail;  // why an attempt is inconclusive
  bool operator==(const AttemptVerdict&) const = default;
};

// The decision table of one attempt.
AttemptVerdict decide_attempt(bool written, bool reached, const ProbeOutcome& outcome, bool dns_path);

// "ovprobe-{16 lower-case hex digits}.{root}".
std::string probe_name(uint64_t nonce, std::string_view root);

// The seed: wall-clock nanoseconds since the epoch (wrapping), or 0x9E3779B97F4A7C15 before 1970.
uint64_t probe_seed(const tallowen::platform::Clock& clock);
// splitmix64 of seed + counter × 0x9E3779B97F4A7C15; 0 becomes 1.
uint64_t nonce_at(uint64_t seed, uint64_t counter);
// The process's next nonce: the seed is taken from the injectable clock on first use.
uint64_t probe_nonce();

// A lookup result turned into a probe outcome.
ProbeOutcome probe_outcome(const tallowen::platform::HostLookup& lookup);

struct SelfCheckRequest {
  std::string root;
  std::shared_ptr<tallowen::dns::SinkStats> sink_stats;
  std::shared_ptr<std::atomic<uint64_t>> rules_generation;
  uint64_t generation = 0;  // the value of rules_generation right after the change under test
  bool written = true;      // rules were written (root is a new root), or only removed (root was removed)
  std::shared_ptr<std::atomic<uint64_t>> proven_generation;  // set to `generation` when written rules prove effective
};

// The machine as the check uses it. The service passes system_self_check_hooks(); tests script each part.
struct SelfCheckHooks {
  std::function<bool()> dns_path_probe;
  std::function<ProbeOutcome(std::string_view name)> resolve_host;
  std::function<void()> notify_dns_client;
  std::function<void()> register_dns;
  std::function<void(std::chrono::milliseconds)> wait;
  std::function<tallowen::platform::RegistryResult<void>(std::string_view reason)> set_switch_off;
  std::function<void(std::string)> write_log;
  std::string version;
  std::chrono::milliseconds probe_limit = kProbeLimit;
};

// The real machine: lookups through the resolver given (the machine's own unless a test passes another), real
// waits, the machine switch in the system registry, and the service's version.
SelfCheckHooks system_self_check_hooks(
    std::function<void(std::string)> write_log,
    tallowen::platform::HostResolver& resolver = tallowen::platform::machine_resolver());

// Resolves a name; ProbeKind mapping of the lookup.
ProbeOutcome resolve_host(tallowen::platform::HostResolver& resolver, std::string_view name);
// Whether either outside name yields an address.
bool dns_path_probe(tallowen::platform::HostResolver& resolver);

// The check's body; blocks until it ends.
void nrpt_self_check(const SelfCheckRequest& request, const SelfCheckHooks& hooks);

// Runs the check on a detached thread.
void spawn_self_check(SelfCheckRequest request, SelfCheckHooks hooks);

}  // namespace tallowen::dns
