// What the service enforces: the orders received with SetApps and the ring of blocked starts, shared by the
// connection tasks and the enforcement tick behind one first-come, first-served mutex. A SetApps replaces the
// orders, except that live hard locks survive and cannot be shortened; the orders are kept across restarts in
// one state file per sender, <uid>.json in the folder tallowen-enforce.d of the ProgramData folder, so that a
// write for one user never carries another user's orders. An order is acknowledged only once its sender's file
// holds it; until a write succeeds the orders stay in force and every pass tries again.
#pragma once

#include <atomic>
#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "blocked_start_ring.hpp"
#include "platform/fair_mutex.hpp"
#include "platform/result.hpp"
#include "platform/wake_signal.hpp"
#include "records/json.hpp"
#include "records/pipe.hpp"

namespace tallowen::blocker {

// The state file's text of one sender's orders (their records joined by commas), made when its SetApps put them
// in place, and how many orders it holds: the tick only ever removes orders, so a count that differs from the
// sender's orders in the store means the text is out of date.
struct SenderText {
  std::shared_ptr<const std::string> text;
  std::size_t orders = 0;
};

// The sender whose file holds an order: orders of a file without senders are root's.
inline uint32_t order_owner(const tallowen::records::AppEnforceEntry& order) { return order.uid.value_or(0); }

struct EnforcementStore {
  std::vector<tallowen::records::AppEnforceEntry> entries;  // order matters; an id may occur more than once
  blocker::BlockedStartRing blocked_starts;
  uint64_t revision = 0;                // raised by every change of `entries`
  std::map<uint32_t, uint64_t> changed;  // by sender: the revision of its orders' last change
  std::map<uint32_t, uint64_t> saved;    // by sender: the revision its file holds
  std::map<uint32_t, SenderText> texts;  // by sender, so that a write serialises no order again
  bool single_file = false;  // the single file of older versions goes once every sender's file is written

  // Puts orders read from the state files in place: a change for the tick, to be written back only when the
  // files do not hold them as they are (`on_disk` false).
  void reset(std::vector<tallowen::records::AppEnforceEntry> orders, bool on_disk = true) {
    entries = std::move(orders);
    texts.clear();
    changed.clear();
    saved.clear();
    ++revision;
    for (const auto& order : entries) changed[order_owner(order)] = revision;
    if (on_disk) saved = changed;
  }
  // Records a change of the sender's orders; the new revision.
  uint64_t mark_changed(uint32_t sender) { return changed[sender] = ++revision; }
  // Removes the orders ended at `now`, each sender's file to be written again; how many went.
  std::size_t remove_ended(uint64_t now);
  // The revision the sender's file must reach; 0 when it holds the sender's orders already.
  uint64_t due_revision(uint32_t sender) const;
  // The senders whose files do not hold their orders yet, with the revision each must reach.
  std::vector<std::pair<uint32_t, uint64_t>> unsaved_senders() const;
  bool unsaved() const { return single_file || !unsaved_senders().empty(); }
};

// One sender's orders as its last SetApps left them, kept outside the store's lock: a SetApps is merged with
// them and compared before any lock that other users wait on is taken. When the tick removes ended orders of
// the sender, the copy is taken from the store again before the next merge, so that an ended order never
// comes back, even after the clock stepped back.
struct SenderOrders {
  std::mutex mutex;  // one SetApps of the sender at a time
  bool known = false;  // copied from the store
  std::atomic<bool> pruned{false};  // the tick removed orders of the sender since the copy
  std::vector<tallowen::records::AppEnforceEntry> orders;
  uint64_t revision = 0;  // the store's revision that holds them (0: the sender's file holds them already)
};

// One sender's state file: one write at a time, each taking the sender's orders as they are then, so that the
// sender's requests waiting meanwhile are acknowledged together by the next write.
struct SenderFile {
  bool writing = false;
  uint64_t writes_done = 0;
  uint64_t saved_through = 0;        // the latest revision a write put on disk
  uint64_t last_write_revision = 0;  // the revision the last write took
  std::string last_write_failure;    // its error; empty when it succeeded
};

// The store behind its lock, held only for in-memory steps. The senders' files are written outside it, each by
// one writer at a time, and the writes of different senders never wait for each other. Hits of the
// program-start watcher wait under `handed_over_mutex` for the next holder of the store's lock: the watcher
// never waits for it.
struct StoreCell {
  tallowen::platform::FairMutex mutex;
  EnforcementStore store;

  std::mutex senders_mutex;
  std::map<uint32_t, std::shared_ptr<SenderOrders>> senders;

