// Processes through /proc. A process's name is the file name of its executable (/proc/PID/exe), else of
// its argv[0], else its comm; termination goes through a pidfd, so that the start time, name and users checked
// are those of the process signalled even when process ids are reused. What a snapshot learnt of a process is kept: without
// notices it is reused while the process's start time and comm are unchanged (one small file read per
// process); with them, the table follows the notices (a start reads the program's name alone, an end forgets
// the process), reads the rest of a started process only when a pass lists it, and lists /proc again only
// every 30 s or after a termination (the listing itself is most of a pass's cost on an idle machine).
#include "platform/process_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <functional>
#include <mutex>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "platform/ascii.hpp"
#include "platform/atomic_file.hpp"
#include "platform/clock.hpp"
#include "platform/inheriting_mutex.hpp"
#include "platform/os_error.hpp"
#include "platform/sysroot.hpp"
#include "platform/thread.hpp"

namespace tallowen::platform {

namespace {

constexpr unsigned long kKernelThreadFlag = 0x00200000;  // PF_KTHREAD in /proc/PID/stat
// With notices on and nothing ended, /proc is still listed this often, in case the kernel lost a notice unsaid.
constexpr int64_t kListAtLeastEveryNs = 30'000'000'000;
constexpr uint64_t kNeverListed = ~uint64_t{0};

std::string last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

using PathBuffer = std::array<char, 4096>;

// A process just sent SIGKILL dies only once it is next on a processor; on a busy machine it may wait behind
// other programs for tens of milliseconds. Raised to real time it runs at once, and with the signal pending it
// runs no more of its own code, only its exit. Best effort: without the right to raise it, it dies in its turn.
// Its id still names it here: the kernel hands out ids in a cycle, so after its death the id comes round again
// only after every other id has been given out.
void hasten_death(uint32_t pid) { static_cast<void>(raise_to_real_time(static_cast<int>(pid))); }

// "<proc>/<pid>/<leaf>" written into `buffer`, without allocating.
const char* proc_path(PathBuffer& buffer, std::string_view proc, uint32_t pid, std::string_view leaf) {
  const auto end = fmt::format_to_n(buffer.data(), buffer.size() - 1, "{}/{}/{}", proc, pid, leaf).out;
  *end = '\0';
  return buffer.data();
}

// A small /proc file read into `buffer`; nothing when it cannot be read (the process is gone).
template <std::size_t N>
std::optional<std::string_view> read_proc_file(std::array<char, N>& buffer, std::string_view proc, uint32_t pid,
                                               std::string_view leaf) {
  PathBuffer path;
  const int fd = ::open(proc_path(path, proc, pid, leaf), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::size_t size = 0;
  while (size < buffer.size()) {
    const ssize_t got = ::read(fd, buffer.data() + size, buffer.size() - size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    size += static_cast<std::size_t>(got);
  }
  ::close(fd);
  if (size == 0) return std::nullopt;
  return std::string_view(buffer.data(), size);
}

std::optional<std::string> executable_name(std::string_view proc, uint32_t pid) {
  PathBuffer link;
  char target[4096];
  const ssize_t length = ::readlink(proc_path(link, proc, pid, "exe"), target, sizeof target);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return std::nullopt;
  std::string_view path(target, static_cast<std::size_t>(length));
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted)) path.remove_suffix(deleted.size());
  return last_component(path);
}

std::optional<std::string> argv0_name(std::string_view proc, uint32_t pid) {
  std::array<char, 4096> buffer;
  const auto cmdline = read_proc_file(buffer, proc, pid, "cmdline");
  if (!cmdline) return std::nullopt;
  std::string name = last_component(cmdline->substr(0, cmdline->find('\0')));
  if (name.empty()) return std::nullopt;
  return name;
}

// What /proc/PID/stat says of a process: its comm, whether it is already dead (state Z or X: ended, not yet
// collected by its parent), whether it is a kernel thread, and when it started (clock ticks after boot).
struct StatFacts {
  std::string_view comm;  // into the caller's buffer
  bool dead = false;
  bool kernel_thread = false;
  uint64_t start_time = 0;
};

std::optional<StatFacts> stat_facts(std::array<char, 1024>& buffer, std::string_view proc, uint32_t pid) {
  const auto text = read_proc_file(buffer, proc, pid, "stat");
  if (!text) return std::nullopt;
  const std::size_t open = text->find('(');
  const std::size_t close = text->rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  StatFacts facts;
  facts.comm = text->substr(open + 1, close - open - 1);
  // Fields after the command, from 3: state, ppid, pgrp, session, tty_nr, tpgid, flags (9), ... starttime (22).
  std::string_view rest = text->substr(close + 1);
  unsigned long flags = 0;
  for (int field = 3; field <= 22; ++field) {
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    const std::size_t end = std::min(rest.find(' '), rest.size());
    const std::string_view value = rest.substr(0, end);
    if (value.empty()) return std::nullopt;
    if (field == 3) facts.dead = value[0] == 'Z' || value[0] == 'X';
    if (field == 9) std::from_chars(value.data(), value.data() + value.size(), flags);
    if (field == 22) std::from_chars(value.data(), value.data() + value.size(), facts.start_time);
    rest.remove_prefix(end);
  }
  facts.kernel_thread = (flags & kKernelThreadFlag) != 0;
  return facts;
}

// Who a process runs as, from the "Uid:" line of /proc/PID/status (real, effective, saved, file system).
struct ProcessUsers {
  uint32_t effective = 0;
  bool mixed = false;  // the real or saved user differs from the effective one
};

// The users of a process; nothing when it is gone.
std::optional<ProcessUsers> process_users(std::string_view proc, uint32_t pid) {
  std::array<char, 4096> buffer;
  const auto text = read_proc_file(buffer, proc, pid, "status");
  if (!text) return std::nullopt;
  const std::size_t at = text->find("\nUid:");
  if (at == std::string_view::npos) return std::nullopt;
  const char* cursor = text->data() + at + 5;
  const char* const stop = text->data() + text->size();
  unsigned fields[3] = {0, 0, 0};
  for (unsigned& field : fields) {
    while (cursor < stop && (*cursor == ' ' || *cursor == '\t')) ++cursor;
    const auto [next, error] = std::from_chars(cursor, stop, field);
    if (error != std::errc()) return std::nullopt;
    cursor = next;
  }
  return ProcessUsers{fields[1], fields[0] != fields[1] || fields[2] != fields[1]};
}

bool never_signalled(uint32_t pid) {
  return pid <= 1 || pid == static_cast<uint32_t>(::getpid());
}

// What a pass keeps of a process between passes.
struct Known {
  bool facts_read = true;  // false: only the name of the program it started is known yet
  bool kernel_thread = false;
  uint64_t start_time = 0;
  std::string comm;
  ProcessRecord record;
  uint64_t seen = 0;   // the last snapshot that listed it
  uint64_t stamp = 0;  // which look or notice put it here
};

using Visitor = std::function<void(const ProcessRecord&)>;

class LinuxProcessTable final : public ProcessTable {
 public:
  explicit LinuxProcessTable(std::string proc) : proc_(std::move(proc)) {}

