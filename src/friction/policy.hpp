// The web-friction exchange: the blocked-site policy that the session engine publishes and the web-friction
// thread reads, and the queue of redirect records that the thread fills and the session tick drains.
//
// The policy is one immutable record, swapped whole; readers keep the reference they took. The publisher and
// both queue operations try their lock once and never wait; the reader waits at most for a pointer swap.
// Times here are on the exchange's own monotonic base (`now_ms`), never wall-clock time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "platform/wake_signal.hpp"

namespace tallowen::friction {

// One running session with sites, named by its process-local runtime id.
struct FrictionEntry {
  std::vector<std::string> sites;
  uint64_t session_id = 0;
  bool operator==(const FrictionEntry&) const = default;
};

struct FrictionPolicy {
  std::vector<std::string> roots;           // wildcard roots of the site union
  std::vector<std::string> never_block;     // protected entries at or under a root, as written, sorted
  std::vector<std::string> expanded_hosts;  // names matched exactly
  std::vector<FrictionEntry> entries;       // in the publisher's order
  uint64_t generation = 0;
  uint64_t built_at_ms = 0;
};

// One redirect: the runtime ids of the sessions it is charged to, ascending.
using RedirectRecord = std::vector<uint64_t>;

// Policy no longer accepted once this long has passed since the last publish.
inline constexpr uint64_t kPolicyFreshMs = 30'000;
// Most redirect records waiting for the session tick.
inline constexpr std::size_t kMaxPendingRedirects = 64;

// The exchange's cells. The application uses the one process-wide instance (`friction_exchange`).
class FrictionExchange {
 public:
  // `clock`: where the monotonic time comes from; null means the process clock.
  explicit FrictionExchange(const tallowen::platform::Clock* clock = nullptr);

  // Milliseconds since this exchange first read the time, plus 1 (never 0), saturating.
  uint64_t now_ms();

  // Makes (sorted union of sites, entries) the policy. The same input as last time only refreshes the
  // policy's time; a new one builds and installs a new policy and wakes the web-friction thread.
  void publish(std::span<const std::string> sites, std::span<const FrictionEntry> entries);

  // The current policy, or none: while exiting, during or after a failed rebuild, when not refreshed within
  // 30,000 ms of now_ms, when replaced meanwhile, or when it blocks nothing.
  std::shared_ptr<const FrictionPolicy> current(uint64_t now_ms) const;

  // Queues the ids of the sessions whose own sites block the host; dropped when the queue is busy or full.
  void record_hits(std::string_view host, const FrictionPolicy& policy);
  // Drains the queue, oldest first; empty when it is busy.
  std::vector<RedirectRecord> take_hits();

  // The web-friction thread's wake-up signal, which keeps one pending wake. A publish wakes the thread only
  // after `attach_thread`.
  void attach_thread();
  // Waits for a wake or the limit; true when woken (a pending wake returns at once).
  bool park(std::chrono::milliseconds limit);

 private:

  const tallowen::platform::Clock* clock_;
  std::once_flag epoch_once_;
  int64_t epoch_ns_ = 0;

  mutable std::shared_mutex policy_mutex_;
  std::shared_ptr<const FrictionPolicy> policy_;
  std::atomic<uint64_t> generation_{0};
  std::atomic<bool> dirty_{false};
  std::atomic<uint64_t> refreshed_ms_{0};
  std::atomic<uint64_t> policy_hash_{0};

  std::mutex hits_mutex_;
  std::vector<RedirectRecord> hits_;

  std::atomic<bool> thread_attached_{false};
  tallowen::platform::WakeSignal wake_;
};

// The process-wide exchange shared by the session engine and the web-friction thread.
FrictionExchange& friction_exchange();

// The calls of the session engine and the web-friction thread, on the process-wide exchange.
void publish_friction_policy(std::span<const std::string> sites, std::span<const FrictionEntry> entries);
std::shared_ptr<const FrictionPolicy> current_friction_policy(uint64_t now_ms);
uint64_t friction_now_ms();
void record_friction_hits(std::string_view host, const FrictionPolicy& policy);
std::vector<RedirectRecord> take_friction_hits();

// True when the policy's lists block the host (lower case, no trailing dots): never for a protected name,
// else for a root or a name under one, or a name listed exactly.
bool protected_host_check(std::string_view host, std::span<const std::string> roots,
                          std::span<const std::string> never_block, std::span<const std::string> expanded_hosts);

// FNV-1a over each site, an empty separator, then each entry's id and sites and a separator, each string
// followed by a line feed; the lowest bit set, so it is never 0.
uint64_t policy_input_hash(std::span<const std::string> sites, std::span<const FrictionEntry> entries);

}  // namespace tallowen::friction
