#include "enforcement_store.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <iterator>
#include <limits>
#include <map>
#include <span>
#include <optional>
#include <tuple>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/app_dirs.hpp"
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

// Whether a stored order is the sender's to replace: orders of a file without senders are root's.
bool sent_by(const AppEnforceEntry& order, uint32_t sender) { return order_owner(order) == sender; }

// Folds a surviving hard lock into the order that renews it, taking the lock's names. The renewal starts at most
// one hour ahead (a break lifts a started lock until then) and keeps the time the lock had left from its start,
// within `horizon` unless the lock already ended later.
void merge_into(AppEnforceEntry& target, AppEnforceEntry&& lock, uint64_t remaining, uint64_t now, uint64_t cap,
                uint64_t horizon) {
  target.hard = true;
  if (lock.until_ms != kNoEndMs && target.until_ms == kNoEndMs) target.until_ms = lock.until_ms;
  target.from_ms = std::min(target.from_ms, cap);
  const uint64_t start = std::max(now, target.from_ms);
  if (saturating_sub(target.until_ms, start) < remaining) target.until_ms = saturating_add(start, remaining);
  target.until_ms = std::min(target.until_ms, std::max(lock.until_ms, horizon));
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

// The records of the orders joined by commas, as the state file's list holds them.
std::string orders_text(std::span<const AppEnforceEntry> orders) {
  std::string text;
  for (const AppEnforceEntry& order : orders) {
    if (!text.empty()) text += ',';
    text += records::write_text(order);
  }
  return text;
}

// A state file's text holding one sender's orders (their records joined by commas).
std::string state_file_text(std::string_view orders) {
  std::string text;
  text.reserve(orders.size() + 32);
  text += R"({"version":)";
  text += std::to_string(EnforceFile::kEnforceFileVersion);
  text += R"(,"entries":[)";
  text += orders;
  text += "]}";
  return text;
}

tallowen::Status write_sender_file(uint32_t sender, std::string_view text) {
  if (tallowen::Status folder = tallowen::platform::make_private_folder(enforce_folder_path()); !folder) {
    return folder;
  }
  const std::filesystem::path target = sender_file_path(sender);
  // The temporary file is synced before the rename and removed whenever the replacement fails. The orders and
  // their sender are in it: root's alone (0600).
  return tallowen::platform::replace_private_file_through(target, temporary_path(target), text);
}

// One sender's part of a write: its text when the store's is up to date, else a copy of its orders.
struct WritePart {
  std::size_t orders = 0;
  std::shared_ptr<const std::string> text;
  std::shared_ptr<const std::string> seen;  // the store's text when the part was taken
  std::vector<AppEnforceEntry> copies;
};

// With the store's lock held: the sender's part; its orders are copied only when its text is out of date (or
// was never made). The text of a sender left without orders goes.
WritePart take_write_part(EnforcementStore& store, uint32_t sender) {
  WritePart part;
  for (const AppEnforceEntry& order : store.entries) part.orders += sent_by(order, sender) ? 1 : 0;
  const auto text = store.texts.find(sender);
  if (text != store.texts.end()) {
    if (part.orders == 0) {
      store.texts.erase(text);
    } else {
      part.seen = text->second.text;
      if (text->second.orders == part.orders) part.text = text->second.text;
    }
  }
  if (part.text) return part;
  for (const AppEnforceEntry& order : store.entries) {
    if (sent_by(order, sender)) part.copies.push_back(order);
  }
  return part;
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
        auto order = records::read_saved_text<AppEnforceEntry>(object);
        if (!order) return false;
        content.entries.push_back(std::move(*order));
        return true;
      });
  for (std::size_t index = 0; index < pieces.size(); ++index) {
    if (pieces[index].kept) continue;
    auto order = records::read_saved_text<AppEnforceEntry>(pieces[index].text);
    content.lost.push_back(fmt::format("state file order {} (byte {}) unreadable: {}", index, pieces[index].offset,
                                       tallowen::platform::escape_control_characters(order ? *content.damage
                                                                                           : order.error())));
  }
}

}  // namespace

