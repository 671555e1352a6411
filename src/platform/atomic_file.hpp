// Files that must never be half-written: a temporary file beside the target, written, fsynced, closed and
// renamed over the target. On any failure the previous file stays byte-identical and the temporary is removed.
// A replaced file keeps its permission bits; a new one gets 0666 less the umask.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace tallowen::platform {

// flush: the file's closing after the sync, where a file system reports what it could not write before.
enum class ReplaceStep { create_temp, write, flush, sync, rename };

// Test hook: make one step fail as if the system had refused it.
struct ReplaceFaults {
  std::optional<ReplaceStep> fail_at;
};

// Replaces `target` with `bytes` through a temporary file created exclusively under a fresh name.
// Errors read "{step} {path}: message (os error N)"; a folder that cannot be synced after the rename is
// reported although the new bytes are already in place.
Status replace_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                               const ReplaceFaults& faults = {});

// Whether a replacement also syncs the folder after the rename, so that the rename itself survives a crash.
// A file whose writer rewrites it at every start can do without: a lost rename leaves the previous file whole.
enum class RenameSync { folder, none };

// The same through a temporary file of a fixed, known name (whatever is there removed first, then created
// exclusively, never through a link).
Status replace_file_through(const std::filesystem::path& target, const std::filesystem::path& temp,
                            std::string_view bytes, const ReplaceFaults& faults = {},
                            RenameSync rename_sync = RenameSync::folder);

// The same for a file its owner alone may read and write (0600), whatever the replaced file's mode was.
Status replace_private_file_through(const std::filesystem::path& target, const std::filesystem::path& temp,
                                    std::string_view bytes, const ReplaceFaults& faults = {});

// Test hooks for write_file_in_place.
struct InPlaceFaults {
  bool fail_mid_write = false;       // the write stops half-way with an I/O error, as on a full disk
  bool die_before_truncate = false;  // nothing after the write happens, as when the process is killed there
};

// Overwrites `path` in place (created when missing), for a file that cannot be renamed over, such as one
// mounted onto its name. Only the bytes from the first one that changes are written. Crash-safe through a redo
// record that holds only what the write changes: the place where the change starts, a hash of the bytes before
// it, the file's identity, and the old and new bytes from there. The record is written and synced (through
// `redo` + ".tmp") before the write and removed once the file is synced, so that a write cut short (a kill
// between the write and the truncate leaves the old tail behind the new text) is finished by
// finish_in_place_write at the next start. Where the record cannot be written (a full disk) the write goes ahead
// without it (logged). When the write fails the old bytes are written back; the record then goes too, unless
// that fails as well. Errors read "write {path}: message (os error N)".
Status write_file_in_place(const std::filesystem::path& path, const std::filesystem::path& redo, std::string_view bytes,
                           const InPlaceFaults& faults = {});

// What finish_in_place_write found.
enum class InPlaceRecord {
  none,      // no record: no write was cut short
  finished,  // the file was as the cut left it and now holds the new bytes; the record is gone
  stale,     // the file changed since (or the record is not one this program can read): left as it is, and the
             // record kept until drop_in_place_record, for the caller's own repair
};

// Finishes an in-place write that a redo record shows was cut short, only when the file is still the torn one:
// the same file (device and inode), the same bytes before the write's place, and from there a start of the new
// bytes followed by the rest of the old ones.
Result<InPlaceRecord> finish_in_place_write(const std::filesystem::path& path, const std::filesystem::path& redo);

// Removes the redo record (after the caller repaired a file that changed since). Errors "remove {path}: ...".
Status drop_in_place_record(const std::filesystem::path& redo);

// ---- damaged files set aside ----

// A damaged file is kept beside it as "{name}.bad-{UTC time}" ("tallowen.db.bad-20260119T080000Z"), with "-2",
// "-3", ... added while a file of that name exists: never over another file.

// Keeps a damaged file's bytes under such a name: a copy, else (no space for one) a second name for the same
// bytes. The name it has, or "keep {path}: message (os error N)".
Result<std::filesystem::path> keep_damaged_copy(const std::filesystem::path& file);

// Moves a damaged file to such a name. The name it has, or "set aside {path}: message (os error N)".
Result<std::filesystem::path> move_damaged_file(const std::filesystem::path& file);

// The name move_damaged_file would give the file now, for a caller that records it before the move.
Result<std::filesystem::path> free_damaged_name(const std::filesystem::path& file);
// Moves a file to that name, never over another file (a name taken since fails). Errors read
// "set aside {path}: message (os error N)".
Status move_damaged_file_to(const std::filesystem::path& file, const std::filesystem::path& name);

// Reads a whole file. Errors read "read {path}: message (os error N)".
Result<std::string> read_file(const std::filesystem::path& path);

// Reads a whole file; nothing when it does not exist.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path);

}  // namespace tallowen::platform
