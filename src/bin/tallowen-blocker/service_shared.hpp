// The cells the service's tasks share, created once by serve: the enforcement store (connection tasks and the
// tick), the flag by which the tick asks for the sink resolver, the wildcard roots of the live sites, and the
// sink resolver's query counters. Each cell is a shared handle that lives as long as its last holder.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "enforcement_store.hpp"

namespace tallowen_blocker {

// The wildcard roots of the live sites and the protected hosts under them, replaced together by the tick.
struct LiveRoots {
  std::vector<std::string> roots;
  std::vector<std::string> exemptions;
};

struct LiveRootsCell {
  std::shared_mutex mutex;
  LiveRoots value;
};

// Queries the sink resolver answered since the tick last took the counts.
struct SinkStats {
  std::atomic<uint64_t> sunk{0};
  std::atomic<uint64_t> nodata{0};
  std::atomic<uint64_t> refused{0};
  std::atomic<uint64_t> malformed{0};
};

struct ServiceShared {
  std::shared_ptr<enforcement_store::StoreCell> store = std::make_shared<enforcement_store::StoreCell>();
  std::shared_ptr<std::atomic<bool>> sink_wanted = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<LiveRootsCell> live_roots = std::make_shared<LiveRootsCell>();
  std::shared_ptr<SinkStats> sink_stats = std::make_shared<SinkStats>();
};

}  // namespace tallowen_blocker