  std::mutex save_mutex;  // over the fields below; never held while writing
  std::condition_variable save_done;
  std::map<uint32_t, SenderFile> files;
  std::string save_failure;  // the failure last logged, until a write succeeds

  std::mutex handed_over_mutex;
  std::vector<blocker::BlockedStartRecord> handed_over;  // at most a ring's worth, oldest first
  tallowen::platform::WakeSignal changed;        // a request changed the orders: an idle tick looks at once
};

// With the store's lock held: removes the orders ended at `now` (EnforcementStore::remove_ended) and marks the
// copies of their senders' orders out of date; how many went.
std::size_t remove_ended_orders(StoreCell& cell, uint64_t now);

// Leaves blocked starts for the next holder of the store's lock; beyond a ring's worth the oldest go.
void hand_over_blocked_starts(StoreCell& cell, std::span<const blocker::BlockedStartRecord> starts);

// With the store's lock held: records the handed-over blocked starts in the ring, against the orders as they are now.
void record_handed_over_blocked_starts(StoreCell& cell, uint64_t now);

// A state file: {"version":2,"entries":[...]}, compact, without a trailing line feed: one sender's orders in
// its own file, every sender's in the single file of older versions.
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
inline constexpr std::size_t kMaxSitesInForce = 8'192;      // of root and the seat's user (or, none known, all users)
inline constexpr std::string_view kSitesNotAtThisComputer = "site blocks are for the person at this computer";

// <ProgramData>/tallowen-enforce.json: the single state file of older versions, read at start until every
// sender's orders are in their own files.
std::filesystem::path enforce_file_path();

// <ProgramData>/tallowen-enforce.d: the senders' state files.
std::filesystem::path enforce_folder_path();

// <ProgramData>/tallowen-enforce.d/<uid>.json
std::filesystem::path sender_file_path(uint32_t sender);

// The orders after a SetApps: the new list as sent, with every old hard lock still running at `now` merged
// into the first new order of its (non-zero) id, or appended as it is. A renewal starts at most one hour
// ahead, so that a break lifts a started lock until the break's end; it keeps at least the time the lock had
// left, counted from its start (within 48 hours from now, unless the lock already ended later), the lock's end
// when it has none, and the lock's executables and sites. An order identical to an earlier one of the result
// is left out: it adds nothing. Both lists are taken by value: a caller that moves them in has no name copied.
std::vector<tallowen::records::AppEnforceEntry> merge_app_entries(
    std::vector<tallowen::records::AppEnforceEntry> old_orders,
    std::vector<tallowen::records::AppEnforceEntry> new_orders, uint64_t now);

// The bytes of an order's record text, as the state file holds it.
std::size_t order_text_bytes(const tallowen::records::AppEnforceEntry& order);

// The orders of one SetApps as the service takes them in, how many hard locks were cut to 48 hours, and
// whether their sites were left out (the sender may not block sites).
struct AdmittedOrders {
  std::vector<tallowen::records::AppEnforceEntry> orders;
  std::size_t hard_cut = 0;
  bool sites_refused = false;
};

// The answer's text when only the sites of a SetApps were refused.
std::string sites_refusal_text();

// The orders of one SetApps, each stamped with its sender; a hard lock ending more than 48 hours ahead (or
// never) is cut to end at 48 hours. When the sender is neither root nor the seat's user (`seat_user`, when
// logind names one), the orders keep their programs and lose their sites. Refused, with the reply's text, when
// an order names more than 4096 programs or sites or a name over 255 bytes, or when a user's orders hold more
// than 256 KiB of text.
tallowen::Result<AdmittedOrders> admit_orders(std::vector<tallowen::records::AppEnforceEntry> sent, uint32_t sender,
                                              uint64_t now, std::optional<uint32_t> seat_user);

// The sender's orders after a SetApps: its stored orders (`own`, in store order) merged with the admitted ones,
// a soft order then brought within 48 hours. Only the live hard locks of `own` are copied; the admitted orders
// are moved in. Refused, with the reply's text, when the sender would hold more than 64 orders, or (root
// excepted) 256 KiB of order text or 2048 distinct sites.
tallowen::Result<std::vector<tallowen::records::AppEnforceEntry>> merge_sender_orders(
    std::span<const tallowen::records::AppEnforceEntry> own, std::vector<tallowen::records::AppEnforceEntry> admitted,
    uint32_t sender, uint64_t now);

// Puts the sender's merged orders in place of its stored ones, after the other senders' orders, which stay as
// they are. Refused, with the reply's text and the stored orders left as they were, when root and the seat's
// user would hold more than 8192 distinct sites together (other users' sites never count against them), or,
// when logind names no seat user (`seat_user` none), when all users would.
tallowen::Status install_sender_orders(std::vector<tallowen::records::AppEnforceEntry>& stored,
                                       std::vector<tallowen::records::AppEnforceEntry> merged, uint32_t sender,
                                       std::optional<uint32_t> seat_user);

// Both steps on a list of stored orders, in place; true when the sender's orders changed (orders equal to the
// sender's stored ones, in the same order, change nothing and leave the list as it is).
tallowen::Result<bool> apply_set_apps(std::vector<tallowen::records::AppEnforceEntry>& stored,
                                      std::vector<tallowen::records::AppEnforceEntry> admitted, uint32_t sender,
                                      uint64_t now, std::optional<uint32_t> seat_user);

// What a SetApps did to the store: the revision the state file must hold before the answer, and the log line
// of a change.
struct SetOutcome {
  uint64_t revision = 0;
  std::optional<std::string> change;
};

// A SetApps of `sender` on the shared store: merged with the sender's own orders and compared without any lock another
// user waits on; only a change takes the store's lock, to put the orders in place (and prune the blocked starts).
tallowen::Result<SetOutcome> set_sender_orders(StoreCell& cell, std::vector<tallowen::records::AppEnforceEntry> admitted,
                                               uint32_t sender, uint64_t now, std::optional<uint32_t> seat_user);

// Appends each source string not yet in the target (strings appended by this call count), in source order,
// moved from the source.
void extend_unique(std::vector<std::string>& target, std::vector<std::string> source);

// Returns once the sender's file holds its orders as of the store's `revision` or later. One write of the file
// at a time takes the sender's orders as they are then (through a temporary file beside it), from the text its
// SetApps made; the sender's requests that come meanwhile wait for the next write, which holds them all. Errors
// read "{step} {path}: {cause}". A failure is logged when its text differs from the one logged before
// ("persist enforcement (tmp write|rename) failed: {}"), and the first write after failures logs that the files
// are whole again.
tallowen::Status save_through(StoreCell& cell, uint32_t sender, uint64_t revision);

// The same for every sender whose file does not hold its orders yet; once all are written, the single file of
// older versions goes.
tallowen::Status save_orders(StoreCell& cell);

// Orders read from a file that kept no senders (an older version's) become root's: they are kept, enforced and
// end as before, and no user can take them over.
void give_unowned_orders_to_root(std::vector<tallowen::records::AppEnforceEntry>& orders);

// What a state file's text holds: every order that reads, in file order, the legacy form's (a bare array) with
// an end made hard. An order that lacks a key the service always writes while holding one it never writes has a
// damaged key: it does not read (records/json.hpp, saved files). When its whole does not read (`damage`: the
// reader's error for the form it begins with),
// every order that reads on its own is kept wherever the damage lies (records/damaged_list.hpp), and each one lost
// is said in `lost` with its place, byte offset and the reader's error for its own bytes. A text that ends inside
// its value (`ends_early`, a file cut short) has lost whatever followed its last order read, how much unknown.
struct StateFileContent {
  std::vector<tallowen::records::AppEnforceEntry> entries;
  bool legacy = false;
  std::optional<std::string> damage;
  bool ends_early = false;
  std::vector<std::string> lost;  // "state file order {} (byte {}) unreadable: {}"
};
StateFileContent read_state_file_text(std::string_view text);

// The orders of the state files, and whether they are to be written back.
struct LoadedOrders {
  std::vector<tallowen::records::AppEnforceEntry> entries;
  bool damaged = false;   // the readable orders are still to be written back (the damaged file is kept aside)
  bool migrated = false;  // orders of the single file of older versions, to be written to the senders' files
};

// The orders of the senders' files, each order stamped with its file's sender, then those of the single file of
// older versions whose sender has no file yet (read_state_file_text for each); none when there are no files. A
// damaged file costs only the orders it held that do not read: it is logged (how many orders were read of how
// many, or of a file cut short where it ends and how many were read, then each one lost) and kept beside as
// <name>.bad-<UTC time>, never over an earlier copy
// (platform/atomic_file.hpp). A sender's file so kept is written again at once from the orders read, or removed
// when none could be, so that the next start finds no damage to keep a second copy of.
LoadedOrders load_enforcement();

// Orders with `hard` set whose end is neither open nor passed at `now` (started or not).
std::size_t count_live_hard_locks(std::span<const tallowen::records::AppEnforceEntry> entries, uint64_t now);

}  // namespace tallowen::blocker
