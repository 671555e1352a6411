// What the service enforces: the orders received with SetApps and the ring of enforcement hits, shared by the
// connection tasks and the enforcement tick behind one first-come, first-served mutex. A SetApps replaces the
// orders, except that live hard locks survive and cannot be shortened; the orders are kept across restarts in
// the state file tallowen-enforce.json in the ProgramData folder. An order is acknowledged only once the state
// file holds it; until a write succeeds the orders stay in force and every pass tries again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "fair_mutex.hpp"
#include "hit_ring.hpp"
#include "platform/result.hpp"
#include "platform/wake_signal.hpp"
#include "records/json.hpp"
#include "records/pipe.hpp"

namespace tallowen::blocker {

struct EnforcementStore {
  std::vector<tallowen::records::AppEnforceEntry> entries;  // order matters; an id may occur more than once
  blocker::HitRing hits;
  uint64_t revision = 0;        // raised by every change of `entries`
  uint64_t saved_revision = 0;  // the revision the state file holds

  // Puts orders read from the state file in place: a change for the tick, to be written back only when the
  // file does not hold them as they are (`on_disk` false).
  void reset(std::vector<tallowen::records::AppEnforceEntry> orders, bool on_disk = true) {
    entries = std::move(orders);
    ++revision;
    saved_revision = on_disk ? revision : 0;
  }
  bool unsaved() const { return saved_revision != revision; }
};

// The store behind its lock, held only for in-memory steps. The state file is written outside it, one write at
// a time under `save_mutex` (taken before `mutex`, never while holding it). Hits of the program-start watcher
// wait under `handed_over_mutex` for the next holder of the store's lock: the watcher never waits for it.
struct StoreCell {
  FairMutex mutex;
  EnforcementStore store;
  std::mutex save_mutex;
  std::string save_failure;  // the failure last logged, until a write succeeds (under save_mutex)
  std::mutex handed_over_mutex;
  std::vector<blocker::HitRecord> handed_over;  // at most a ring's worth, oldest first
  tallowen::platform::WakeSignal changed;        // a request changed the orders: an idle tick looks at once
};

// Leaves hits for the next holder of the store's lock; beyond a ring's worth the oldest go.
void hand_over_hits(StoreCell& cell, std::span<const blocker::HitRecord> hits);

// With the store's lock held: records the handed-over hits in the ring, against the orders as they are now.
void record_handed_over_hits(StoreCell& cell, uint64_t now);

// The state file: {"version":2,"entries":[...]}, compact, without a trailing line feed.
struct EnforceFile {
  uint32_t version = kEnforceFileVersion;
  std::vector<tallowen::records::AppEnforceEntry> entries;