  Result<std::vector<ProcessRecord>> snapshot() override {
    std::vector<ProcessRecord> records;
    {
      std::lock_guard lock(mutex_);
      records.reserve(known_.size());
    }
    if (Status walked = visit([&](const ProcessRecord& record) { records.push_back(record); }); !walked) {
      return fail(std::move(walked.error()));
    }
    return records;
  }

  Status visit(const Visitor& see) override {
    // One visit at a time (the pass's and the watcher's catch-up may meet): a listing forgets every process it
    // did not see, which would be every one a listing beside it saw last, read again in full by the next.
    const std::lock_guard visiting(visit_mutex_);
    const uint64_t changes = changes_.load();
    const int64_t now_ns = clock().monotonic_ns();
    bool list = true;
    {
      std::lock_guard lock(mutex_);
      list = !trusted_ || listed_changes_ != changes || now_ns - listed_at_ns_ >= kListAtLeastEveryNs;
    }
    if (!list) {
      read_started();
      // A process whose start was noticed during the reads above waits for the next pass.
      std::lock_guard lock(mutex_);
      for (const auto& [pid, known] : known_) {
        if (known.facts_read) see(known.record);
      }
      return {};
    }
    DIR* proc = ::opendir(proc_.c_str());
    if (proc == nullptr) return fail(last_os_error());
    const uint64_t generation = ++snapshots_;
    {
      std::lock_guard lock(mutex_);
      listing_ = true;
      noticed_while_listing_.clear();
    }
    errno = 0;
    while (const dirent* entry = ::readdir(proc)) {
      uint32_t pid = 0;
      const std::string_view name(entry->d_name);
      const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
      if (error != std::errc() || end != name.data() + name.size()) continue;
      // A process that ended while the walk went on is left out.
      look_at(pid, generation, see);
      errno = 0;
    }
    const int error_number = errno;
    ::closedir(proc);
    std::lock_guard lock(mutex_);
    listing_ = false;
    if (error_number != 0) return fail(os_error_text(error_number));
    // What notices put here during the walk carries this walk's generation.
    std::erase_if(known_, [&](const auto& entry) { return entry.second.seen != generation; });
    listed_changes_ = trusted_ ? changes : kNeverListed;
    listed_at_ns_ = now_ns;
    return {};
  }

