// The cells the service's tasks share, created once by serve: the enforcement store (connection tasks and the
// tick), the flags by which the tick asks for the sink resolver and learns whether it is live, the wildcard roots
// of the live sites, the sink resolver's counters, the generation of the DNS policy rules that self-checks
// compare against and the last generation a self-check proved effective, and what the started orders block (for
// the program-start watcher). Each cell is a shared
// handle that lives as long as its last holder.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "blocking/process.hpp"
#include "dns/sink_supervisor.hpp"
#include "enforcement_store.hpp"
#include "platform/event.hpp"
#include "platform/wake_signal.hpp"
#include "records/pipe.hpp"

namespace tallowen::blocker {

using tallowen::dns::LiveRootsCell;
using tallowen::dns::SinkStats;

// The program names the started orders block, each with the senders naming it, and the live orders the kills
// are charged to; replaced whole by the tick when they change.
struct KillOrders {
  tallowen::blocking::NameSenders executables;
  std::vector<tallowen::records::AppEnforceEntry> live;

  bool operator==(const KillOrders&) const = default;
};

struct KillOrdersCell {
  std::mutex mutex;
  std::shared_ptr<const KillOrders> value = std::make_shared<const KillOrders>();
  tallowen::platform::WakeSignal changed;  // notified at each replacement: the watcher subscribes or not
  // While the watcher is subscribed: set at each replacement (and at a stop), ending its wait.
  std::shared_ptr<tallowen::platform::Event> unwatch;
};

struct ServiceShared {
  std::shared_ptr<blocker::StoreCell> store = std::make_shared<blocker::StoreCell>();
  std::shared_ptr<std::atomic<bool>> sink_wanted = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> sink_live = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<LiveRootsCell> live_roots = std::make_shared<LiveRootsCell>();
  std::shared_ptr<SinkStats> sink_stats = std::make_shared<SinkStats>();
  std::shared_ptr<KillOrdersCell> kill_orders = std::make_shared<KillOrdersCell>();
  std::shared_ptr<std::atomic<uint64_t>> rules_generation = std::make_shared<std::atomic<uint64_t>>(1);
  std::shared_ptr<std::atomic<uint64_t>> proven_generation = std::make_shared<std::atomic<uint64_t>>(0);  // 0: none
  std::shared_ptr<tallowen::dns::SupervisorWake> sink_wake = std::make_shared<tallowen::dns::SupervisorWake>();

  // The cells the sink supervisor works with.
  tallowen::dns::SinkCells sink_cells() const { return {sink_wanted, sink_live, live_roots, sink_stats, sink_wake}; }
};

}  // namespace tallowen::blocker
