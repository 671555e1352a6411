#include "enforcement_store.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <span>
#include <optional>
#include <tuple>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/atomic_file.hpp"
#include "records/damaged_list.hpp"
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

// Folds a surviving hard lock into the order that renews it, taking the lock's names. A lock that has started
// keeps its start: a renewal that starts later would suspend it.
void merge_into(AppEnforceEntry& target, AppEnforceEntry&& lock, uint64_t remaining, uint64_t now, uint64_t cap) {
  target.hard = true;
  if (lock.until_ms != kNoEndMs && target.until_ms == kNoEndMs) target.until_ms = lock.until_ms;
  target.from_ms = std::min(target.from_ms, lock.from_ms <= now ? lock.from_ms : cap);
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

bool longer_than_a_name(const std::string& name) { return name.size() > kMaxNameBytes; }

const std::string kOrderBytesRefusal =
    fmt::format("orders refused: more than {} bytes of orders of one user", kMaxOrderBytesPerUid);

// A soft order ends at most 48 hours ahead; a renewal that merged into a hard lock took its end first.
void bring_soft_orders_within(std::vector<AppEnforceEntry>& orders, uint64_t horizon) {
  for (AppEnforceEntry& order : orders) {
    if (!order.hard) order.until_ms = std::min(order.until_ms, horizon);
  }
}

// The distinct sites of the orders.
std::size_t distinct_sites(std::span<const AppEnforceEntry* const> orders) {
  std::unordered_set<std::string_view> sites;
  for (const AppEnforceEntry* order : orders) sites.insert(order->sites.begin(), order->sites.end());
  return sites.size();
}

// The temporary file beside the state file: its extension replaced by "json.tmp".
std::filesystem::path temporary_path(const std::filesystem::path& state_file) {
  std::filesystem::path temp = state_file;
  temp.replace_extension("json.tmp");
  return temp;
}

tallowen::Status write_state_file(const EnforceFile& file) {
  const std::filesystem::path target = enforce_file_path();
  // The temporary file is synced before the rename and removed whenever the replacement fails. Every order
  // and its sender are in it: root's alone (0600).
  return tallowen::platform::replace_private_file_through(target, temporary_path(target),
                                                          records::write_text(file));
}

// Orders of the legacy form: each one with an end becomes hard.
void make_legacy_orders_hard(std::vector<AppEnforceEntry>& orders) {
  for (AppEnforceEntry& order : orders) {
    if (order.until_ms != kNoEndMs) order.hard = true;
  }
}

// ---- the damaged state file ----

std::size_t skip_white_space(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  return at;
}

// The end of the JSON value that starts at `at`: strings and nested arrays and objects are passed over whole,
// and a value outside them ends at the next comma or closing bracket. The end of the text when it never ends.
std::size_t skip_value(std::string_view text, std::size_t at) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"' && (in_string = false, depth == 0)) return i + 1;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i;
      if (--depth == 0) return i + 1;
    } else if (c == ',' && depth == 0) {
      return i;
    }
  }
  return text.size();
}

// Where the order list begins (its "["): the "entries" member of the object form, or the legacy bare array (a
// list of orders: it never begins with a string, as an object form whose first byte was hit would).
std::optional<std::size_t> order_list_start(std::string_view text, bool& legacy) {
  std::size_t at = skip_white_space(text, 0);
  const std::size_t second = skip_white_space(text, at + 1);
  legacy = at < text.size() && text[at] == '[' && (second >= text.size() || text[second] != '"');
  if (legacy) return at;
  if (at >= text.size() || text[at] != '{') return std::nullopt;
  ++at;
  while (true) {
    at = skip_white_space(text, at);
    if (at < text.size() && text[at] == ',') at = skip_white_space(text, at + 1);
    if (at >= text.size() || text[at] != '"') return std::nullopt;
    const std::size_t key_end = skip_value(text, at);
    const std::string_view key = text.substr(at, key_end - at);
    at = skip_white_space(text, key_end);
    if (at >= text.size() || text[at] != ':') return std::nullopt;
    at = skip_white_space(text, at + 1);
    if (key == "\"entries\"") return at < text.size() && text[at] == '[' ? std::optional(at) : std::nullopt;
    at = skip_value(text, at);
  }
}

// How each order of the file begins as the state file is written.
constexpr std::string_view kOrderOpening = "{\"executables\":";