  std::optional<ProcessRecord> describe(uint32_t pid) override {
    std::optional<Known> fresh = read_process(pid);
    std::lock_guard lock(mutex_);
    noticed(pid);
    if (!fresh || fresh->record.dead) {
      // A dead process's facts no longer change; there is nothing worth keeping of it.
      known_.erase(pid);
      if (!fresh) return std::nullopt;
      return std::move(fresh->record);
    }
    fresh->seen = snapshots_.load();
    fresh->stamp = ++stamps_;
    ++version_;
    return (known_[pid] = std::move(*fresh)).record;
  }

  std::optional<std::string> program_started(uint32_t pid) override {
    std::optional<std::string> name = executable_name(proc_, pid);
    if (!name) {
      // No executable to read (a kernel thread's, or one this process may not read): looked at as a listing would.
      std::optional<ProcessRecord> described = describe(pid);
      if (!described || described->dead) return std::nullopt;
      return std::move(described->name);
    }
    std::lock_guard lock(mutex_);
    noticed(pid);
    Known& started = known_[pid];
    started = Known{};
    started.facts_read = false;
    started.record.pid = pid;
    started.record.name = ascii_lower(std::move(*name));
    started.seen = snapshots_.load();
    started.stamp = ++stamps_;
    ++version_;
    unread_.emplace_back(pid, started.stamp);
    return started.record.name;
  }

  void process_ended(uint32_t pid) override {
    std::lock_guard lock(mutex_);
    noticed(pid);
    known_.erase(pid);
  }

  void start_notices(StartNotices notices) override {
    ++changes_;
    trusted_ = notices != StartNotices::off;
    if (notices == StartNotices::missed) {
      std::lock_guard lock(mutex_);
      known_.clear();
      unread_.clear();
    }
  }

  std::optional<uint64_t> version() override {
    const uint64_t changes = changes_.load();
    const int64_t now_ns = clock().monotonic_ns();
    std::lock_guard lock(mutex_);
    // A listing due or a started process still unread: the next visit learns something.
    const bool due = !trusted_ || listed_changes_ != changes || now_ns - listed_at_ns_ >= kListAtLeastEveryNs;
    if (due || !unread_.empty()) ++version_;
    return version_;
  }