void hand_over_blocked_starts(StoreCell& cell, std::span<const blocker::BlockedStartRecord> starts) {
  if (starts.empty()) return;
  std::lock_guard lock(cell.handed_over_mutex);
  cell.handed_over.insert(cell.handed_over.end(), starts.begin(), starts.end());
  if (cell.handed_over.size() > kRingCapacity) {
    cell.handed_over.erase(cell.handed_over.begin(),
                           cell.handed_over.end() - static_cast<std::ptrdiff_t>(kRingCapacity));
  }
}

void record_handed_over_blocked_starts(StoreCell& cell, uint64_t now) {
  std::vector<blocker::BlockedStartRecord> starts;
  {
    std::lock_guard lock(cell.handed_over_mutex);
    starts.swap(cell.handed_over);
  }
  if (!starts.empty()) blocker::record_blocked_starts(cell.store.blocked_starts, starts, cell.store.entries, now);
}

std::filesystem::path enforce_file_path() { return tallowen::platform::program_data_dir() / "tallowen-enforce.json"; }

std::filesystem::path enforce_folder_path() { return tallowen::platform::program_data_dir() / "tallowen-enforce.d"; }

std::filesystem::path sender_file_path(uint32_t sender) {
  return enforce_folder_path() / fmt::format("{}.json", sender);
}

std::size_t EnforcementStore::remove_ended(uint64_t now) {
  std::vector<uint32_t> senders;
  const std::size_t removed = std::erase_if(entries, [&](const AppEnforceEntry& order) {
    if (order.until_ms > now) return false;
    senders.push_back(order_owner(order));
    return true;
  });
  if (removed > 0) ++revision;
  for (const uint32_t sender : senders) changed[sender] = revision;
  return removed;
}

std::size_t remove_ended_orders(StoreCell& cell, uint64_t now) {
  EnforcementStore& store = cell.store;
  const std::size_t removed = store.remove_ended(now);
  if (removed == 0) return 0;
  // The senders whose orders went are those the removal marked changed.
  std::lock_guard lock(cell.senders_mutex);
  for (const auto& [sender, revision] : store.changed) {
    if (revision != store.revision) continue;
    if (const auto own = cell.senders.find(sender); own != cell.senders.end()) own->second->pruned.store(true);
  }
  return removed;
}

uint64_t EnforcementStore::due_revision(uint32_t sender) const {
  const auto last_change = changed.find(sender);
  if (last_change == changed.end()) return 0;
  const auto held = saved.find(sender);
  return held == saved.end() || held->second < last_change->second ? last_change->second : 0;
}

std::vector<std::pair<uint32_t, uint64_t>> EnforcementStore::unsaved_senders() const {
  std::vector<std::pair<uint32_t, uint64_t>> senders;
  for (const auto& entry : changed) {
    if (const uint64_t due = due_revision(entry.first); due != 0) senders.emplace_back(entry.first, due);
  }
  return senders;
}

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

std::string sites_refusal_text() {
  return fmt::format("sites refused: {}; the programs of these orders are blocked", kSitesNotAtThisComputer);
}

