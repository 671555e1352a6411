#include "dns/self_check.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "dns/client_notify.hpp"
#include "dns/machine_switch.hpp"
#include "tallowen/config.hpp"

namespace tallowen::dns {

namespace platform = tallowen::platform;

namespace {

constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ULL;

std::string_view what_text(bool written) { return written ? "rules written" : "rules removed"; }

// Runs a blocking step; a thrown failure becomes its text.
template <class Step>
auto guarded(Step&& step) -> std::expected<decltype(step()), std::string> {
  try {
    if constexpr (std::is_void_v<decltype(step())>) {
      step();
      return {};
    } else {
      return step();
    }
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  } catch (...) {
    return std::unexpected(std::string("unknown failure"));
  }
}

// Resolves on a thread of its own and waits at most `limit`; a resolution still running then is left to finish
// and its result dropped.
ProbeOutcome resolve_within(const SelfCheckHooks& hooks, const std::string& name) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<ProbeOutcome> outcome;
  };
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, resolve = hooks.resolve_host, name] {
      auto resolved = guarded([&] { return resolve(name); });
      std::lock_guard lock(shared->mutex);
      shared->outcome = resolved ? std::move(*resolved) : ProbeOutcome{ProbeKind::Error, resolved.error()};
      shared->done.notify_all();
    }).detach();
  } catch (const std::exception& error) {
    return ProbeOutcome{ProbeKind::Error, error.what()};
  }
  std::unique_lock lock(shared->mutex);
  if (!shared->done.wait_for(lock, hooks.probe_limit, [&] { return shared->outcome.has_value(); })) {
    return ProbeOutcome{ProbeKind::Timeout, {}};
  }
  return *shared->outcome;
}

bool generation_moved(const SelfCheckRequest& request) { return request.rules_generation->load() != request.generation; }

void log_abandoned(const SelfCheckRequest& request, const SelfCheckHooks& hooks) {
  hooks.write_log(fmt::format("nrpt probe under {} abandoned: the rules changed while measuring", request.root));
}

}  // namespace

std::string debug_form(const ProbeOutcome& outcome) {
  switch (outcome.kind) {
    case ProbeKind::Sunk: return "Sunk";
    case ProbeKind::NoData: return "NoData";
    case ProbeKind::RealAddress: return fmt::format("RealAddress(\"{}\")", outcome.text);
    case ProbeKind::NotFound: return "NotFound";
    case ProbeKind::Timeout: return "Timeout";
    case ProbeKind::Error: return fmt::format("Error(\"{}\")", outcome.text);
  }
  return "Error";
}

AttemptVerdict decide_attempt(bool written, bool reached, const ProbeOutcome& outcome, bool dns_path) {
  const bool sink_like = outcome.kind == ProbeKind::Sunk || outcome.kind == ProbeKind::NoData;
  const bool resolved_elsewhere = outcome.kind == ProbeKind::RealAddress || outcome.kind == ProbeKind::NotFound;
  if (written) {
    // Effective means that the machine's lookup came back with the sink's own answer.
    if (reached) {
      if (outcome.kind == ProbeKind::Sunk) return {VerdictKind::Effective, {}};
      return {VerdictKind::Inconclusive, "the sink's answer was not returned"};
    }
    if (sink_like) return {VerdictKind::Inconclusive, "answer not from our sink"};
    if (resolved_elsewhere) {
      return dns_path ? AttemptVerdict{VerdictKind::FailOpen, {}} : AttemptVerdict{VerdictKind::Inconclusive, "no DNS path"};
    }
    return {VerdictKind::Inconclusive, "no answer"};
  }
  if (reached) return {VerdictKind::OverBlock, {}};
  if (sink_like) return {VerdictKind::Inconclusive, "blocked by something else"};
  if (resolved_elsewhere) return {VerdictKind::Effective, {}};
  return {VerdictKind::Inconclusive, "no answer"};
}

std::string probe_name(uint64_t nonce, std::string_view root) { return fmt::format("ovprobe-{:016x}.{}", nonce, root); }

uint64_t probe_seed(const platform::Clock& clock) {
  const int64_t wall_ms = clock.wall_ms();
  if (wall_ms < 0) return kGolden;
  return static_cast<uint64_t>(wall_ms) * 1'000'000ULL;
}

uint64_t nonce_at(uint64_t seed, uint64_t counter) {
  uint64_t z = seed + counter * kGolden;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z = z ^ (z >> 31);
  return z == 0 ? 1 : z;
}

uint64_t probe_nonce() {
  static const uint64_t seed = probe_seed(platform::clock());
  static std::atomic<uint64_t> counter{0};
  return nonce_at(seed, counter.fetch_add(1));
}