  Status terminate(const ProcessRecord& listed) override {
    const uint32_t pid = listed.pid;
    {
      // Whatever comes of it, the process is looked at afresh by the next listing (it may be dead or renamed).
      std::lock_guard lock(mutex_);
      known_.erase(pid);
    }
    ++changes_;
    if (never_signalled(pid)) return fail("refusing to signal a system-protected process");
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (pidfd < 0) return fail(last_os_error());
    // The pidfd pins the process: if the id was reused before it was opened, the start time read below is the
    // new process's and differs from the listing's; if the process ends after the checks, the signal fails
    // instead of reaching another one. A process already dead but not yet collected counts as gone: signalling
    // it would end nothing.
    std::array<char, 1024> buffer;
    const std::optional<StatFacts> facts = stat_facts(buffer, proc_, pid);
    const bool same_process = facts && !facts->dead && facts->start_time == listed.start_time;
    const std::optional<std::string> current = same_process ? identify(pid, *facts) : std::nullopt;
    const std::optional<ProcessUsers> users = current ? process_users(proc_, pid) : std::nullopt;
    Status status;
    if (!current || !users) {
      status = fail(os_error_text(ESRCH));
    } else if (facts->kernel_thread) {
      status = fail("refusing to signal a system-protected process");
    } else if (*current != listed.name) {
      status = fail(fmt::format("the process changed its image before the signal (now {})", *current));
    } else if (users->effective != listed.uid || users->mixed != listed.mixed_uids) {
      status = fail("the process changed its user before the signal");
    } else if (::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) != 0) {
      status = fail(last_os_error());
    } else {
      hasten_death(pid);
    }
    ::close(pidfd);
    return status;
  }

 private:
  // The process's name: its executable's file name (never readable for a kernel thread), else argv[0]'s,
  // else its comm. Nothing when it is gone.
  std::optional<std::string> identify(uint32_t pid, const StatFacts& facts) const {
    if (facts.kernel_thread) return ascii_lower(std::string(facts.comm));
    if (std::optional<std::string> name = executable_name(proc_, pid)) return ascii_lower(std::move(*name));
    if (std::optional<std::string> name = argv0_name(proc_, pid)) return ascii_lower(std::move(*name));
    return ascii_lower(std::string(facts.comm));
  }

  // What the rest of a look at a process gives once its stat is read: its name and its user.
  std::optional<Known> complete(uint32_t pid, const StatFacts& facts) const {
    std::optional<std::string> name = identify(pid, facts);
    const std::optional<ProcessUsers> users =
        facts.kernel_thread ? std::optional<ProcessUsers>(ProcessUsers{}) : process_users(proc_, pid);
    if (!name || !users) return std::nullopt;
    Known known;
    known.kernel_thread = facts.kernel_thread;
    known.start_time = facts.start_time;
    known.comm = std::string(facts.comm);
    known.record.pid = pid;
    known.record.name = std::move(*name);
    known.record.uid = users->effective;
    known.record.mixed_uids = users->mixed;
    known.record.start_time = facts.start_time;
    known.record.dead = facts.dead;
    known.record.system_protected = never_signalled(pid) || facts.kernel_thread;
    return known;
  }

  // Everything a listing learns of a process, read afresh; nothing when it is gone.
  std::optional<Known> read_process(uint32_t pid) const {
    std::array<char, 1024> buffer;
    const std::optional<StatFacts> facts = stat_facts(buffer, proc_, pid);
    if (!facts) return std::nullopt;
    return complete(pid, *facts);
  }

  // Reads the rest of the processes whose program start was noticed since the last pass and which still run:
  // a program that ended before the pass costs nothing more than its name.
  void read_started() {
    std::vector<std::pair<uint32_t, uint64_t>> started;
    {
      std::lock_guard lock(mutex_);
      started.swap(unread_);
    }
    for (const auto& [pid, stamp] : started) {
      {
        // One whose end was noticed since (a short program's usually is) costs no read at all.
        std::lock_guard lock(mutex_);
        const auto found = known_.find(pid);
        if (found == known_.end() || found->second.stamp != stamp || found->second.facts_read) continue;
      }
      std::array<char, 1024> buffer;
      const std::optional<StatFacts> facts = stat_facts(buffer, proc_, pid);
      const std::optional<ProcessUsers> users =
          facts && !facts->dead && !facts->kernel_thread ? process_users(proc_, pid) : std::nullopt;
      std::lock_guard lock(mutex_);
      const auto found = known_.find(pid);
      // Ended or started another program since: what the later notice said stands.
      if (found == known_.end() || found->second.stamp != stamp || found->second.facts_read) continue;
      if (!users) {
        known_.erase(found);
        continue;
      }
      Known& known = found->second;
      ++version_;
      known.facts_read = true;
      known.start_time = facts->start_time;
      known.comm = std::string(facts->comm);
      known.record.uid = users->effective;
      known.record.mixed_uids = users->mixed;
      known.record.start_time = facts->start_time;
      known.record.system_protected = never_signalled(pid);  // the init process or this one, started anew
    }
  }