  static constexpr uint32_t kEnforceFileVersion = 2;
  static constexpr std::string_view json_name = "EnforceFile";
  static constexpr auto json_fields() {
    using namespace tallowen::records;
    return std::make_tuple(field("version", &EnforceFile::version, Presence::required),
                           field("entries", &EnforceFile::entries, Presence::required));
  }
};

inline constexpr std::size_t kMaxOrdersPerUid = 64;
inline constexpr std::size_t kMaxNamesPerOrder = 4'096;     // programs, and sites, of one order
inline constexpr std::size_t kMaxNameBytes = 255;           // one program name or site
inline constexpr std::size_t kMaxOrderBytesPerUid = 262'144;  // order text of one user (root excepted)
inline constexpr std::size_t kMaxSitesPerUid = 2'048;       // distinct sites of one user (root excepted)
inline constexpr std::size_t kMaxSitesInForce = 8'192;      // distinct sites of root and the seat's user together
inline constexpr uint64_t kMaxAheadMs = 48ull * 3'600'000;
inline constexpr std::string_view kSitesNotAtThisComputer = "site blocks are for the person at this computer";

// <ProgramData>/tallowen-enforce.json
std::filesystem::path enforce_file_path();

// The orders after a SetApps: the new list as sent, with every old hard lock still running at `now` merged
// into the first new order of its (non-zero) id, or appended as it is. A renewal never starts later than a
// lock that has started, nor more than one hour ahead for one that has not; it keeps at least the time the
// lock had left, the lock's end when it has none, and the lock's executables and sites. An order identical to
// an earlier one of the result is left out: it adds nothing. Both lists are taken by value: a caller that
// moves them in has no name copied.
std::vector<tallowen::records::AppEnforceEntry> merge_app_entries(
    std::vector<tallowen::records::AppEnforceEntry> old_orders,
    std::vector<tallowen::records::AppEnforceEntry> new_orders, uint64_t now);

// The bytes of an order's record text, as the state file holds it.
std::size_t order_text_bytes(const tallowen::records::AppEnforceEntry& order);

// The orders of one SetApps as the service takes them in, and how many hard locks were cut to 48 hours.
struct AdmittedOrders {
  std::vector<tallowen::records::AppEnforceEntry> orders;
  std::size_t hard_cut = 0;
};

// The orders of one SetApps, each stamped with its sender; a hard lock ending more than 48 hours ahead (or
// never) is cut to end at 48 hours. Refused, with the reply's text, when an order names more than 4096
// programs or sites or a name over 255 bytes, when a user's orders hold more than 256 KiB of text, or when
// they name a site and the sender is neither root nor the seat's user (`seat_user`, when logind names one).
tallowen::Result<AdmittedOrders> admit_orders(std::vector<tallowen::records::AppEnforceEntry> sent, uint32_t sender,
                                              uint64_t now, std::optional<uint32_t> seat_user);

// Applies a SetApps from `sender` to the stored orders, in place: the orders of that sender (and those whose
// sender is not known, from an older state file) are merged with the admitted ones and placed after the other
// senders' orders, which stay as they are; a soft order is then brought within 48 hours. Only the sender's
// live hard locks are copied; the admitted orders are moved in. True when the stored orders changed. Refused,
// with the reply's text and the stored orders left as they were, when the sender would hold more than 64
// orders, or (root excepted) 256 KiB of order text or 2048 distinct sites, or when root and the seat's user (and orders
// of no known sender) would hold more than 8192 distinct sites together. Other users' sites never count
// against the sender.
tallowen::Result<bool> apply_set_apps(std::vector<tallowen::records::AppEnforceEntry>& stored,
                                      std::vector<tallowen::records::AppEnforceEntry> admitted, uint32_t sender,
                                      uint64_t now, std::optional<uint32_t> seat_user);

// Appends each source string not yet in the target (strings appended by this call count), in source order,
// moved from the source.
void extend_unique(std::vector<std::string>& target, std::vector<std::string> source);

// Writes the stored orders as the state file (through a temporary file beside it) unless the file already holds
// their revision. Errors read "{step} {path}: {cause}". A failure is logged when its text differs from the one logged before ("persist enforcement (tmp write|rename) failed:
// {}"), and the first write after failures logs that the file is whole again.
tallowen::Status save_orders(StoreCell& cell);

// What a state file's text holds: every order that reads, in file order, the legacy form's (a bare array) with
// an end made hard. When its whole does not read (`damage`: the reader's error for the form it begins with),
// every order that reads on its own is kept wherever the damage lies (records/damaged_list.hpp), and each one lost
// is said in `lost` with its place, byte offset and the reader's error for its own bytes.
struct StateFileContent {
  std::vector<tallowen::records::AppEnforceEntry> entries;
  bool legacy = false;
  std::optional<std::string> damage;
  std::vector<std::string> lost;  // "state file order {} (byte {}) unreadable: {}"
};
StateFileContent read_state_file_text(std::string_view text);

// The orders of the state file, and whether it was damaged.
struct LoadedOrders {
  std::vector<tallowen::records::AppEnforceEntry> entries;
  bool damaged = false;  // the readable orders are to be written back (the damaged file is kept aside)
};

// The orders of the state file (read_state_file_text); none when the file is missing. A damaged file is logged
// (how many orders were read of how many, then each one lost) and kept beside as
// tallowen-enforce.json.bad-<UTC time>, never over an earlier copy (platform/atomic_file.hpp).
LoadedOrders load_enforcement();

// Orders with `hard` set whose end is neither open nor passed at `now` (started or not).
std::size_t count_live_hard_locks(std::span<const tallowen::records::AppEnforceEntry> entries, uint64_t now);

}  // namespace tallowen::blocker