tallowen::Result<AdmittedOrders> admit_orders(std::vector<AppEnforceEntry> sent, uint32_t sender, uint64_t now,
                                              std::optional<uint32_t> seat_user) {
  const uint64_t horizon = saturating_add(now, records::kMaxOrderAheadMs);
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
    // Only the sites are refused: the programs of the same order are still the sender's to block.
    if (!order.sites.empty() && !may_block_sites) {
      order.sites.clear();
      admitted.sites_refused = true;
    }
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

tallowen::Result<std::vector<AppEnforceEntry>> merge_sender_orders(std::span<const AppEnforceEntry> own,
                                                                   std::vector<AppEnforceEntry> admitted,
                                                                   uint32_t sender, uint64_t now) {
  std::vector<AppEnforceEntry> locks;
  for (const AppEnforceEntry& order : own) {
    if (!survives(order, now)) continue;
    locks.push_back(order);
    locks.back().uid = sender;
  }
  std::vector<AppEnforceEntry> merged = merge_app_entries(std::move(locks), std::move(admitted), now);
  bring_soft_orders_within(merged, saturating_add(now, records::kMaxOrderAheadMs));
  if (merged.size() > kMaxOrdersPerUid) {
    return tallowen::fail(fmt::format("orders refused: more than {} orders of one user", kMaxOrdersPerUid));
  }
  if (sender != 0) {
    std::size_t text_bytes = 0;
    for (const AppEnforceEntry& order : merged) text_bytes += order_text_bytes(order);
    if (text_bytes > kMaxOrderBytesPerUid) return tallowen::fail(kOrderBytesRefusal);
    std::vector<const AppEnforceEntry*> orders;
    for (const AppEnforceEntry& order : merged) orders.push_back(&order);
    if (distinct_sites(orders) > kMaxSitesPerUid) {
      return tallowen::fail(fmt::format("orders refused: more than {} sites of one user", kMaxSitesPerUid));
    }
  }
  return merged;
}

tallowen::Status install_sender_orders(std::vector<AppEnforceEntry>& stored, std::vector<AppEnforceEntry> merged,
                                       uint32_t sender, std::optional<uint32_t> seat_user) {
  // Root and the person at this computer share the machine's site budget, which other users (who may block no
  // site) never fill. Where no one is known to sit at the computer, every user's sites count towards it.
  const auto shares_budget = [&](uint32_t owner) { return !seat_user || owner == 0 || owner == *seat_user; };
  if (shares_budget(sender)) {
    std::vector<const AppEnforceEntry*> shared_budget;
    for (const AppEnforceEntry& order : stored) {
      if (!sent_by(order, sender) && shares_budget(order_owner(order))) shared_budget.push_back(&order);
    }
    for (const AppEnforceEntry& order : merged) shared_budget.push_back(&order);
    if (distinct_sites(shared_budget) > kMaxSitesInForce) {
      return tallowen::fail(fmt::format("orders refused: more than {} sites would be in force", kMaxSitesInForce));
    }
  }
  std::erase_if(stored, [&](const AppEnforceEntry& order) { return sent_by(order, sender); });
  stored.insert(stored.end(), std::make_move_iterator(merged.begin()), std::make_move_iterator(merged.end()));
  return {};
}

tallowen::Result<bool> apply_set_apps(std::vector<AppEnforceEntry>& stored, std::vector<AppEnforceEntry> admitted,
                                      uint32_t sender, uint64_t now, std::optional<uint32_t> seat_user) {
  std::vector<AppEnforceEntry> own;
  for (const AppEnforceEntry& order : stored) {
    if (sent_by(order, sender)) own.push_back(order);
  }
  auto merged = merge_sender_orders(own, std::move(admitted), sender, now);
  if (!merged) return tallowen::fail(std::move(merged.error()));
  if (*merged == own) return false;
  if (tallowen::Status installed = install_sender_orders(stored, std::move(*merged), sender, seat_user); !installed) {
    return tallowen::fail(std::move(installed.error()));
  }
  return true;
}

namespace {

// The sender's record of its orders, filled from the store the first time.
std::shared_ptr<SenderOrders> sender_orders(StoreCell& cell, uint32_t sender) {
  std::shared_ptr<SenderOrders> orders;
  {
    std::lock_guard lock(cell.senders_mutex);
    std::shared_ptr<SenderOrders>& slot = cell.senders[sender];
    if (!slot) slot = std::make_shared<SenderOrders>();
    orders = slot;
  }
  return orders;
}

}  // namespace

tallowen::Result<SetOutcome> set_sender_orders(StoreCell& cell, std::vector<AppEnforceEntry> admitted,
                                               uint32_t sender, uint64_t now, std::optional<uint32_t> seat_user) {
  const std::shared_ptr<SenderOrders> own = sender_orders(cell, sender);
  std::lock_guard own_lock(own->mutex);
  if (!own->known || own->pruned.exchange(false)) {
    std::lock_guard lock(cell.mutex);
    own->orders.clear();
    for (const AppEnforceEntry& order : cell.store.entries) {
      if (sent_by(order, sender)) own->orders.push_back(order);
    }
    own->revision = cell.store.due_revision(sender);
    own->known = true;
  }
  auto merged = merge_sender_orders(own->orders, std::move(admitted), sender, now);
  if (!merged) return tallowen::fail(std::move(merged.error()));
  // A client repeating itself changes nothing: answered once the file holds what it sent before.
  if (*merged == own->orders) return SetOutcome{own->revision, std::nullopt};

  std::vector<AppEnforceEntry> kept = *merged;
  const SenderText text{std::make_shared<const std::string>(orders_text(kept)), kept.size()};
  SetOutcome outcome;
  {
    std::lock_guard lock(cell.mutex);
    EnforcementStore& store = cell.store;
    if (tallowen::Status installed = install_sender_orders(store.entries, std::move(*merged), sender, seat_user);
        !installed) {
      return tallowen::fail(std::move(installed.error()));
    }
    store.texts[sender] = text;
    outcome.revision = store.mark_changed(sender);
    blocker::prune_blocked_starts(store.blocked_starts, now, store.entries);
    outcome.change = fmt::format("set app enforcement: {} entr(ies), {} live hard lock(s)", store.entries.size(),
                                 count_live_hard_locks(store.entries, now));
  }
  own->orders = std::move(kept);
  own->revision = outcome.revision;
  return outcome;
}

std::vector<AppEnforceEntry> merge_app_entries(std::vector<AppEnforceEntry> old_orders,
                                               std::vector<AppEnforceEntry> new_orders, uint64_t now) {
  std::vector<AppEnforceEntry> merged = std::move(new_orders);
  merged.reserve(merged.size() + old_orders.size());
  const uint64_t cap = saturating_add(now, kRenewalHorizonMs);
  const uint64_t horizon = saturating_add(now, records::kMaxOrderAheadMs);
  for (AppEnforceEntry& lock : old_orders) {
    // Soft orders and ended hard locks are replaced; a hard lock that has not started yet survives too.
    if (!survives(lock, now)) continue;
    const uint64_t remaining = saturating_sub(lock.until_ms, std::max(lock.from_ms, now));
    const auto renewal = lock.id == 0 ? merged.end()
                                      : std::find_if(merged.begin(), merged.end(), [&](const AppEnforceEntry& order) {
                                          return order.id == lock.id;
                                        });
    if (renewal != merged.end()) {
      merge_into(*renewal, std::move(lock), remaining, now, cap, horizon);
    } else {
      merged.push_back(std::move(lock));
    }
  }
  drop_repeated_orders(merged);
  return merged;
}

tallowen::Status save_through(StoreCell& cell, uint32_t sender, uint64_t revision) {
  std::unique_lock saving(cell.save_mutex);
  SenderFile& file = cell.files[sender];
  while (file.saved_through < revision) {
    if (!file.writing) break;
    // The write under way may hold this revision; if it does and fails, so does this request.
    const uint64_t under_way = file.writes_done + 1;
    cell.save_done.wait(saving, [&] { return file.writes_done >= under_way; });
    if (!file.last_write_failure.empty() && file.last_write_revision >= revision) {
      return tallowen::fail(file.last_write_failure);
    }
  }
  if (file.saved_through >= revision) return {};
  file.writing = true;
  saving.unlock();

  uint64_t snapshot = 0;
  std::optional<WritePart> part;
  {
    // Only the sender's text is taken under the store's lock (its orders are copied only where the text is out
    // of date): other users' requests and the tick never wait for the disk.
    std::lock_guard lock(cell.mutex);
    snapshot = cell.store.revision;
    if (cell.store.due_revision(sender) != 0) part = take_write_part(cell.store, sender);
  }
  tallowen::Status written;
  if (part) {
    if (!part->text) {
      part->text = std::make_shared<const std::string>(orders_text(part->copies));
      std::lock_guard lock(cell.mutex);
      // Kept for the next write, unless the sender's SetApps made a newer text meanwhile.
      const auto kept = cell.store.texts.find(sender);
      if (part->orders > 0 && (kept == cell.store.texts.end() ? nullptr : kept->second.text) == part->seen) {
        cell.store.texts[sender] = SenderText{part->text, part->orders};
      }
    }
    written = write_sender_file(sender, state_file_text(*part->text));
    part.reset();
  }
  if (written) {
    std::lock_guard lock(cell.mutex);
    uint64_t& saved = cell.store.saved[sender];
    saved = std::max(saved, snapshot);
  }

  saving.lock();
  file.writing = false;
  ++file.writes_done;
  file.last_write_revision = snapshot;
  file.last_write_failure = written ? std::string() : written.error();
  if (written) {
    file.saved_through = std::max(file.saved_through, snapshot);
    if (!cell.save_failure.empty()) {
      blocker::write_log("persist enforcement recovered: the state file holds every order");
      cell.save_failure.clear();
    }
  } else if (written.error() != cell.save_failure) {
    const bool at_rename = written.error().starts_with("rename ");
    blocker::write_log(
        fmt::format("persist enforcement ({}) failed: {}", at_rename ? "rename" : "tmp write", written.error()));
    cell.save_failure = written.error();
  }
  cell.save_done.notify_all();
  return written;
}

tallowen::Status save_orders(StoreCell& cell) {
  std::vector<std::pair<uint32_t, uint64_t>> due;
  bool single_file = false;
  {
    std::lock_guard lock(cell.mutex);
    due = cell.store.unsaved_senders();
    single_file = cell.store.single_file;
  }
  tallowen::Status result;
  for (const auto& [sender, revision] : due) {
    if (tallowen::Status saved = save_through(cell, sender, revision); !saved && result) result = std::move(saved);
  }
  // Every sender's orders are in its own file now: the single file of older versions is read no more.
  if (result && single_file) {
    std::error_code error;
    std::filesystem::remove(enforce_file_path(), error);
    if (error) return tallowen::fail(fmt::format("remove {}: {}", enforce_file_path().string(), error.message()));
    std::lock_guard lock(cell.mutex);
    cell.store.single_file = false;
  }
  return result;
}

void give_unowned_orders_to_root(std::vector<AppEnforceEntry>& orders) {
  for (AppEnforceEntry& order : orders) {
    if (!order.uid) order.uid = 0;
  }
}

StateFileContent read_state_file_text(std::string_view text) {
  StateFileContent content;
  auto file = records::read_saved_text<EnforceFile>(text);
  if (file) {
    content.entries = std::move(file->entries);
    return content;
  }
  auto legacy = records::read_saved_text<std::vector<AppEnforceEntry>>(text);
  if (legacy) {
    content.entries = std::move(*legacy);
    content.legacy = true;
  } else {
    const std::optional<std::size_t> list_start = order_list_start(text, content.legacy);
    // The reader's error for the form the text begins with.
    content.damage = tallowen::platform::escape_control_characters(content.legacy ? legacy.error() : file.error());
    content.ends_early = records::ends_inside_its_value(*content.damage);
    read_damaged_text(text, list_start.value_or(std::string_view::npos), content);
  }
  if (content.legacy) make_legacy_orders_hard(content.entries);
  return content;
}

namespace {

// The orders of one state file, whether it exists, and whether it is damaged and was kept aside.
struct FileOrders {
  std::vector<AppEnforceEntry> entries;
  bool present = false;
  bool damaged = false;
  bool kept = false;
};

// The orders of one state file (read_state_file_text); none when it is missing. A damaged file is logged and
// kept beside under a name of its own (its time), so that neither the next write nor a later damage destroys it.
FileOrders read_orders_file(const std::filesystem::path& path) {
  FileOrders file;
  const auto text = tallowen::platform::read_file_if_exists(path);
  if (!text) {
    blocker::write_log(fmt::format("could not read the state file: {}", text.error()));
    return file;
  }
  if (!*text) return file;
  file.present = true;
  StateFileContent content = read_state_file_text(**text);
  if (content.legacy && !content.entries.empty())
    blocker::write_log(fmt::format("migrated {} legacy enforcement entr(ies) → hard", content.entries.size()));
  file.entries = std::move(content.entries);
  if (!content.damage) return file;

  const tallowen::Result<std::filesystem::path> kept = tallowen::platform::keep_damaged_copy(path);
  // Of a file cut short only the orders in it are counted: how many followed is unknown.
  const std::string count =
      !content.ends_early ? fmt::format("{} of {} order(s) read", file.entries.size(),
                                        file.entries.size() + content.lost.size())
      : fmt::format("it ends early, at byte {}, {}: {} order(s) read, {} unreadable", (*text)->size(),
                    file.entries.empty() ? "before any order could be read"
                                         : "and what followed the last order read is lost",
                    file.entries.size(), content.lost.size());
  blocker::write_log(fmt::format("state file {} is damaged ({}): {}, {}", path.string(), *content.damage, count,
                                 kept ? fmt::format("the damaged file is kept as {}", kept->string())
                                      : fmt::format("could not keep the damaged file: {}", kept.error())));
  for (const std::string& line : content.lost) blocker::write_log(line);
  file.damaged = true;
  file.kept = kept.has_value();
  return file;
}

// The senders with a file in the folder (named <uid>.json), in rising order.
std::vector<uint32_t> senders_with_files() {
  std::vector<uint32_t> senders;
  std::error_code error;
  std::filesystem::directory_iterator folder(enforce_folder_path(), error);
  if (error && error != std::errc::no_such_file_or_directory) {
    blocker::write_log(fmt::format("could not read the state folder {}: {}", enforce_folder_path().string(),
                                   error.message()));
  }
  for (const std::filesystem::directory_iterator end; folder != end; folder.increment(error)) {
    const std::string name = folder->path().filename().string();
    if (!name.ends_with(".json")) continue;
    // A uid written as the service writes it: no sign, no leading zero.
    const std::string stem = name.substr(0, name.size() - 5);
    uint32_t sender = 0;
    const auto parsed = std::from_chars(stem.data(), stem.data() + stem.size(), sender);
    if (parsed.ec == std::errc() && std::to_string(sender) == stem) senders.push_back(sender);
  }
  std::sort(senders.begin(), senders.end());
  return senders;
}

// A sender's damaged file, once kept aside: written again from the orders read (removed when none was), so that
// the next start finds it whole and keeps no second copy of it. False when that failed (logged): the first pass
// writes it then.
bool rewrite_damaged_file(uint32_t sender, std::span<const AppEnforceEntry> orders) {
  const std::filesystem::path path = sender_file_path(sender);
  tallowen::Status written;
  if (orders.empty()) {
    std::error_code error;
    std::filesystem::remove(path, error);
    if (error) written = tallowen::fail(fmt::format("remove {}: {}", path.string(), error.message()));
  } else {
    written = write_sender_file(sender, state_file_text(orders_text(orders)));
  }
  if (written) {
    blocker::write_log(orders.empty()
                           ? fmt::format("state file {} removed: no order in it could be read", path.string())
                           : fmt::format("state file {} written again with the {} order(s) read", path.string(),
                                         orders.size()));
  } else {
    blocker::write_log(fmt::format("could not write the state file {} again: {}", path.string(), written.error()));
  }
  return written.has_value();
}

}  // namespace

LoadedOrders load_enforcement() {
  LoadedOrders loaded;
  const std::vector<uint32_t> senders = senders_with_files();
  for (const uint32_t sender : senders) {
    FileOrders file = read_orders_file(sender_file_path(sender));
    // A file holds its sender's orders alone, whatever they say.
    for (AppEnforceEntry& order : file.entries) order.uid = sender;
    if (file.kept && !rewrite_damaged_file(sender, file.entries)) loaded.damaged = true;
    std::move(file.entries.begin(), file.entries.end(), std::back_inserter(loaded.entries));
  }
  // The single file of older versions: the orders of senders that have no file of their own yet (a write of
  // theirs came before a stop). A damaged one that could not be kept aside stays as it is.
  FileOrders single = read_orders_file(enforce_file_path());
  loaded.damaged = loaded.damaged || single.kept;
  loaded.migrated = single.present && (!single.damaged || single.kept);
  for (AppEnforceEntry& order : single.entries) {
    if (!std::binary_search(senders.begin(), senders.end(), order_owner(order))) {
      loaded.entries.push_back(std::move(order));
    }
  }
  return loaded;
}

std::size_t count_live_hard_locks(std::span<const AppEnforceEntry> entries, uint64_t now) {
  return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [&](const AppEnforceEntry& entry) {
    return entry.hard && entry.until_ms != kNoEndMs && entry.until_ms > now;
  }));
}

}  // namespace tallowen::blocker
