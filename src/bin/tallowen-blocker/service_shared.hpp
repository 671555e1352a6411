// The cells the service's tasks share, created once by serve: the enforcement store (connection tasks and the
// tick), the flag by which the tick asks for the sink resolver, the wildcard roots of the live sites, the
// sink resolver's query counters and what the started orders block (for the program-start watcher). Each cell is a shared handle that lives as long as its last holder.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "blocking/process.hpp"
#include "enforcement_store.hpp"
#include "records/pipe.hpp"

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

// The program names the started orders block, each with the senders naming it, and the live orders the kills
// are charged to; replaced whole by the tick when they change.
struct KillOrders {
  app_lib::process::NameSenders executables;
  std::vector<app_lib::records::AppEnforceEntry> live;

  bool operator==(const KillOrders&) const = default;
};

struct KillOrdersCell {
  std::mutex mutex;
  std::shared_ptr<const KillOrders> value = std::make_shared<const KillOrders>();
};

struct ServiceShared {
  std::shared_ptr<enforcement_store::StoreCell> store = std::make_shared<enforcement_store::StoreCell>();
  std::shared_ptr<std::atomic<bool>> sink_wanted = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<LiveRootsCell> live_roots = std::make_shared<LiveRootsCell>();
  std::shared_ptr<SinkStats> sink_stats = std::make_shared<SinkStats>();
  std::shared_ptr<KillOrdersCell> kill_orders = std::make_shared<KillOrdersCell>();
};

}  // namespace tallowen_blocker