// Every order of a damaged text that reads on its own, wherever the damage lies; each one lost is said with its
// place, byte offset and the reader's error for its own bytes.
void read_damaged_text(std::string_view text, std::size_t list_start, StateFileContent& content) {
  const std::vector<records::ListPiece> pieces =
      records::salvage_list(text, list_start, kOrderOpening, [&](std::string_view object) {
        auto order = records::read_text<AppEnforceEntry>(object);
        if (!order) return false;
        content.entries.push_back(std::move(*order));
        return true;
      });
  for (std::size_t index = 0; index < pieces.size(); ++index) {
    if (pieces[index].kept) continue;
    auto order = records::read_text<AppEnforceEntry>(pieces[index].text);
    content.lost.push_back(fmt::format("state file order {} (byte {}) unreadable: {}", index, pieces[index].offset,
                                       tallowen::platform::escape_control_characters(order ? *content.damage
                                                                                           : order.error())));
  }
}

}  // namespace

void hand_over_hits(StoreCell& cell, std::span<const blocker::HitRecord> hits) {
  if (hits.empty()) return;
  std::lock_guard lock(cell.handed_over_mutex);
  cell.handed_over.insert(cell.handed_over.end(), hits.begin(), hits.end());
  if (cell.handed_over.size() > kRingCapacity) {
    cell.handed_over.erase(cell.handed_over.begin(),
                           cell.handed_over.end() - static_cast<std::ptrdiff_t>(kRingCapacity));
  }
}

void record_handed_over_hits(StoreCell& cell, uint64_t now) {
  std::vector<blocker::HitRecord> hits;
  {
    std::lock_guard lock(cell.handed_over_mutex);
    hits.swap(cell.handed_over);
  }
  if (!hits.empty()) blocker::record_enforcement_hits(cell.store.hits, hits, cell.store.entries, now);
}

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

std::size_t order_text_bytes(const AppEnforceEntry& order) { return records::write_text(order).size(); }

tallowen::Result<AdmittedOrders> admit_orders(std::vector<AppEnforceEntry> sent, uint32_t sender, uint64_t now,
                                              std::optional<uint32_t> seat_user) {
  const uint64_t horizon = saturating_add(now, kMaxAheadMs);
  const bool may_block_sites = sender == 0 || !seat_user || *seat_user == sender;
  AdmittedOrders admitted;
  std::size_t text_bytes = 0;
  for (AppEnforceEntry& order : sent) {
    if (order.executables.size() > kMaxNamesPerOrder) {
      return tallowen::fail(fmt::format("order refused: more than {} programs", kMaxNamesPerOrder));
    }
    if (order.sites.size() > kMaxNamesPerOrder) {
      return tallowen::fail(fmt::format("order refused: more than {} sites", kMaxNamesPerOrder));
    }
    if (std::ranges::any_of(order.executables, longer_than_a_name)) {
      return tallowen::fail(fmt::format("order refused: a program name is longer than {} bytes", kMaxNameBytes));
    }
    if (std::ranges::any_of(order.sites, longer_than_a_name)) {
      return tallowen::fail(fmt::format("order refused: a site is longer than {} bytes", kMaxNameBytes));
    }
    if (!order.sites.empty() && !may_block_sites) return tallowen::fail(std::string(kSitesNotAtThisComputer));
    // A hard lock never holds beyond 48 hours; the client renews it while its session runs.
    if (order.hard && order.until_ms > horizon) {
      order.until_ms = horizon;
      ++admitted.hard_cut;
    }
    order.uid = sender;
    if (sender != 0 && (text_bytes += order_text_bytes(order)) > kMaxOrderBytesPerUid) {
      return tallowen::fail(kOrderBytesRefusal);
    }
  }
  admitted.orders = std::move(sent);
  return admitted;
}

