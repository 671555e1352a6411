#include "friction/policy.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "runtime/app.hpp"
#include "blocking/expand.hpp"

namespace tallowen::friction {

namespace {

constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

void hash_line(uint64_t& hash, std::string_view text) {
  for (const char byte : text) {
    hash ^= static_cast<unsigned char>(byte);
    hash *= kFnvPrime;
  }
  hash ^= static_cast<unsigned char>('\n');
  hash *= kFnvPrime;
}

// The three lists of a policy for these sites.
struct BlockLists {
  std::vector<std::string> roots;
  std::vector<std::string> never_block;
  std::vector<std::string> expanded_hosts;
};

BlockLists block_lists(std::span<const std::string> sites) {
  BlockLists lists;
  lists.roots = blocking::wildcard_roots(sites);
  lists.never_block = blocking::protected_hosts_under(lists.roots);
  lists.expanded_hosts = blocking::expand_hosts(sites, lists.roots).hosts;
  return lists;
}

}  // namespace

uint64_t policy_input_hash(std::span<const std::string> sites, std::span<const FrictionEntry> entries) {
  uint64_t hash = kFnvOffsetBasis;
  for (const std::string& site : sites) hash_line(hash, site);
  hash_line(hash, "");
  for (const FrictionEntry& entry : entries) {
    hash_line(hash, fmt::format("{}", entry.session_id));
    for (const std::string& site : entry.sites) hash_line(hash, site);
    hash_line(hash, "");
  }
  return hash | 1;
}

bool protected_host_check(std::string_view host, std::span<const std::string> roots,
                          std::span<const std::string> never_block, std::span<const std::string> expanded_hosts) {
  if (blocking::is_protected_host(host)) return false;
  if (blocking::matches_domain_list(host, never_block)) return false;
  if (blocking::under_any_root(host, roots)) return true;
  return std::ranges::find(expanded_hosts, host) != expanded_hosts.end();
}

FrictionExchange::FrictionExchange(const tallowen::platform::Clock* clock) : clock_(clock) {}

uint64_t FrictionExchange::now_ms() {
  const tallowen::platform::Clock& source = clock_ != nullptr ? *clock_ : tallowen::platform::clock();
  const int64_t now_ns = source.monotonic_ns();
  std::call_once(epoch_once_, [&] { epoch_ns_ = now_ns; });
  const uint64_t elapsed_ms = now_ns > epoch_ns_ ? static_cast<uint64_t>(now_ns - epoch_ns_) / 1'000'000 : 0;
  return elapsed_ms == std::numeric_limits<uint64_t>::max() ? elapsed_ms : elapsed_ms + 1;
}

void FrictionExchange::publish(std::span<const std::string> sites, std::span<const FrictionEntry> entries) {
  const uint64_t now = now_ms();
  const uint64_t hash = policy_input_hash(sites, entries);
  if (hash == policy_hash_.load() && !dirty_.load()) {
    refreshed_ms_.store(now);
    return;
  }

  dirty_.store(true);
  refreshed_ms_.store(now);
  BlockLists lists = block_lists(sites);
  auto policy = std::make_shared<FrictionPolicy>();
  policy->roots = std::move(lists.roots);
  policy->never_block = std::move(lists.never_block);
  policy->expanded_hosts = std::move(lists.expanded_hosts);
  policy->entries.assign(entries.begin(), entries.end());
  policy->generation = generation_.fetch_add(1) + 1;
  policy->built_at_ms = now;

  // A reader holding the lock means the new policy is dropped; the flag stays set until a later publish.
  std::unique_lock lock(policy_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  policy_ = std::move(policy);
  lock.unlock();
  policy_hash_.store(hash);
  dirty_.store(false);
  if (thread_attached_.load()) wake_.notify();
}

std::shared_ptr<const FrictionPolicy> FrictionExchange::current(uint64_t now_ms) const {
  if (runtime::APP_EXITING.load()) return nullptr;
  if (dirty_.load()) return nullptr;
  const uint64_t refreshed = refreshed_ms_.load();
  if (refreshed == 0 || (now_ms > refreshed && now_ms - refreshed > kPolicyFreshMs)) return nullptr;

  std::shared_ptr<const FrictionPolicy> policy;
  {
    std::shared_lock lock(policy_mutex_);
    policy = policy_;
  }
  if (policy == nullptr || dirty_.load() || policy->generation != generation_.load()) return nullptr;
  if (policy->roots.empty() && policy->expanded_hosts.empty()) return nullptr;
  return policy;
}

void FrictionExchange::record_hits(std::string_view host, const FrictionPolicy& policy) {
  RedirectRecord ids;
  for (const FrictionEntry& entry : policy.entries) {
    const BlockLists lists = block_lists(entry.sites);
    if (protected_host_check(host, lists.roots, lists.never_block, lists.expanded_hosts)) {
      ids.push_back(entry.session_id);
    }
  }
  std::ranges::sort(ids);
  ids.erase(std::ranges::unique(ids).begin(), ids.end());
  if (ids.empty()) return;

  std::unique_lock lock(hits_mutex_, std::try_to_lock);
  if (!lock.owns_lock() || hits_.size() >= kMaxPendingRedirects) return;
  hits_.push_back(std::move(ids));
}

std::vector<RedirectRecord> FrictionExchange::take_hits() {
  std::unique_lock lock(hits_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return {};
  return std::exchange(hits_, {});
}

void FrictionExchange::attach_thread() { thread_attached_.store(true); }

bool FrictionExchange::park(std::chrono::milliseconds limit) { return wake_.wait_for(limit); }

FrictionExchange& friction_exchange() {
  // Never destroyed: the friction thread is detached and may still read the policy while the process exits.
  static FrictionExchange& exchange = *new FrictionExchange();
  return exchange;
}

void publish_friction_policy(std::span<const std::string> sites, std::span<const FrictionEntry> entries) {
  friction_exchange().publish(sites, entries);
}

std::shared_ptr<const FrictionPolicy> current_friction_policy(uint64_t now_ms) {
  return friction_exchange().current(now_ms);
}

uint64_t friction_now_ms() { return friction_exchange().now_ms(); }

void record_friction_hits(std::string_view host, const FrictionPolicy& policy) {
  friction_exchange().record_hits(host, policy);
}

std::vector<RedirectRecord> take_friction_hits() { return friction_exchange().take_hits(); }

}  // namespace tallowen::friction
