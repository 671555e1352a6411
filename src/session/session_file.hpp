// `session.json`, the running sessions as the application keeps them across restarts: where it lies, its
// atomic write (with a window problem while writes fail), its removal, and its reading, which keeps every
// session whose bytes are intact when the file is damaged. Callers hold the session mutex. Log records go to
// the target "tallowen::session".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/atomic_file.hpp"
#include "session/session.hpp"

namespace tallowen::session {

// <application data folder>/session.json; none (logged) when the folder cannot be named.
std::optional<std::filesystem::path> session_file_path();

// Writes the list to `session.json` through `session.json.tmp`; the old file stays whole when that fails. A
// failure is logged and reported to the window (the window problem "sessions_not_saved") once, until a later
// write (the callers write again after changes and every few seconds) succeeds and withdraws it. `faults`
// makes one step of the write fail (tests).
Status persist_sessions(const std::vector<ActiveSession>& sessions,
                        const tallowen::platform::ReplaceFaults& faults = {});

// Deletes `session.json` when it exists; a failure is logged. While sessions wait for a store that lasts (below),
// the file is written with them alone instead.
void clear_persisted_sessions();

// A session whose focus event went only into a store in memory, which will not last: until the next start,
// `session.json` carries it (completed, unrecorded, with its pending event) in place of the session the list
// holds, or after the list once the list no longer holds it, so that the first start with a store that lasts
// records it. Callers hold the session mutex.
void keep_for_lasting_store(const ActiveSession& session);
// A start forgets them: it reads them back from the file.
void forget_sessions_kept_for_lasting_store();

// What a `session.json` text holds: every session that reads, in file order, and why each part that does not
// was left out ("session 2: missing field `phase` at line 1 column 812"), one line per session lost. The list is
// read entry by entry; when its whole does not parse, every session whose bytes are intact is still kept, wherever
// the damage lies (records/damaged_list.hpp). An object is the older file of one session. A session that lacks a key
// this version always writes while holding one no version writes has a damaged key and does not read
// (records/json.hpp, saved files).
// A text cut short has lost what followed its last session read, how much unknown: it is said once, with where
// it ends (`ends_early_at`) and the reader's error for the whole (`damage`), instead of among the parts left out.
struct SessionFileContent {
  std::vector<ActiveSession> sessions;
  std::vector<std::string> left_out;
  std::optional<std::size_t> ends_early_at;
  std::string damage;
};
SessionFileContent read_session_file_text(std::string_view text);

// The sessions of the file, each readable one kept; true in `damaged` when some part of it could not be read or
// it ends early: that it ends early and each part left out are then logged and the file kept beside as `session.json.bad-<UTC time>` (never over an
// earlier copy). An unreadable file is damaged and yields nothing; a missing one is empty, not damaged.
std::vector<ActiveSession> read_session_file(bool& damaged);

}  // namespace tallowen::session