tallowen::Result<bool> apply_set_apps(std::vector<AppEnforceEntry>& stored, std::vector<AppEnforceEntry> admitted,
                                      uint32_t sender, uint64_t now, std::optional<uint32_t> seat_user) {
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
  bring_soft_orders_within(merged, saturating_add(now, kMaxAheadMs));
  if (merged.size() > kMaxOrdersPerUid) {
    return tallowen::fail(fmt::format("orders refused: more than {} orders of one user", kMaxOrdersPerUid));
  }
  std::vector<const AppEnforceEntry*> own;
  for (const AppEnforceEntry& order : merged) own.push_back(&order);
  if (sender != 0) {
    std::size_t text_bytes = 0;
    for (const AppEnforceEntry& order : merged) text_bytes += order_text_bytes(order);
    if (text_bytes > kMaxOrderBytesPerUid) return tallowen::fail(kOrderBytesRefusal);
    if (distinct_sites(own) > kMaxSitesPerUid) {
      return tallowen::fail(fmt::format("orders refused: more than {} sites of one user", kMaxSitesPerUid));
    }
  }

  // The result: the other senders' orders in store order, then the merged ones.
  std::vector<const AppEnforceEntry*> result;
  result.reserve(others + merged.size());
  for (const AppEnforceEntry& order : stored) {
    if (!sent_by(order, sender)) result.push_back(&order);
  }
  result.insert(result.end(), own.begin(), own.end());
  // Root and the person at this computer share the machine's site budget; any other user has only their own.
  if (sender == 0 || seat_user == sender) {
    std::vector<const AppEnforceEntry*> shared_budget;
    for (const AppEnforceEntry* order : result) {
      if (!order->uid || *order->uid == 0 || order->uid == seat_user) shared_budget.push_back(order);
    }
    if (distinct_sites(shared_budget) > kMaxSitesInForce) {
      return tallowen::fail(fmt::format("orders refused: more than {} sites would be in force", kMaxSitesInForce));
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

tallowen::Status save_orders(StoreCell& cell) {
  std::lock_guard saving(cell.save_mutex);
  uint64_t revision = 0;
  EnforceFile file;
  {
    // Only the copy is made under the store's lock; other users' requests and the tick never wait for the disk.
    std::lock_guard lock(cell.mutex);
    if (!cell.store.unsaved()) return {};
    revision = cell.store.revision;
    file.entries = cell.store.entries;
  }
  const tallowen::Status written = write_state_file(file);
  if (!written) {
    if (written.error() != cell.save_failure) {
      const bool at_rename = written.error().starts_with("rename ");
      blocker::write_log(fmt::format("persist enforcement ({}) failed: {}", at_rename ? "rename" : "tmp write",
                                     written.error()));
      cell.save_failure = written.error();
    }
    return written;
  }
  {
    std::lock_guard lock(cell.mutex);
    cell.store.saved_revision = std::max(cell.store.saved_revision, revision);
  }
  if (!cell.save_failure.empty()) {
    blocker::write_log("persist enforcement recovered: the state file holds every order");
    cell.save_failure.clear();
  }
  return {};
}

StateFileContent read_state_file_text(std::string_view text) {
  StateFileContent content;
  auto file = records::read_text<EnforceFile>(text);
  if (file) {
    content.entries = std::move(file->entries);
    return content;
  }
  auto legacy = records::read_text<std::vector<AppEnforceEntry>>(text);
  if (legacy) {
    content.entries = std::move(*legacy);
    content.legacy = true;
  } else {
    const std::optional<std::size_t> list_start = order_list_start(text, content.legacy);
    // The reader's error for the form the text begins with.
    content.damage = tallowen::platform::escape_control_characters(content.legacy ? legacy.error() : file.error());
    read_damaged_text(text, list_start.value_or(std::string_view::npos), content);
  }
  if (content.legacy) make_legacy_orders_hard(content.entries);
  return content;
}

LoadedOrders load_enforcement() {
  const std::filesystem::path path = enforce_file_path();
  const auto text = tallowen::platform::read_file_if_exists(path);
  if (!text) {
    blocker::write_log(fmt::format("could not read the state file: {}", text.error()));
    return {};
  }
  if (!*text) return {};
  StateFileContent content = read_state_file_text(**text);
  if (content.legacy && !content.entries.empty())
    blocker::write_log(fmt::format("migrated {} legacy enforcement entr(ies) → hard", content.entries.size()));
  if (!content.damage) return {std::move(content.entries), false};

  // Kept under a name of its own (its time), so that neither the next write nor a later damage destroys it.
  const tallowen::Result<std::filesystem::path> kept = tallowen::platform::keep_damaged_copy(path);
  blocker::write_log(fmt::format(
      "state file {} is damaged ({}): {} of {} order(s) read, {}", path.string(), *content.damage,
      content.entries.size(), content.entries.size() + content.lost.size(),
      kept ? fmt::format("the damaged file is kept as {}", kept->string())
           : fmt::format("could not keep the damaged file: {}", kept.error())));
  for (const std::string& line : content.lost) blocker::write_log(line);
  return {std::move(content.entries), kept.has_value()};
}

std::size_t count_live_hard_locks(std::span<const AppEnforceEntry> entries, uint64_t now) {
  return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [&](const AppEnforceEntry& entry) {
    return entry.hard && entry.until_ms != kNoEndMs && entry.until_ms > now;
  }));
}

}  // namespace tallowen::blocker