ProbeOutcome probe_outcome(const platform::HostLookup& lookup) {
  switch (lookup.status) {
    case platform::HostLookupStatus::resolved: {
      if (lookup.addresses.empty()) return {ProbeKind::NotFound, {}};
      for (const std::string& address : lookup.addresses) {
        if (address != "0.0.0.0" && address != "::") return {ProbeKind::RealAddress, address};
      }
      return {ProbeKind::Sunk, {}};
    }
    case platform::HostLookupStatus::no_data: return {ProbeKind::NoData, {}};
    case platform::HostLookupStatus::not_found: return {ProbeKind::NotFound, {}};
    case platform::HostLookupStatus::try_again: return {ProbeKind::Timeout, {}};
    case platform::HostLookupStatus::failed: return {ProbeKind::Error, lookup.error};
  }
  return {ProbeKind::Error, lookup.error};
}

ProbeOutcome resolve_host(platform::HostResolver& resolver, std::string_view name) {
  return probe_outcome(resolver.lookup(name));
}

bool dns_path_probe(platform::HostResolver& resolver) {
  for (const std::string_view name : kDnsPathNames) {
    const platform::HostLookup lookup = resolver.lookup(name);
    if (lookup.status == platform::HostLookupStatus::resolved && !lookup.addresses.empty()) return true;
  }
  return false;
}

SelfCheckHooks system_self_check_hooks(std::function<void(std::string)> write_log, platform::HostResolver& resolver) {
  SelfCheckHooks hooks;
  hooks.dns_path_probe = [&resolver] { return dns_path_probe(resolver); };
  hooks.resolve_host = [&resolver](std::string_view name) { return resolve_host(resolver, name); };
  hooks.notify_dns_client = [write_log] { notify_dns_client("probe", write_log); };
  hooks.register_dns = register_dns;
  hooks.wait = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  hooks.set_switch_off = [](std::string_view reason) {
    platform::FileRegistry registry = platform::system_registry();
    return set_wildcard_switch_off(registry, reason);
  };
  hooks.write_log = std::move(write_log);
  hooks.version = tallowen::config::kVersion;
  return hooks;
}

void nrpt_self_check(const SelfCheckRequest& request, const SelfCheckHooks& hooks) {
  const auto path = guarded(hooks.dns_path_probe);
  const bool dns_path = path && *path;
  const std::string_view what = what_text(request.written);

  AttemptVerdict verdict;
  std::string observed;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (generation_moved(request)) return log_abandoned(request, hooks);
    if (attempt == 1) {
      hooks.wait(std::chrono::seconds(2));
    } else if (attempt == 2) {
      static_cast<void>(guarded(hooks.notify_dns_client));
      hooks.wait(std::chrono::seconds(2));
    } else {
      static_cast<void>(guarded(hooks.register_dns));
      hooks.wait(std::chrono::seconds(3));
    }
    const uint64_t nonce = probe_nonce();
    const ProbeOutcome outcome = resolve_within(hooks, probe_name(nonce, request.root));
    const bool reached = request.sink_stats->last_probe.load() == nonce;
    observed = fmt::format("{}, reached the sink: {}, dns path: {}", debug_form(outcome), reached, dns_path);
    verdict = decide_attempt(request.written, reached, outcome, dns_path);
    if (verdict.kind == VerdictKind::Effective) {
      if (request.written) request.proven_generation->store(request.generation);
      hooks.write_log(fmt::format("nrpt effective ({}): probe under {} = {}", what, request.root, observed));
      return;
    }
  }
  if (generation_moved(request)) return log_abandoned(request, hooks);
  if (verdict.kind == VerdictKind::Inconclusive) {
    // Written rules stay in place but unproven: the hosts block does not leave their names to them.
    const std::string_view outcome = request.written
                                         ? "the layer stays untrusted: the hosts block keeps the front doors"
                                         : "leaving the layer as it is";
    hooks.write_log(fmt::format("nrpt self-check inconclusive ({}) under {}: {} ({}); {}", what, request.root,
                                verdict.detail, observed, outcome));
    return;
  }
  const std::string reason =
      verdict.kind == VerdictKind::FailOpen
          ? fmt::format("proven fail-open after {}: a name covered by a rule resolved anyway under {} ({})", what,
                        request.root, observed)
          : fmt::format("proven over-block: a name still reaches the sink after its rule was removed under {} ({})",
                        request.root, observed);
  hooks.write_log(fmt::format("nrpt ineffective: {}; disabling the wildcard layer on this machine", reason));
  const std::string stored = fmt::format("{} [{}]", reason, hooks.version);
  const auto recorded = guarded([&] { return hooks.set_switch_off(stored); });
  std::optional<std::string> error;
  if (!recorded) error = recorded.error();
  else if (!*recorded) error = recorded->error().text;
  if (error) {
    hooks.write_log(fmt::format("nrpt: could not record the switch ({}); the layer will retry next session", *error));
  }
}

void spawn_self_check(SelfCheckRequest request, SelfCheckHooks hooks) {
  try {
    std::thread([request = std::move(request), hooks = std::move(hooks)] {
      try {
        nrpt_self_check(request, hooks);
      } catch (const std::exception& error) {
        hooks.write_log(fmt::format("nrpt self-check failed: {}", error.what()));
      }
    }).detach();
  } catch (const std::exception& error) {
    hooks.write_log(fmt::format("nrpt self-check could not start: {}", error.what()));
  }
}

}  // namespace tallowen::dns
