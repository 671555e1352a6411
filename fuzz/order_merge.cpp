// Fuzz target for the service's order rules (admit_orders, apply_set_apps): the input is a series of SetApps
// from three senders at a clock that only moves forward, with or without a user at the seat. After each one,
// whatever the rules become:
// - refused (by admission or by the store) leaves the stored orders as they were;
// - a hard lock that had started is still held: one of the sender's hard orders holds its programs and sites,
//   starts within the hour (a break lifts a lock for an hour at most) and ends no earlier; one that had not
//   started is still ahead, with its names;
// - the other senders' orders are left exactly as they were;
// - the store keeps its bounds: orders per sender, order text of each user but root, distinct sites of each
//   user and of root with the seat's user, and no soft order ending beyond the 48-hour horizon (an order may
//   hold more names than one order sent may: a lock's names join those of the order that renews it);
// - merging settles: the same SetApps again at the same moment keeps every lock and the bounds, and a third
//   time changes nothing. (The second may still change the store: a renewal brings a hard lock's start to at
//   most an hour ahead, and a lock merges into the first order of its id only, so that order gains the names
//   of a later lock with the same id.)
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "bin/tallowen-blocker/enforcement_store.hpp"

namespace {

namespace blocker = tallowen::blocker;
using tallowen::records::AppEnforceEntry;

constexpr uint64_t kMinute = 60'000;
constexpr uint32_t kSenders[] = {0, 1000, 1001};

class Bytes {
 public:
  Bytes(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

std::vector<std::string> names(Bytes& bytes, const char* stem, bool many) {
  std::vector<std::string> list;
  const std::size_t count = many ? blocker::kMaxNamesPerOrder + bytes.next() % 2 : bytes.next() % 4;
  for (std::size_t n = 0; n < count; ++n)
    list.push_back(std::string(stem) + std::to_string(many ? n : bytes.next() % 6));
  return list;
}

AppEnforceEntry order(Bytes& bytes, uint64_t now) {
  const uint8_t flags = bytes.next();
  AppEnforceEntry entry;
  entry.hard = (flags & 1) != 0;
  entry.id = bytes.next() % 4;
  entry.from_ms = (flags & 2) != 0 ? 0 : now - 30 * kMinute + bytes.next() * 2 * kMinute;
  entry.until_ms = (flags & 4) != 0 ? tallowen::records::kNoEndMs
                                    : now + static_cast<uint64_t>(bytes.next()) * bytes.next() * kMinute;
  entry.executables = names(bytes, "p", false);
  entry.sites = names(bytes, (flags & 8) != 0 ? "many" : "s", (flags & 0xf0) == 0xf0);
  return entry;
}

// Whether every name of `inner` is in `outer`; a name sent twice is kept once, so names compare as sets.
bool includes(const std::vector<std::string>& outer, const std::vector<std::string>& inner) {
  const std::set<std::string> kept(outer.begin(), outer.end());
  return std::ranges::all_of(inner, [&](const std::string& name) { return kept.contains(name); });
}

// Orders of no known sender are root's.
bool sent_by(const AppEnforceEntry& entry, uint32_t sender) { return entry.uid.value_or(0) == sender; }

void check_locks_kept(const std::vector<AppEnforceEntry>& before, const std::vector<AppEnforceEntry>& after,
                      uint32_t sender, uint64_t now) {
  for (const AppEnforceEntry& lock : before) {
    // A lock whose window is empty (its start at or after its end) holds nothing to keep.
    if (!lock.hard || lock.until_ms <= now || lock.until_ms <= lock.from_ms || !sent_by(lock, sender)) continue;
    const bool started = lock.from_ms <= now;
    const uint64_t within_the_hour = now + std::min<uint64_t>(60 * kMinute, UINT64_MAX - now);
    const bool kept = std::ranges::any_of(after, [&](const AppEnforceEntry& next) {
      if (!next.hard || next.uid != sender || !includes(next.executables, lock.executables) ||
          !includes(next.sites, lock.sites))
        return false;
      return started ? next.from_ms <= within_the_hour && next.until_ms >= lock.until_ms : next.until_ms > now;
    });
    check(kept, started ? "a started hard lock was shortened or dropped" : "a hard lock to come was dropped");
  }
}

void check_bounds(const std::vector<AppEnforceEntry>& stored, uint64_t now, std::optional<uint32_t> seat) {
  std::map<std::optional<uint32_t>, std::size_t> per_sender;
  std::map<std::optional<uint32_t>, std::size_t> bytes_of;
  std::map<std::optional<uint32_t>, std::unordered_set<std::string>> sites_of;
  std::unordered_set<std::string> sites_of_root_and_seat;
  for (const AppEnforceEntry& entry : stored) {
    check(++per_sender[entry.uid] <= blocker::kMaxOrdersPerUid, "more orders of one sender than allowed");
    bytes_of[entry.uid] += blocker::order_text_bytes(entry);
    check(entry.hard || entry.until_ms <= now + tallowen::records::kMaxOrderAheadMs, "a soft order beyond the horizon");
    sites_of[entry.uid].insert(entry.sites.begin(), entry.sites.end());
    if (!entry.uid || *entry.uid == 0 || entry.uid == seat)
      sites_of_root_and_seat.insert(entry.sites.begin(), entry.sites.end());
  }
  for (const auto& [uid, bytes] : bytes_of) {
    if (uid && *uid != 0) check(bytes <= blocker::kMaxOrderBytesPerUid, "more order text of one user than allowed");
  }
  for (const auto& [uid, sites] : sites_of) {
    if (uid && *uid != 0) check(sites.size() <= blocker::kMaxSitesPerUid, "more sites of one user than allowed");
  }
  check(sites_of_root_and_seat.size() <= blocker::kMaxSitesInForce, "more sites of root and the seat than allowed");
}

std::vector<AppEnforceEntry> of_others(const std::vector<AppEnforceEntry>& stored, uint32_t sender) {
  std::vector<AppEnforceEntry> others;
  for (const AppEnforceEntry& entry : stored)
    if (!sent_by(entry, sender)) others.push_back(entry);
  return others;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes bytes(data, size);
  std::vector<AppEnforceEntry> stored;
  uint64_t now = 1'800'000'000'000;
  const std::optional<uint32_t> seat = bytes.next() % 2 == 0 ? std::optional<uint32_t>(1000) : std::nullopt;
  for (int step = 0; step < 12 && !bytes.empty(); ++step) {
    const uint32_t sender = kSenders[bytes.next() % 3];
    now += static_cast<uint64_t>(bytes.next()) * kMinute;
    std::vector<AppEnforceEntry> sent;
    for (int count = bytes.next() % 6; count > 0; --count) sent.push_back(order(bytes, now));

    const std::vector<AppEnforceEntry> before = stored;
    auto admitted = blocker::admit_orders(sent, sender, now, seat);
    if (!admitted) continue;
    const auto changed = blocker::apply_set_apps(stored, admitted->orders, sender, now, seat);
    if (!changed) {
      check(stored == before, "a refused SetApps changed the store");
      continue;
    }
    check(*changed == (stored != before), "the change reported differs from the change made");
    check_locks_kept(before, stored, sender, now);
    check(of_others(stored, sender) == of_others(before, sender), "another sender's orders changed");
    check_bounds(stored, now, seat);

    const std::vector<AppEnforceEntry> once = stored;
    const auto again = blocker::apply_set_apps(stored, admitted->orders, sender, now, seat);
    check(again.has_value(), "the same SetApps again was refused");
    check_locks_kept(once, stored, sender, now);
    check_bounds(stored, now, seat);
    const std::vector<AppEnforceEntry> twice = stored;
    const auto third = blocker::apply_set_apps(stored, admitted->orders, sender, now, seat);
    check(third && !*third && stored == twice, "the same SetApps a third time changed the store");
  }
  return 0;
}
