// The system's hosts file, which the resolver reads before it asks DNS, and the temporary file written
// beside it. Both lie under the system root (TALLOWEN_SYSROOT).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/atomic_file.hpp"
#include "platform/result.hpp"

namespace tallowen::platform {

// <sysroot>/etc/hosts
std::filesystem::path hosts_path();
// <sysroot>/etc/hosts.tallowen.tmp
std::filesystem::path hosts_temp_path();
// <sysroot>/etc/hosts.tallowen.redo: what an in-place write is changing in the hosts file.
std::filesystem::path hosts_redo_path();

// The whole file as bytes; empty when it does not exist. Errors "read {path}: message (os error N)".
Result<std::string> read_hosts_file();

// The hosts file as a rewrite starts from it, from the one open that reads it (for reading and writing, so that
// it also tells what hosts_file_writable would): whether it may be rewritten, and its bytes (empty when it does
// not exist, or may not be rewritten).
struct HostsFileForRewrite {
  bool writable = false;
  std::string bytes;
};

// Errors "read {path}: message (os error N)".
Result<HostsFileForRewrite> read_hosts_for_rewrite();

// True when the hosts file opens for reading and writing. When it does not exist: whether the temporary
// file can be created as a new file (it is removed again at once). False on any other failure.
bool hosts_file_writable();

// Why the hosts file may not be written, when hosts_file_writable is false: whether it is this process's rights
// (it is not root, and root could), and the cause in words ("{path} is a folder, not a file", "{path} is
// immutable (chattr +i)", "{path} is on a read-only file system", or the system's error).
struct HostsWriteRefusal {
  bool rights = false;
  std::string cause;
};
std::optional<HostsWriteRefusal> hosts_write_refusal();

// Removes the temporary file; a failure (it is usually absent) is ignored.
void remove_hosts_temp();

// Replaces the hosts file through the temporary file: created or truncated (a file a crash left there needs
// no removal first), written, synced, renamed (the folder is not synced after the rename: the block is written
// afresh at every start of the service).
Status replace_hosts_file(std::string_view bytes, const ReplaceFaults& faults = {});

// Overwrites the hosts file in place behind its redo record; its previous bytes are written back when that fails.
Status write_hosts_in_place(std::string_view bytes, const InPlaceFaults& faults = {});

// Finishes an in-place write of the hosts file that a crash cut short, when the file is still the torn one
// (finish_in_place_write).
Result<InPlaceRecord> finish_interrupted_hosts_write();

// Removes the hosts file's redo record, once the caller repaired a file that changed since the write was cut.
Status drop_hosts_redo_record();

}  // namespace tallowen::platform
