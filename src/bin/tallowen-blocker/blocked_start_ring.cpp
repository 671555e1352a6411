#include "blocked_start_ring.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include <sodium.h>

namespace tallowen::blocker {

namespace {

using tallowen::records::AppEnforceEntry;
using tallowen::records::BlockedStart;

static_assert(sizeof(Fingerprint) == crypto_hash_sha256_BYTES);

}  // namespace

Fingerprint entry_fingerprint(const AppEnforceEntry& order) {
  const std::string text = tallowen::records::write_text(order);
  Fingerprint digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return digest;
}

bool is_live(const AppEnforceEntry& order, uint64_t now) { return order.from_ms <= now && now < order.until_ms; }

void prune_blocked_starts(BlockedStartRing& ring, uint64_t now, std::span<const AppEnforceEntry> orders) {
  // Digests are made only for orders a blocked start points at, and once per order in this call.
  std::vector<std::optional<Fingerprint>> digests(orders.size());
  const auto still_valid = [&](const BlockedStartRecord& start) {
    if (start.observed_at_ms > now || now - start.observed_at_ms >= kBlockedStartLifetimeMs) return false;
    if (start.id == 0) return false;
    for (std::size_t i = 0; i < orders.size(); ++i) {
      const AppEnforceEntry& order = orders[i];
      if (order.id != start.id || !is_live(order, now)) continue;
      if (!digests[i]) digests[i] = entry_fingerprint(order);
      if (*digests[i] == start.fingerprint) return true;
    }
    return false;
  };
  std::erase_if(ring, [&](const BlockedStartRecord& start) { return !still_valid(start); });
}

void record_blocked_starts(BlockedStartRing& ring, std::span<const BlockedStartRecord> new_starts,
                           std::span<const AppEnforceEntry> orders, uint64_t now) {
  prune_blocked_starts(ring, now, orders);
  for (const BlockedStartRecord& start : new_starts) {
    const bool held = std::any_of(ring.begin(), ring.end(), [&](const BlockedStartRecord& kept) {
      return kept.fingerprint == start.fingerprint && kept.id == start.id;
    });
    if (held) continue;
    if (ring.size() >= kRingCapacity) ring.pop_front();
    ring.push_back(start);
  }
}

bool valid_observation_ids(std::span<const uint64_t> ids) {
  return ids.size() <= kMaxObservationIds && std::find(ids.begin(), ids.end(), 0) == ids.end();
}

tallowen::Result<std::vector<BlockedStart>> take_blocked_starts(BlockedStartRing& ring, std::span<const uint64_t> ids,
                                                                std::span<const AppEnforceEntry> orders, uint64_t now,
                                                                uint32_t sender) {
  if (!valid_observation_ids(ids)) return tallowen::fail(std::string(kInvalidObservationRequest));
  prune_blocked_starts(ring, now, orders);
  std::vector<BlockedStart> taken;
  std::erase_if(ring, [&](const BlockedStartRecord& start) {
    if (std::find(ids.begin(), ids.end(), start.id) == ids.end()) return false;
    if (sender != 0 && start.uid != sender) return false;
    taken.push_back(BlockedStart{start.id, start.observed_at_ms});
    return true;
  });
  return taken;
}

}  // namespace tallowen::blocker