  // Hands one process to a listing's `see`: what is known of it when notices are on or its start time and comm
  // are unchanged (under the lock, not copied), else what is read of it afresh. Nothing when it is gone.
  void look_at(uint32_t pid, uint64_t generation, const Visitor& see) {
    if (trusted_) {
      std::lock_guard lock(mutex_);
      if (const auto found = known_.find(pid); found != known_.end() && found->second.facts_read) {
        found->second.seen = generation;
        see(found->second.record);
        return;
      }
    }
    std::array<char, 1024> buffer;
    const std::optional<StatFacts> facts = stat_facts(buffer, proc_, pid);
    if (!facts) return;
    {
      std::lock_guard lock(mutex_);
      const auto found = known_.find(pid);
      if (found != known_.end() && found->second.facts_read && found->second.start_time == facts->start_time &&
          found->second.comm == facts->comm) {
        found->second.seen = generation;
        found->second.record.dead = facts->dead;
        see(found->second.record);
        return;
      }
    }
    std::optional<Known> fresh = complete(pid, *facts);
    if (!fresh) return;
    std::lock_guard lock(mutex_);
    // A notice that named the process while the walk went on is newer than what the walk read.
    if (std::ranges::find(noticed_while_listing_, pid) != noticed_while_listing_.end()) {
      const auto found = known_.find(pid);
      if (found != known_.end() && found->second.facts_read) see(found->second.record);
      return;
    }
    fresh->seen = generation;
    fresh->stamp = ++stamps_;
    ++version_;
    // A dead process's facts no longer change; there is nothing worth keeping of it.
    if (!fresh->record.dead) {
      see((known_[pid] = std::move(*fresh)).record);
    } else {
      see(fresh->record);
    }
  }

  // Called under the lock by every notice.
  void noticed(uint32_t pid) {
    if (listing_) noticed_while_listing_.push_back(pid);
  }

  const std::string proc_;
  // Notices reach the table from a real-time thread while a pass may hold the lock at ordinary priority.
  InheritingMutex mutex_;
  std::mutex visit_mutex_;  // taken before mutex_, never while holding it
  std::map<uint32_t, Known> known_;                       // by pid, the order /proc lists them in
  std::vector<std::pair<uint32_t, uint64_t>> unread_;     // started processes whose rest is unread, with stamps
  bool listing_ = false;
  std::vector<uint32_t> noticed_while_listing_;
  uint64_t stamps_ = 0;
  uint64_t version_ = 0;  // see version(); under the lock
  std::atomic<uint64_t> snapshots_{0};
  std::atomic<bool> trusted_{false};
  // What the last listing saw: the count of changes then (kNeverListed unless notices were on) and when.
  std::atomic<uint64_t> changes_{0};
  uint64_t listed_changes_ = kNeverListed;
  int64_t listed_at_ns_ = 0;
};

}  // namespace

uint32_t first_login_uid() {
  constexpr uint32_t kDefault = 1000;
  const auto text = read_file(system_path("/etc/login.defs"));
  if (!text) return kDefault;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) continue;
    line.remove_prefix(start);
    if (!line.starts_with("UID_MIN") || line.size() == 7 || (line[7] != ' ' && line[7] != '\t')) continue;
    line.remove_prefix(7);
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    uint32_t value = 0;
    const auto [next, error] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (error == std::errc() && value > 0) return value;
  }
  return kDefault;
}

ProcessTable& system_process_table() {
  static LinuxProcessTable table("/proc");
  return table;
}

std::unique_ptr<ProcessTable> proc_folder_process_table(const std::filesystem::path& proc) {
  return std::make_unique<LinuxProcessTable>(proc.string());
}

uint32_t current_user() { return ::geteuid(); }

Result<std::filesystem::path> current_executable_path() {
  std::error_code error;
  std::string path = std::filesystem::read_symlink("/proc/self/exe", error).string();
  if (error) return fail(os_error_text(error.value()));
  constexpr std::string_view deleted = " (deleted)";  // the program file was replaced while running
  if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  return std::filesystem::path(path);
}

}  // namespace tallowen::platform

