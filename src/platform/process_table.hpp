// The machine's processes: a snapshot of what runs, and termination of one process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace tallowen::platform {

struct ProcessRecord {
  uint32_t pid = 0;
  std::string name;               // image file name, ASCII lower-cased (a dead process's: its comm)
  bool system_protected = false;  // the init process, this process or a kernel thread: never signalled
  uint32_t uid = 0;               // the effective user the process runs as
  bool dead = false;              // every thread ended, not yet collected by its parent: never signalled
  bool mixed_uids = false;        // its real or saved user differs from the effective one (set-user-ID)
  uint64_t start_time = 0;        // when it started (clock ticks after boot); with the pid, who it is
};

// What the kernel's notices of processes (src/platform/process_starts.hpp) currently tell a table: nothing
// (off), every program start and process end since the last call (on: each is then given to the table), or
// that some were missed.
enum class StartNotices { off, on, missed };

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;

  // Every running process, in the system's order; one that runs but could not be read is left out of this
  // one and read again by the next. Errors read "message (os error N)".
  virtual Result<std::vector<ProcessRecord>> snapshot() = 0;

  // The same processes handed to `see` one by one, none of them copied (a pass over a thousand processes
  // every second keeps only what it matches); `see` must not call back into the table.
  virtual Status visit(const std::function<void(const ProcessRecord&)>& see) {
    auto records = snapshot();
    if (!records) return fail(std::move(records.error()));
    for (const ProcessRecord& record : *records) see(record);
    return {};
  }

  // One process as snapshot() would list it, looked at afresh (it has just started a program); nothing when
  // it is gone, or when it runs but no thread of it could be read (the next visit reads it again).
  virtual std::optional<ProcessRecord> describe(uint32_t pid) = 0;

  // A notice said the process started a program: the program's name, from as little as tells it (the rest of
  // what snapshot() lists is read when a listing needs it, or by describe); nothing when it is gone, or when it
  // runs but could not be read (the next visit reads it again).
  virtual std::optional<std::string> program_started(uint32_t pid) {
    std::optional<ProcessRecord> record = describe(pid);
    if (!record) return std::nullopt;
    return std::move(record->name);
  }

  // A notice said the process's first thread ended: it is no longer listed, unless other threads of it remain
  // (a program may end its main thread and go on in another), which the next visit reads again.
  virtual void process_ended(uint32_t pid) { static_cast<void>(pid); }

  // A value that stays the same while a visit would show no process and no fact of one that the last visit did
  // not (processes may have ended): nothing started or was learnt, no listing is due. Nothing when the table
  // cannot tell, so that every pass visits.
  virtual std::optional<uint64_t> version() { return std::nullopt; }

  // While notices are on, the processes are known from the notices given to the table: /proc is listed again
  // only every 30 s (it finds the processes created without starting a program of their own, and any notice
  // the kernel lost unsaid), once after missed notices, and after a termination.
  virtual void start_notices(StartNotices) {}

  // Ends the process as listed, at once: only while the same process (same start time) still runs under the
  // listed name and users, and is not system-protected. Errors read "message (os error N)" or name the refusal.
  virtual Status terminate(const ProcessRecord& listed) = 0;
};

// The first user id of login accounts (UID_MIN of <sysroot>/etc/login.defs, 1000 when it does not say):
// users below it, root included, are system accounts.
uint32_t first_login_uid();

// The user this process runs as (its effective user).
uint32_t current_user();

// The real processes of this machine.
ProcessTable& system_process_table();

// The processes a folder laid out as /proc shows (tests write one); signals still go to the machine's processes.
std::unique_ptr<ProcessTable> proc_folder_process_table(const std::filesystem::path& proc);

// The path of the running program.
Result<std::filesystem::path> current_executable_path();

}  // namespace tallowen::platform
