#include "enforcement_store.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <tuple>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/atomic_file.hpp"
#include "platform/program_data.hpp"
#include "platform/utf8.hpp"
#include "service_log.hpp"

namespace tallowen::blocker {

namespace {

using tallowen::records::AppEnforceEntry;
using tallowen::records::kNoEndMs;
namespace records = tallowen::records;

constexpr uint64_t kRenewalHorizonMs = 3'600'000;

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// Whether an old order outlives a SetApps: a hard lock that has not ended (started or not).
bool survives(const AppEnforceEntry& lock, uint64_t now) { return lock.hard && lock.until_ms > now; }

// Whether a stored order is the sender's to replace: its own, or one of no known sender.
bool sent_by(const AppEnforceEntry& order, uint32_t sender) { return !order.uid || *order.uid == sender; }

// Folds a surviving hard lock into the order that renews it, taking the lock's names.
void merge_into(AppEnforceEntry& target, AppEnforceEntry&& lock, uint64_t remaining, uint64_t now, uint64_t cap) {
  target.hard = true;
  if (lock.until_ms != kNoEndMs && target.until_ms == kNoEndMs) target.until_ms = lock.until_ms;
  target.from_ms = std::min(target.from_ms, cap);
  const uint64_t start = std::max(now, target.from_ms);
  if (saturating_sub(target.until_ms, start) < remaining) target.until_ms = saturating_add(start, remaining);
  extend_unique(target.executables, std::move(lock.executables));
  extend_unique(target.sites, std::move(lock.sites));
}

// Removes every order equal to an earlier one. Only orders alike in their scalar fields and list sizes are
// compared in full, so the cost stays linear in the names.
void drop_repeated_orders(std::vector<AppEnforceEntry>& orders) {
  using Key = std::tuple<uint64_t, uint64_t, uint64_t, bool, std::size_t, std::size_t, std::optional<uint32_t>>;
  std::map<Key, std::vector<std::size_t>> kept;
  std::vector<AppEnforceEntry> unique;
  unique.reserve(orders.size());
  for (AppEnforceEntry& order : orders) {
    std::vector<std::size_t>& alike = kept[Key{order.id, order.from_ms, order.until_ms, order.hard,
                                               order.executables.size(), order.sites.size(), order.uid}];
    if (std::any_of(alike.begin(), alike.end(), [&](std::size_t at) { return unique[at] == order; })) continue;
    alike.push_back(unique.size());
    unique.push_back(std::move(order));
  }
  orders = std::move(unique);
}

// The temporary file beside the state file: its extension replaced by "json.tmp".
std::filesystem::path temporary_path(const std::filesystem::path& state_file) {
  std::filesystem::path temp = state_file;
  temp.replace_extension("json.tmp");
  return temp;
}

}  // namespace

std::filesystem::path enforce_file_path() { return tallowen::platform::program_data_dir() / "tallowen-enforce.json"; }

void extend_unique(std::vector<std::string>& target, std::vector<std::string> source) {
  std::unordered_set<std::string_view> present(target.begin(), target.end());
  std::vector<std::size_t> added;
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (present.insert(source[i]).second) added.push_back(i);
  }
  // Moved after the search: the set points into both lists, and growing the target would move its texts.
  present.clear();
  target.reserve(target.size() + added.size());
  for (const std::size_t i : added) target.push_back(std::move(source[i]));
}

tallowen::Result<std::vector<AppEnforceEntry>> admit_orders(std::vector<AppEnforceEntry> sent, uint32_t sender,
                                                            uint64_t now) {
  const uint64_t horizon = saturating_add(now, kMaxAheadMs);
  for (AppEnforceEntry& order : sent) {
    if (order.executables.size() > kMaxNamesPerOrder) {
      return tallowen::fail(fmt::format("order refused: more than {} programs", kMaxNamesPerOrder));
    }
    if (order.sites.size() > kMaxNamesPerOrder) {
      return tallowen::fail(fmt::format("order refused: more than {} sites", kMaxNamesPerOrder));
    }
    if (order.until_ms > horizon) {
      if (order.hard) return tallowen::fail("order refused: a hard lock ends at most 48 hours ahead");
      order.until_ms = horizon;
    }
    order.uid = sender;
  }
  return sent;
}

