#include "tick.hpp"

#include <algorithm>
#include <exception>
#include <iterator>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "blocking/domain.hpp"
#include "enforcement_store.hpp"
#include "blocking/expand.hpp"
#include "blocking/hosts.hpp"
#include "blocking/package_sources.hpp"
#include "platform/utf8.hpp"
#include "service_log.hpp"
#include "ticker.hpp"

namespace tallowen::blocker {

namespace {

using tallowen::blocking::HostsError;
using tallowen::blocking::ProcessEntry;
using tallowen::records::AppEnforceEntry;
using blocker::RepairVerdict;
using blocker::write_log;

// The names of one started order that it may have ended; a protected program it names is logged once per
// name and order (`named` collects them for the next derivation).
std::vector<std::string> names_to_end(const AppEnforceEntry& order, const std::set<ProtectedName>& logged,
                                      std::set<ProtectedName>& named) {
  std::vector<std::string> names;
  names.reserve(order.executables.size());
  for (const std::string& name : order.executables) {
    if (!tallowen::blocking::names_protected_process(name)) {
      names.push_back(name);
      continue;
    }
    ProtectedName key{order.uid, order.id, name};
    if (!logged.contains(key) && !named.contains(key)) {
      const std::string line = fmt::format("order {} of uid {} names the protected program \"{}\": never ended",
                                           order.id, order.uid ? fmt::to_string(*order.uid) : "unknown",
                                           blocker::outside_text(name));
      if (order.uid) blocker::write_user_log(*order.uid, line);
      else write_log(line);
    }
    named.insert(std::move(key));
  }
  return names;
}

// Derives what the started orders call for, from copies taken under the store's lock.
void derive_pass_orders(TickState& state, std::vector<AppEnforceEntry> started) {
  PassOrders orders;
  KillOrders kill;
  std::set<ProtectedName> named;
  std::vector<std::string> sites;
  for (const AppEnforceEntry& order : started) {
    tallowen::blocking::add_order_names(kill.executables, names_to_end(order, state.protected_named, named),
                                        order.uid);
    sites.insert(sites.end(), order.sites.begin(), order.sites.end());
  }
  state.protected_named = std::move(named);
  for (AppEnforceEntry& order : started) {
    if (order.id != 0) kill.live.push_back(std::move(order));
  }
  orders.kill = std::make_shared<const KillOrders>(std::move(kill));
  // Normalising thousands of sites costs more than the rest of a pass: done again only when they changed.
  if (sites != state.last_raw_sites) {
    // A block begins or changes: the machine's package sources are read again, so they stay reachable.
    tallowen::blocking::refresh_package_sources();
    orders.sites = tallowen::blocking::normalize_sites(sites);
    std::sort(orders.sites.begin(), orders.sites.end());
    orders.sites.erase(std::unique(orders.sites.begin(), orders.sites.end()), orders.sites.end());
    state.last_raw_sites = std::move(sites);
  } else {
    orders.sites = std::move(state.orders.sites);
  }
  state.orders = std::move(orders);
}

struct Refresh {
  bool derived = false;  // the pass orders were derived again
  bool unsaved = false;  // the state file does not hold the orders yet
};

// The store's part of a pass, under its lock: ended orders removed and the blocked starts pruned; when the orders
// changed or one of them started, the started ones are copied and derived again after the lock.
Refresh refresh_pass_orders(TickState& state, blocker::StoreCell& cell, uint64_t now) {
  std::optional<std::vector<AppEnforceEntry>> started;
  bool unsaved = false;
  {
    std::lock_guard lock(cell.mutex);
    auto& store = cell.store;
    blocker::remove_ended_orders(cell, now);
    state.orders_stored = !store.entries.empty();
    unsaved = store.unsaved();
    blocker::record_handed_over_blocked_starts(cell, now);
    blocker::prune_blocked_starts(store.blocked_starts, now, store.entries);
    if (state.orders_revision != store.revision || now >= state.next_start_ms) {
      // Every order left is live once started: the ended ones were just removed.
      state.orders_revision = store.revision;
      state.next_start_ms = tallowen::records::kNoEndMs;
      started.emplace();
      for (const AppEnforceEntry& order : store.entries) {
        if (order.from_ms <= now) started->push_back(order);
        else state.next_start_ms = std::min(state.next_start_ms, order.from_ms);
      }
    }
  }
  if (started) derive_pass_orders(state, std::move(*started));
  return {started.has_value(), unsaved};
}

// A changed site list publishes its wildcard roots for the sink resolver.
void publish_live_roots(TickState& state, const ServiceShared& shared, const std::vector<std::string>& sites) {
  if (sites == state.last_sites) return;
  std::vector<std::string> roots = tallowen::blocking::wildcard_roots(sites);
  std::vector<std::string> exemptions = tallowen::blocking::protected_hosts_under(roots);
  if (roots.empty() && state.had_roots) state.sink_grace_until = state.pass + kSinkGracePasses;
  state.had_roots = !roots.empty();
  shared.live_roots->replace(roots, exemptions);
  state.last_sites = sites;
}

std::string_view retry_suffix(const HostsError& error) {
  return error.kind == HostsError::Kind::Utf16 ? " (not retried until the site set changes)"
                                               : " (retrying with a growing pause)";
}

// Writes or clears the hosts block when the live sites differ from what was written and the retry rules
// allow, then reads it back every 20th pass. True when the file was written.
bool reconcile_hosts_layer(TickState& state, const std::vector<std::string>& sites,
                           std::span<const std::string> carried_roots) {
  blocker::LayerState& layer = state.hosts_layer;
  layer.set_desired(sites);
  bool wrote = false;
  if (sites != layer.applied && !layer.no_retry && state.pass >= layer.next_retry) {
    const bool apply = !sites.empty();
    std::optional<HostsError> failure;
    std::size_t host_lines = 0;
    bool clear_skipped = false;  // a UTF-16 file holds nothing of ours and is left as it is
    if (apply) {
      auto written = tallowen::blocking::apply_hosts_block(sites, carried_roots);
      if (written) host_lines = *written;
      else failure = std::move(written.error());
    } else if (auto cleared = tallowen::blocking::clear_hosts_block(); !cleared) {
      failure = std::move(cleared.error());
    } else {
      clear_skipped = !*cleared;
    }
    if (failure) {
      const bool utf16 = failure->kind == HostsError::Kind::Utf16;
      if (layer.note_failure(state.pass, failure->text(), utf16)) {
        write_log(fmt::format("hosts {} failed: {}{}", apply ? "apply" : "clear", failure->text(),
                              retry_suffix(*failure)));
      }
    } else {
      if (layer.note_success(sites)) write_log("hosts write recovered");
      if (apply) {
        write_log(fmt::format("hosts block: {} domain(s) -> {} host line(s)", sites.size(), host_lines));
        if (host_lines > kLargeHostsBlockLines) {
          write_log(fmt::format("hosts block is large ({} lines > {}): the DNS Client may slow down", host_lines,
                                kLargeHostsBlockLines));
        }
      } else if (!clear_skipped) {
        write_log("hosts block cleared (no live site)");
      }
      wrote = !clear_skipped;
    }
  }

  if (!sites.empty() && sites == layer.applied && state.pass % kReadBackEveryPasses == 0 && !layer.no_retry &&
      !layer.gave_up) {
    auto intact = tallowen::blocking::hosts_block_intact(sites, carried_roots);
    if (!intact) {
      const bool utf16 = intact.error().kind == HostsError::Kind::Utf16;
      if (layer.note_failure(state.pass, intact.error().text(), utf16)) {
        write_log(fmt::format("hosts read-back failed: {}", intact.error().text()));
      }
    } else if (!*intact) {
      switch (layer.note_external_change(state.pass)) {
        case RepairVerdict::Repair:
          write_log("hosts block missing or altered on disk; repairing (external rewrite)");
          break;
        case RepairVerdict::GiveUp:
          write_log(
              "hosts block missing or altered on disk; repairing one last time: an external tool keeps removing it, "
              "giving up until the site set changes");
          break;
        case RepairVerdict::Ignored:
          break;
      }
    }
  }
  return wrote;
}

// Every 60th pass: the sink resolver's counts of the last minute.
void report_sink_stats(const TickState& state, const ServiceShared& shared) {
  if (state.pass % kSinkStatsEveryPasses != 0) return;
  SinkStats& stats = *shared.sink_stats;
  const uint64_t sunk = stats.sunk.exchange(0);
  const uint64_t nodata = stats.nodata.exchange(0);
  const uint64_t refused = stats.refused.exchange(0);
  const uint64_t malformed = stats.malformed.exchange(0);
  if (sunk + nodata + refused + malformed == 0) return;
  write_log(fmt::format("sink: {} sunk, {} nodata, {} refused, {} malformed in the last minute", sunk, nodata,
                        refused, malformed));
}

// "killed N blocked process(es): [...]". A user who starts blocked programs over and over makes the lines:
// they count against that user.
void log_kills(std::span<const ProcessEntry> killed) {
  const uint32_t owner = killed.front().uid;
  const bool one_owner = std::ranges::all_of(killed, [&](const ProcessEntry& process) { return process.uid == owner; });
  const std::string line = fmt::format("killed {} blocked process(es): {}", killed.size(),
                                       blocker::outside_text(format_killed_names(killed)));
  if (one_owner) blocker::write_user_log(owner, line);
  else write_log(line);
}

// Terminates what the started orders block and charges the kills to the live orders as blocked starts. Once a pass
// ended nothing, the processes are looked at again only when the table learnt something or the orders changed.
void kill_pass(TickState& state, const ServiceShared& shared, const std::shared_ptr<const KillOrders>& orders,
               tallowen::platform::ProcessTable& processes) {
  if (state.unmatched_version && orders == state.unmatched_orders && processes.version() == state.unmatched_version) {
    return;
  }
  const std::vector<ProcessEntry> killed =
      tallowen::blocking::terminate_processes_for_senders(orders->executables, state.first_login_uid, processes);
  charge_kills(shared, orders->live, killed, state.first_login_uid);
  state.unmatched_orders = killed.empty() ? orders : nullptr;
  state.unmatched_version = killed.empty() ? processes.version() : std::nullopt;
}

// Hands what the started orders block to the program-start watcher.
void publish_kill_orders(const ServiceShared& shared, const std::shared_ptr<const KillOrders>& orders) {
  {
    std::lock_guard lock(shared.kill_orders->mutex);
    shared.kill_orders->value = orders;
    if (shared.kill_orders->unwatch) shared.kill_orders->unwatch->set();
  }
  shared.kill_orders->changed.notify();
}

}  // namespace

std::vector<blocker::BlockedStartRecord> observe_blocked_starts(std::span<const AppEnforceEntry> live_snapshot,
                                                                std::span<const AppEnforceEntry> current_orders,
                                                                std::span<const ProcessEntry> killed,
                                                                uint64_t kill_time, uint32_t first_login_uid) {
  std::vector<blocker::BlockedStartRecord> starts;
  if (killed.empty() || kill_time == 0) return starts;
  for (const AppEnforceEntry& order : live_snapshot) {
    if (order.id == 0 || !blocker::is_live(order, kill_time)) continue;
    const auto same_order = [&](const blocker::BlockedStartRecord& start) { return start.id == order.id; };
    if (std::any_of(starts.begin(), starts.end(), same_order)) continue;
    const auto sender_may_end = [&](const ProcessEntry& process) {
      return tallowen::blocking::may_signal(order.uid, process.uid, process.mixed_uids, first_login_uid);
    };
    // Orders whose sender may signal none of the ended processes are passed over before anything of them is
    // hashed or copied: another user's large orders must not slow the charging of this user's kills.
    if (std::none_of(killed.begin(), killed.end(), sender_may_end)) continue;
    const blocker::Fingerprint fingerprint = blocker::entry_fingerprint(order);
    // Orders of the id that a SetApps changed while the kill ran are passed over.
    const bool still_stored =
        std::any_of(current_orders.begin(), current_orders.end(), [&](const AppEnforceEntry& stored) {
          return stored.id == order.id && blocker::is_live(stored, kill_time) &&
                 blocker::entry_fingerprint(stored) == fingerprint;
        });
    if (!still_stored) continue;
    const tallowen::blocking::ExeNameSet names = tallowen::blocking::exe_name_set(order.executables);
    // A kill is charged only to an order that could have made it: same name, and its sender may signal the owner.
    const bool blocked_here = std::any_of(killed.begin(), killed.end(), [&](const ProcessEntry& process) {
      return names.contains(process.blocklist_name) && sender_may_end(process);
    });
    if (blocked_here) starts.push_back(blocker::BlockedStartRecord{fingerprint, order.id, kill_time, order.uid});
  }
  return starts;
}

void charge_kills(const ServiceShared& shared, std::span<const AppEnforceEntry> live,
                  std::span<const ProcessEntry> killed, uint32_t first_login_uid) {
  if (killed.empty()) return;
  const uint64_t kill_time = blocker::wall_clock_ms();
  {
    // The kill ran without the lock, so the blocked starts are matched against the orders as they are now.
    std::lock_guard lock(shared.store->mutex);
    auto& store = shared.store->store;
    const std::vector<blocker::BlockedStartRecord> starts =
        observe_blocked_starts(live, store.entries, killed, kill_time, first_login_uid);
    blocker::record_blocked_starts(store.blocked_starts, starts, store.entries, kill_time);
  }
  log_kills(killed);
}

void hand_over_kills(const ServiceShared& shared, std::span<const AppEnforceEntry> live,
                     std::span<const ProcessEntry> killed, uint32_t first_login_uid) {
  if (killed.empty()) return;
  // Matched against the orders the kill was made under; recording them checks them against the orders then.
  const std::vector<blocker::BlockedStartRecord> starts =
      observe_blocked_starts(live, live, killed, blocker::wall_clock_ms(), first_login_uid);
  blocker::hand_over_blocked_starts(*shared.store, starts);
  log_kills(killed);
}

namespace {

std::string quoted_name(std::string_view name) {
  std::string quoted;
  for (const char c : name) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return '"' + tallowen::platform::escape_control_characters(quoted) + '"';
}

}  // namespace

std::string format_killed_names(std::span<const ProcessEntry> killed) {
  std::string text = "[";
  for (std::size_t i = 0; i < killed.size(); ++i) {
    if (i > 0) text += ", ";
    const ProcessEntry& process = killed[i];
    const std::string& image = process.image_name, &rule = process.blocklist_name;
    if (image.empty() || rule.empty() || image == rule) {
      text += quoted_name(image.empty() ? rule : image);
    } else {
      text += quoted_name(image) + " (rule " + quoted_name(rule) + ")";
    }
  }
  text += ']';
  return text;
}

uint64_t passes_until_needed(const TickState& state, const ServiceShared& shared) {
  if (state.orders_stored || !state.orders.sites.empty() || !state.orders.kill->executables.empty()) return 1;
  if (shared.sink_wanted->load() || shared.sink_live->load() || state.pass < state.sink_grace_until) return 1;
  uint64_t passes = kRulesReadBackEveryPasses - state.pass % kRulesReadBackEveryPasses;
  for (const blocker::LayerState* layer : {&state.hosts_layer, &state.wildcard.nrpt_layer}) {
    if (layer->desired == layer->applied || layer->no_retry) continue;
    if (layer->next_retry <= state.pass) return 1;
    passes = std::min(passes, layer->next_retry - state.pass);
  }
  return passes;
}

void run_pass(TickState& state, const ServiceShared& shared, uint64_t now,
              tallowen::platform::ProcessTable& processes, uint64_t periods) {
  state.pass += periods;
  const Refresh refresh = refresh_pass_orders(state, *shared.store, now);
  // Ended orders, and orders a failed write left unsaved: tried on every pass until the file holds them.
  if (refresh.unsaved) static_cast<void>(blocker::save_orders(*shared.store));
  const PassOrders& orders = state.orders;
  if (refresh.derived) {
    publish_kill_orders(shared, orders.kill);
    publish_live_roots(state, shared, orders.sites);
  }

  const blocker::GateResult gate = blocker::wildcard_gate(
      state.wildcard, state.pass, {state.had_roots, state.sink_grace_until}, state.hosts_layer, shared);
  const bool hosts_written = reconcile_hosts_layer(state, orders.sites, gate.carried_roots);
  const bool rules_changed =
      blocker::reconcile_wildcard_layer(state.wildcard, state.pass, orders.sites, gate.allowed, shared);
  if (hosts_written || rules_changed) tallowen::blocking::flush_dns_cache();
  report_sink_stats(state, shared);
  if (!orders.kill->executables.empty()) kill_pass(state, shared, orders.kill, processes);
}

std::jthread spawn_enforcement_tick(ServiceShared shared) {
  return std::jthread([shared = std::move(shared)](std::stop_token stop) {
    TickState state;
    std::string last_failure;
    blocker::run_every(stop, kTickPeriod, shared.store->changed, [&](uint64_t periods) -> uint64_t {
      blocker::write_user_log_summaries();
      // Nothing in a pass ends the tick; whatever escapes is logged once per distinct text and the next pass
      // tries again.
      try {
        run_pass(state, shared, blocker::wall_clock_ms(), tallowen::platform::system_process_table(), periods);
        last_failure.clear();
      } catch (const std::exception& error) {
        if (last_failure != error.what()) {
          last_failure = error.what();
          write_log(fmt::format("enforcement tick pass failed: {}", last_failure));
        }
        return 1;
      }
      return passes_until_needed(state, shared);
    });
  });
}

}  // namespace tallowen::blocker
