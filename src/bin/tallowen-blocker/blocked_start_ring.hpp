// Blocked starts: the record that the service terminated a blocked process of a live order with a session id,
// collected by the desktop application for its study-room reports. The ring keeps at most 256, oldest first,
// never on disk. Each is tied to one version of one order by the order's fingerprint, so it dies with its
// order's end, removal or any change to it, and after 30 s.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "records/pipe.hpp"

namespace tallowen::blocker {

inline constexpr std::size_t kRingCapacity = 256;
inline constexpr uint64_t kBlockedStartLifetimeMs = 30'000;  // a blocked start stays while it is younger than this
inline constexpr std::size_t kMaxObservationIds = 64;
inline constexpr std::string_view kInvalidObservationRequest = "Invalid enforcement observation request";

// SHA-256 of an order's compact JSON.
using Fingerprint = std::array<unsigned char, 32>;

struct BlockedStartRecord {
  Fingerprint fingerprint{};  // of the order it is charged to, as the order stood then
  uint64_t id = 0;            // the order's session id, never 0
  uint64_t observed_at_ms = 0;
  std::optional<uint32_t> uid = std::nullopt;  // the order's sender: the one user who may take it, and root

  bool operator==(const BlockedStartRecord&) const = default;
};

using BlockedStartRing = std::deque<BlockedStartRecord>;

// The digest of the order in its record form (all six keys, in order). Any change to any field changes it.
Fingerprint entry_fingerprint(const tallowen::records::AppEnforceEntry& order);

// True while `from_ms` <= now < `until_ms`.
bool is_live(const tallowen::records::AppEnforceEntry& order, uint64_t now);

// Drops every blocked start from the future, 30,000 ms old or older, or whose order (same non-zero id, live at `now`,
// same fingerprint) is no longer in the list; the rest keep their order.
void prune_blocked_starts(BlockedStartRing& ring, uint64_t now,
                          std::span<const tallowen::records::AppEnforceEntry> orders);

// Prunes, then appends each new blocked start unless the ring holds one with the same fingerprint and id (the
// held one keeps its older time); a full ring drops its oldest first.
void record_blocked_starts(BlockedStartRing& ring, std::span<const BlockedStartRecord> new_starts,
                           std::span<const tallowen::records::AppEnforceEntry> orders, uint64_t now);

// At most 64 ids, none of them 0.
bool valid_observation_ids(std::span<const uint64_t> ids);

// Prunes, then removes and returns the blocked starts of the given session ids that belong to `sender` (root: all),
// oldest first; other users' stay. More than 64 ids, or an id 0, is refused with the text above and leaves
// the ring untouched, not even pruned.
tallowen::Result<std::vector<tallowen::records::BlockedStart>> take_blocked_starts(
    BlockedStartRing& ring, std::span<const uint64_t> ids, std::span<const tallowen::records::AppEnforceEntry> orders,
    uint64_t now, uint32_t sender);

}  // namespace tallowen::blocker