tallowen::Result<bool> apply_set_apps(std::vector<AppEnforceEntry>& stored, std::vector<AppEnforceEntry> admitted,
                                      uint32_t sender, uint64_t now) {
  // Copies of the sender's surviving locks: the stored orders stay as they are until the result is accepted.
  std::vector<AppEnforceEntry> locks;
  std::size_t others = 0;
  for (const AppEnforceEntry& order : stored) {
    if (!sent_by(order, sender)) {
      ++others;
    } else if (survives(order, now)) {
      locks.push_back(order);
      locks.back().uid = sender;
    }
  }
  std::vector<AppEnforceEntry> merged = merge_app_entries(std::move(locks), std::move(admitted), now);
  if (merged.size() > kMaxOrdersPerUid) {
    return tallowen::fail(fmt::format("orders refused: more than {} orders of one user", kMaxOrdersPerUid));
  }

  // The result: the other senders' orders in store order, then the merged ones.
  std::vector<const AppEnforceEntry*> result;
  result.reserve(others + merged.size());
  for (const AppEnforceEntry& order : stored) {
    if (!sent_by(order, sender)) result.push_back(&order);
  }
  for (const AppEnforceEntry& order : merged) result.push_back(&order);
  std::unordered_set<std::string_view> sites;
  for (const AppEnforceEntry* order : result) {
    for (const std::string& site : order->sites) {
      if (sites.insert(site).second && sites.size() > kMaxSitesInForce) {
        return tallowen::fail(fmt::format("orders refused: more than {} sites would be in force", kMaxSitesInForce));
      }
    }
  }
  if (std::ranges::equal(stored, result, [](const AppEnforceEntry& now_stored, const AppEnforceEntry* next) {
        return now_stored == *next;
      })) {
    return false;
  }

  std::vector<AppEnforceEntry> next;
  next.reserve(result.size());
  for (AppEnforceEntry& order : stored) {
    if (!sent_by(order, sender)) next.push_back(std::move(order));
  }
  next.insert(next.end(), std::make_move_iterator(merged.begin()), std::make_move_iterator(merged.end()));
  stored = std::move(next);
  return true;
}

std::vector<AppEnforceEntry> merge_app_entries(std::vector<AppEnforceEntry> old_orders,
                                               std::vector<AppEnforceEntry> new_orders, uint64_t now) {
  std::vector<AppEnforceEntry> merged = std::move(new_orders);
  merged.reserve(merged.size() + old_orders.size());
  const uint64_t cap = saturating_add(now, kRenewalHorizonMs);
  for (AppEnforceEntry& lock : old_orders) {
    // Soft orders and ended hard locks are replaced; a hard lock that has not started yet survives too.
    if (!survives(lock, now)) continue;
    const uint64_t remaining = saturating_sub(lock.until_ms, std::max(lock.from_ms, now));
    const auto renewal = lock.id == 0 ? merged.end()
                                      : std::find_if(merged.begin(), merged.end(), [&](const AppEnforceEntry& order) {
                                          return order.id == lock.id;
                                        });
    if (renewal != merged.end()) {
      merge_into(*renewal, std::move(lock), remaining, now, cap);
    } else {
      merged.push_back(std::move(lock));
    }
  }
  drop_repeated_orders(merged);
  return merged;
}

void persist_enforcement(std::span<const AppEnforceEntry> orders) {
  const EnforceFile file{EnforceFile::kEnforceFileVersion, std::vector<AppEnforceEntry>(orders.begin(), orders.end())};
  const std::string bytes = records::write_text(file);
  const std::filesystem::path target = enforce_file_path();
  // The temporary file is synced before the rename and removed whenever the replacement fails. Every order
  // and its sender are in it: root's alone (0600).
  const tallowen::Status written =
      tallowen::platform::replace_private_file_through(target, temporary_path(target), bytes);
  if (written) return;
  const bool at_rename = written.error().starts_with("rename ");
  blocker::write_log(fmt::format("persist enforcement ({}) failed: {}", at_rename ? "rename" : "tmp write",
                                     written.error()));
}

std::vector<AppEnforceEntry> load_enforcement() {
  const auto text = tallowen::platform::read_file(enforce_file_path());
  if (!text || !tallowen::platform::is_valid_utf8(*text)) return {};
  if (auto file = records::read_text<EnforceFile>(*text)) return std::move(file->entries);
  auto legacy = records::read_text<std::vector<AppEnforceEntry>>(*text);
  if (!legacy) return {};
  for (AppEnforceEntry& order : *legacy) {
    if (order.until_ms != kNoEndMs) order.hard = true;
  }
  if (!legacy->empty()) {
    blocker::write_log(fmt::format("migrated {} legacy enforcement entr(ies) → hard", legacy->size()));
  }
  return std::move(*legacy);
}

std::size_t count_live_hard_locks(std::span<const AppEnforceEntry> entries, uint64_t now) {
  return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [&](const AppEnforceEntry& entry) {
    return entry.hard && entry.until_ms != kNoEndMs && entry.until_ms > now;
  }));
}

}  // namespace tallowen::blocker
