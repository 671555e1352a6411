// The enforcement tick: once a second it turns the stored orders into effects on the machine. Each pass drops
// ended orders (and writes the state file when it did, or while an earlier write failed), keeps the hosts
// block equal to the live sites (with a growing pause after failures, a read-back every 20 passes and at most
// three repairs), publishes the wildcard roots of the live sites, drives the DNS policy (wildcard) layer,
// terminates running processes that a started order blocks and records the blocked starts that study rooms collect.
// What the started orders block is also handed to the program-start watcher, which ends a blocked program as
// it starts; the pass is its backstop. Every pass re-derives everything from the store, so a SetApps needs no
// other signal.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "blocked_start_ring.hpp"
#include "layer_state.hpp"
#include "platform/process_table.hpp"
#include "blocking/process.hpp"
#include "records/pipe.hpp"
#include "service_shared.hpp"
#include "wildcard_step.hpp"

namespace tallowen::blocker {

inline constexpr std::chrono::milliseconds kTickPeriod{1'000};
inline constexpr uint64_t kReadBackEveryPasses = 20;
inline constexpr uint64_t kSinkStatsEveryPasses = 60;
inline constexpr uint64_t kSinkGracePasses = 30;
inline constexpr std::size_t kLargeHostsBlockLines = 5'000;

// What the started orders call for. Derived again only when the stored orders change or one of them starts,
// never copied by a pass; what they block is shared with the program-start watcher as it is.
struct PassOrders {
  std::shared_ptr<const KillOrders> kill = std::make_shared<const KillOrders>();
  std::vector<std::string> sites;  // of the started orders: normalised, sorted, unique
};

// A protected program named by an order: its sender, its session id and the name as the order gives it.
using ProtectedName = std::tuple<std::optional<uint32_t>, uint64_t, std::string>;

// What the tick keeps from one pass to the next; a restarted service starts again from these values.
struct TickState {
  uint64_t pass = 0;  // the seconds of run time, counted at the start of each pass; the time base of the layers
  blocker::LayerState hosts_layer;
  std::vector<std::string> last_sites = blocker::sentinel_list();  // last published to the live roots
  bool had_roots = false;
  uint64_t sink_grace_until = 0;  // the sink stays wanted until this pass after the last root went
  uint32_t first_login_uid = tallowen::platform::first_login_uid();  // users below it are system accounts
  PassOrders orders;
  bool orders_stored = false;                // the store held an order at the last pass
  std::optional<uint64_t> orders_revision;   // the store's revision `orders` were derived from
  uint64_t next_start_ms = 0;                // when the next stored order starts: derived again then
  std::vector<std::string> last_raw_sites;   // the sites of the started orders as stored, when last derived
  std::set<ProtectedName> protected_named;   // already logged, for the orders of the last derivation
  blocker::WildcardState wildcard;      // the DNS policy layer
  // After a kill pass that ended nothing: the orders and the process table's version it saw. Passes skip the
  // processes while both stay the same.
  std::shared_ptr<const KillOrders> unmatched_orders;
  std::optional<uint64_t> unmatched_version;
};

// How many passes the tick may let go by before the next one: 1 while anything is to be enforced or retried;
// with no order stored and every layer as it should be, up to the next read-back of the rules (or the next
// retry of a failed write), since nothing else can change before a request wakes it.
uint64_t passes_until_needed(const TickState& state, const ServiceShared& shared);

// One pass at `now` (wall milliseconds), `periods` seconds of run time after the last (0 for a pass woken by a
// request within the second of the last: it runs that pass again, so that every timing counted in passes keeps
// its length however many requests come). Processes are listed and terminated through `processes`.
void run_pass(TickState& state, const ServiceShared& shared, uint64_t now,
              tallowen::platform::ProcessTable& processes = tallowen::platform::system_process_table(),
              uint64_t periods = 1);

// The blocked starts of one kill pass: at most one per order of the live snapshot that is still stored unchanged (same
// id, live at the kill time, same fingerprint) and one of whose executables was killed in a process its sender
// may signal.
std::vector<blocker::BlockedStartRecord> observe_blocked_starts(
    std::span<const tallowen::records::AppEnforceEntry> live_snapshot,
    std::span<const tallowen::records::AppEnforceEntry> current_orders,
    std::span<const tallowen::blocking::ProcessEntry> killed, uint64_t kill_time, uint32_t first_login_uid);

// Charges killed processes to the live orders as blocked starts (see observe_blocked_starts) and logs the kill.
void charge_kills(const ServiceShared& shared, std::span<const tallowen::records::AppEnforceEntry> live,
                  std::span<const tallowen::blocking::ProcessEntry> killed, uint32_t first_login_uid);

// The same for the program-start watcher, which never waits for the store's lock: the blocked starts are handed over,
// to be recorded by the next pass or TakeBlockedStarts (an order changed since gets none).
void hand_over_kills(const ServiceShared& shared, std::span<const tallowen::records::AppEnforceEntry> live,
                     std::span<const tallowen::blocking::ProcessEntry> killed, uint32_t first_login_uid);

// ["name", "other" (rule "other.exe")]: each process by its image name, with the blocklist name it matched when
// that differs; names quoted, quotes and backslashes escaped, control characters written as escapes.
std::string format_killed_names(std::span<const tallowen::blocking::ProcessEntry> killed);

// Starts the tick on its own thread: the first pass at once, then one a second, skipping missed ticks (the pass
// number still counts the seconds); with nothing to do it sleeps until a request changes the orders or the
// next pass that is needed, and a request that changes them runs a pass at once (the pass number does not
// move within a second). Requesting a stop ends it at its next wait; a pass under way finishes first.
std::jthread spawn_enforcement_tick(ServiceShared shared);

}  // namespace tallowen::blocker
