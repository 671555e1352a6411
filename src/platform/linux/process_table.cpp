// Processes through /proc. A process's name is the file name of its executable (/proc/PID/exe), else of
// its argv[0], never its comm (a program sets that itself; a kernel thread has no other name); termination goes
// through a pidfd, so that the start time, name and users checked are those of the process signalled even when
// process ids are reused. A process is dead once every thread of it has ended: one whose first thread ended while
// others go on is alive, and its name and users are read from its other threads, each in turn until one reads
// whole (a thread may end before it is read). A process that runs but could not be read is read again by the next
// pass. What a snapshot learnt of a process is kept: without notices it is reused while the process's start time
// and comm are unchanged (one small file read per process); with them, the table follows the notices (a start
// reads the program's name alone, an end forgets the process unless other threads of it remain), reads the rest
// of a started process only when a pass lists it, and lists /proc again only every 30 s or after a termination
// (the listing itself is most of a pass's cost on an idle machine).
#include "platform/process_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <functional>
#include <mutex>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "platform/ascii.hpp"
#include "platform/atomic_file.hpp"
#include "platform/clock.hpp"
#include "platform/inheriting_mutex.hpp"
#include "platform/os_error.hpp"
#include "platform/owned_fd.hpp"
#include "platform/sysroot.hpp"
#include "platform/thread.hpp"

namespace tallowen::platform {

namespace {

constexpr unsigned long kKernelThreadFlag = 0x00200000;  // PF_KTHREAD in /proc/PID/stat
constexpr unsigned long kExitingFlag = 0x00000004;       // PF_EXITING: the thread's exit has begun
// With notices on and nothing ended, /proc is still listed this often, in case the kernel lost a notice unsaid.
constexpr int64_t kListAtLeastEveryNs = 30'000'000'000;
constexpr uint64_t kNeverListed = ~uint64_t{0};

std::string last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

using PathBuffer = std::array<char, 4096>;

// A process just sent SIGKILL dies only once it is next on a processor; on a busy machine it may wait behind
// other programs for tens of milliseconds. At real time it runs at once, and with the signal pending it runs no
// more of its own code, only its exit. But an exit costs what the process holds (its memory, the last reference
// to a large file), which is its owner's choice: real time is only lent, for kRealTimeExit at most, by a thread a
// step above that puts the process back among ordinary programs if it is still exiting then. Loans go one at a
// time, each followed by a pause twice as long as the loan took, so that kills in a row never add up to a long
// stretch of real time on one processor (at most a third of one). Best effort: without the right to raise a
// process, or with kLoansWaiting processes already waiting for a loan, it dies in its turn.
constexpr std::chrono::milliseconds kRealTimeExit{3};
constexpr std::size_t kLoansWaiting = 8;

class ExitLoans {
 public:
  // The loans of this process, made at the first kill; nothing where no thread may run at real time.
  static ExitLoans* of_this_process() {
    static ExitLoans* const loans = []() -> ExitLoans* {
      std::unique_ptr<ExitLoans> made(new ExitLoans());
      if (!made->wake_.valid()) return nullptr;
      ExitLoans* const kept = made.get();
      if (!spawn_detached_thread_above_real_time("tallowen-exits", [kept] { kept->lend_in_turn(); })) return nullptr;
      return made.release();  // lives as long as its thread: as the process
    }();
    return loans;
  }

  // Hands the killed process (its pidfd, copied) to the thread. The killer never raises it itself: on the
  // killer's own processor the raised process would keep the killer from ever taking the loan back.
  void lend(uint32_t pid, int pidfd) {
    const int watched = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
    if (watched < 0) return;
    const uint64_t asked = uint64_t{pid} << 32 | static_cast<uint32_t>(watched);
    for (std::atomic<uint64_t>& waiting : waiting_) {
      uint64_t empty = 0;
      if (waiting.compare_exchange_strong(empty, asked)) {
        ::eventfd_write(wake_.get(), 1);
        return;
      }
    }
    ::close(watched);
  }

 private:
  ExitLoans() : wake_(::eventfd(0, EFD_CLOEXEC)) {}

  // The thread: raises each process handed over in turn, and lowers it again if it is still exiting
  // kRealTimeExit later (its pidfd turns readable once it has exited). Its id still names it meanwhile: the
  // process is not collected before it has exited, and the kernel hands out ids in a cycle.
  void lend_in_turn() {
    using Steady = std::chrono::steady_clock;
    while (true) {
      eventfd_t count = 0;
      if (::eventfd_read(wake_.get(), &count) != 0) continue;
      for (std::atomic<uint64_t>& waiting : waiting_) {
        const uint64_t asked = waiting.exchange(0);
        if (asked == 0) continue;
        const auto pid = static_cast<int>(asked >> 32);
        const OwnedFd watched(static_cast<int>(asked & 0xFFFF'FFFF));
        pollfd exited{watched.get(), POLLIN, 0};
        if (::poll(&exited, 1, 0) != 0 || !raise_to_real_time(pid)) continue;
        const Steady::time_point raised = Steady::now();
        if (::poll(&exited, 1, static_cast<int>(kRealTimeExit.count())) <= 0) {
          static_cast<void>(lower_to_ordinary(pid));
        }
        std::this_thread::sleep_for(2 * (Steady::now() - raised));
      }
    }
  }

  const OwnedFd wake_;
  // The processes waiting for a loan: each its id, then its pidfd; 0 for none.
  std::array<std::atomic<uint64_t>, kLoansWaiting> waiting_{};
};

void hasten_death(uint32_t pid, int pidfd) {
  if (ExitLoans* const loans = ExitLoans::of_this_process()) loans->lend(pid, pidfd);
}

// "<proc>/<pid>/<leaf>", or with a thread "<proc>/<pid>/task/<thread>/<leaf>", written into `buffer` without
// allocating.
const char* proc_path(PathBuffer& buffer, std::string_view proc, uint32_t pid, std::string_view leaf,
                      uint32_t thread = 0) {
  const auto end = thread == 0
                       ? fmt::format_to_n(buffer.data(), buffer.size() - 1, "{}/{}/{}", proc, pid, leaf).out
                       : fmt::format_to_n(buffer.data(), buffer.size() - 1, "{}/{}/task/{}/{}", proc, pid, thread,
                                          leaf).out;
  *end = '\0';
  return buffer.data();
}

// A small /proc file of the process (or of one of its threads) read into `buffer`; nothing when it cannot be
// read (the process is gone).
template <std::size_t N>
std::optional<std::string_view> read_proc_file(std::array<char, N>& buffer, std::string_view proc, uint32_t pid,
                                               std::string_view leaf, uint32_t thread = 0) {
  PathBuffer path;
  const int fd = ::open(proc_path(path, proc, pid, leaf, thread), O_RDONLY | O_CLOEXEC);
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

std::optional<std::string> executable_name(std::string_view proc, uint32_t pid, uint32_t thread = 0) {
  PathBuffer link;
  char target[4096];
  const ssize_t length = ::readlink(proc_path(link, proc, pid, "exe", thread), target, sizeof target);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return std::nullopt;
  std::string_view path(target, static_cast<std::size_t>(length));
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted)) path.remove_suffix(deleted.size());
  return last_component(path);
}

std::optional<std::string> argv0_name(std::string_view proc, uint32_t pid, uint32_t thread = 0) {
  std::array<char, 4096> buffer;
  const auto cmdline = read_proc_file(buffer, proc, pid, "cmdline", thread);
  if (!cmdline) return std::nullopt;
  std::string name = last_component(cmdline->substr(0, cmdline->find('\0')));
  if (name.empty()) return std::nullopt;
  return name;
}

// What /proc/PID/stat says of a process (or task/TID/stat of one of its threads): its comm, whether that thread
// has ended (state Z or X, ended and not yet collected, or its exit begun), whether it is a kernel thread, how
// many threads its process has, and when it started (clock ticks after boot).
struct StatFacts {
  std::string_view comm;  // into the caller's buffer
  bool ended = false;
  bool kernel_thread = false;
  uint32_t threads = 0;
  uint64_t start_time = 0;
};

std::optional<StatFacts> stat_facts(std::array<char, 1024>& buffer, std::string_view proc, uint32_t pid,
                                    uint32_t thread = 0) {
  const auto text = read_proc_file(buffer, proc, pid, "stat", thread);
  if (!text) return std::nullopt;
  const std::size_t open = text->find('(');
  const std::size_t close = text->rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  StatFacts facts;
  facts.comm = text->substr(open + 1, close - open - 1);
  // Fields after the command, from 3: state, ppid, pgrp, session, tty_nr, tpgid, flags (9), ... num_threads (20),
  // itrealvalue, starttime (22).
  std::string_view rest = text->substr(close + 1);
  unsigned long flags = 0;
  bool collectable = false;
  for (int field = 3; field <= 22; ++field) {
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    const std::size_t end = std::min(rest.find(' '), rest.size());
    const std::string_view value = rest.substr(0, end);
    if (value.empty()) return std::nullopt;
    if (field == 3) collectable = value[0] == 'Z' || value[0] == 'X';
    if (field == 9) std::from_chars(value.data(), value.data() + value.size(), flags);
    if (field == 20) std::from_chars(value.data(), value.data() + value.size(), facts.threads);
    if (field == 22) std::from_chars(value.data(), value.data() + value.size(), facts.start_time);
    rest.remove_prefix(end);
  }
  facts.ended = collectable || (flags & kExitingFlag) != 0;
  facts.kernel_thread = (flags & kKernelThreadFlag) != 0;
  return facts;
}

// Who a process runs as, from the "Uid:" line of /proc/PID/status (real, effective, saved, file system).
struct ProcessUsers {
  uint32_t effective = 0;
  bool mixed = false;  // the real or saved user differs from the effective one
};

// The users of a process (as one of its threads has them); nothing when it is gone.
std::optional<ProcessUsers> process_users(std::string_view proc, uint32_t pid, uint32_t thread = 0) {
  std::array<char, 4096> buffer;
  const auto text = read_proc_file(buffer, proc, pid, "status", thread);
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

// A process's name and users as one of its threads (0: its first one) shows them: the file name of its executable,
// else of its argv[0], and the "Uid:" line of that same thread. Never its comm, which a program sets itself.
// Nothing unless both read (the thread may end between two reads).
struct Identity {
  std::string name;  // ASCII lower-cased
  ProcessUsers users;
};

std::optional<Identity> thread_identity(std::string_view proc, uint32_t pid, uint32_t thread) {
  std::optional<std::string> name = executable_name(proc, pid, thread);
  if (!name) name = argv0_name(proc, pid, thread);
  if (!name) return std::nullopt;
  const std::optional<ProcessUsers> users = process_users(proc, pid, thread);
  if (!users) return std::nullopt;
  return Identity{ascii_lower(std::move(*name)), *users};
}

// What a look at a process found: named (by a thread that read whole), dead (every thread ended), unread (it
// runs, but no thread of it read whole: looked at again by the next pass) or gone.
enum class Outcome { named, dead, unread, gone };

struct Look {
  Outcome outcome = Outcome::gone;
  Identity identity = {};  // when named
};

// How many times one look lists the threads of a process whose first thread has ended before it leaves the
// process for the next pass: a program may run in threads that each end soon after they start.
constexpr int kThreadListings = 32;

// A process whose first thread has ended: each thread listed that has not ended is read until one reads whole;
// the threads are listed again while none did. Dead when no listing showed a thread that had not ended.
Look look_at_threads(std::string_view proc, uint32_t pid) {
  bool live = false;
  for (int listing = 0; listing < kThreadListings; ++listing) {
    PathBuffer path;
    DIR* tasks = ::opendir(proc_path(path, proc, pid, "task"));
    if (tasks == nullptr) return {};
    while (const dirent* entry = ::readdir(tasks)) {
      uint32_t thread = 0;
      const std::string_view name(entry->d_name);
      const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), thread);
      if (error != std::errc() || end != name.data() + name.size() || thread == pid) continue;
      std::array<char, 1024> buffer;
      const std::optional<StatFacts> facts = stat_facts(buffer, proc, pid, thread);
      if (!facts || facts->ended) continue;
      live = true;
      if (std::optional<Identity> identity = thread_identity(proc, pid, thread)) {
        ::closedir(tasks);
        return {Outcome::named, std::move(*identity)};
      }
    }
    ::closedir(tasks);
  }
  return {live ? Outcome::unread : Outcome::dead};
}

// A look at a process whose stat is read: a kernel thread is named by its comm (it has no other name); a process
// whose first thread runs is read from that thread; once that one has ended (a program may end its main thread
// and go on in another), from its other threads. A process is dead only when every thread has ended.
Look look_at_process(std::string_view proc, uint32_t pid, const StatFacts& facts) {
  if (facts.kernel_thread) return {Outcome::named, {ascii_lower(std::string(facts.comm)), {}}};
  uint32_t threads = facts.threads;
  if (!facts.ended) {
    if (std::optional<Identity> identity = thread_identity(proc, pid, 0)) return {Outcome::named, std::move(*identity)};
    // Its first thread may have ended meanwhile, taking its executable and arguments with it.
    std::array<char, 1024> buffer;
    const std::optional<StatFacts> again = stat_facts(buffer, proc, pid);
    if (!again) return {};
    if (!again->ended) return {Outcome::unread};
    threads = again->threads;
  }
  if (threads <= 1) return {Outcome::dead};
  return look_at_threads(proc, pid);
}

bool never_signalled(uint32_t pid) {
  return pid <= 1 || pid == static_cast<uint32_t>(::getpid());
}

// What a pass keeps of a process between passes.
struct Known {
  bool facts_read = true;  // false: it is to be read by the next pass (at most its program's name is known yet)
  uint64_t start_time = 0;
  std::string comm;
  ProcessRecord record;
  uint64_t seen = 0;   // the last snapshot that listed it
  uint64_t stamp = 0;  // which look or notice put it here
};

using Visitor = std::function<void(const ProcessRecord&)>;

// Whether a look leaves the process for the next pass to read again: it runs but did not read whole, or it was
// found dead while threads of it remain (each seen ending as the next one started, or all of them exiting).
bool read_again(Outcome outcome, const StatFacts& facts) {
  return outcome == Outcome::unread || (outcome == Outcome::dead && facts.threads > 1);
}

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
    std::array<char, 1024> buffer;
    const std::optional<StatFacts> facts = stat_facts(buffer, proc_, pid);
    Look look = facts ? look_at_process(proc_, pid, *facts) : Look{};
    const Outcome outcome = look.outcome;
    std::optional<Known> fresh = facts ? known_from(pid, *facts, std::move(look)) : std::nullopt;
    std::lock_guard lock(mutex_);
    noticed(pid);
    if (outcome == Outcome::named) {
      fresh->seen = snapshots_.load();
      fresh->stamp = ++stamps_;
      ++version_;
      return (known_[pid] = std::move(*fresh)).record;
    }
    // A dead process's facts no longer change: nothing is kept of it unless threads of it remain.
    if (facts && read_again(outcome, *facts)) {
      keep_unread(pid, snapshots_.load());
    } else {
      known_.erase(pid);
    }
    if (!fresh) return std::nullopt;
    return std::move(fresh->record);
  }

  std::optional<std::string> program_started(uint32_t pid) override {
    std::optional<std::string> name = executable_name(proc_, pid);
    if (!name) {
      // No executable to read (a kernel thread's, one this process may not read, or one whose first thread has
      // ended already): looked at as a listing would.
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
    // The notice comes with the end of the process's first thread. A program may end that one and go on in
    // another: a process that still has other threads then is read again by the next pass, whose read tells
    // whether one of them lives (a whole process ending has most often lost them all by then). It is kept so
    // also when no start of it was followed (its start and this end read together).
    std::array<char, 1024> buffer;
    const std::optional<StatFacts> facts = stat_facts(buffer, proc_, pid);
    std::lock_guard lock(mutex_);
    noticed(pid);
    const auto found = known_.find(pid);
    if (!facts || facts->threads <= 1) {
      if (found != known_.end()) known_.erase(found);
      return;
    }
    // The name a start or a listing gave stays while it is the same process; the next pass reads the rest.
    const bool same =
        found != known_.end() && (!found->second.facts_read || found->second.start_time == facts->start_time);
    Known& later = known_[pid];
    if (!same) {
      later = Known{};
      later.record.pid = pid;
    }
    later.facts_read = false;
    later.seen = snapshots_.load();
    later.stamp = ++stamps_;
    ++version_;
    unread_.emplace_back(pid, later.stamp);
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
    // it would end nothing. The signal ends every thread, also where the first one has ended already.
    std::array<char, 1024> buffer;
    const std::optional<StatFacts> facts = stat_facts(buffer, proc_, pid);
    const bool same_process = facts && facts->start_time == listed.start_time;
    const Look look = same_process ? look_at_process(proc_, pid, *facts) : Look{};
    const ProcessUsers& users = look.identity.users;
    Status status;
    if (look.outcome == Outcome::unread) {
      status = fail("no thread of the process could be read before the signal");
    } else if (look.outcome != Outcome::named) {
      status = fail(os_error_text(ESRCH));
    } else if (facts->kernel_thread) {
      status = fail("refusing to signal a system-protected process");
    } else if (look.identity.name != listed.name) {
      status = fail(fmt::format("the process changed its image before the signal (now {})", look.identity.name));
    } else if (users.effective != listed.uid || users.mixed != listed.mixed_uids) {
      status = fail("the process changed its user before the signal");
    } else if (::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) != 0) {
      status = fail(last_os_error());
    } else {
      hasten_death(pid, pidfd);
    }
    ::close(pidfd);
    return status;
  }

 private:
  // What a look gives to keep of a process, as a listing hands it on: a named one with its name and users; a dead
  // one by its comm, as nothing else of it is left to read and it is never signalled, with its first thread's
  // users. Nothing when it is gone or unread.
  std::optional<Known> known_from(uint32_t pid, const StatFacts& facts, Look look) const {
    Known known;
    if (look.outcome == Outcome::dead) {
      const std::optional<ProcessUsers> users = process_users(proc_, pid);
      if (!users) return std::nullopt;
      look.identity = {ascii_lower(std::string(facts.comm)), *users};
    } else if (look.outcome != Outcome::named) {
      return std::nullopt;
    }
    known.start_time = facts.start_time;
    known.comm = std::string(facts.comm);
    known.record.pid = pid;
    known.record.name = std::move(look.identity.name);
    known.record.uid = look.identity.users.effective;
    known.record.mixed_uids = look.identity.users.mixed;
    known.record.start_time = facts.start_time;
    known.record.dead = look.outcome == Outcome::dead;
    known.record.system_protected = never_signalled(pid) || facts.kernel_thread;
    return known;
  }

  // Keeps a process for the next pass to read again (with notices on, before anything else); a listing reads it
  // again anyway. Under the lock.
  void keep_unread(uint32_t pid, uint64_t seen) {
    Known& later = known_[pid];
    later = Known{};
    later.facts_read = false;
    later.record.pid = pid;
    later.seen = seen;
    later.stamp = ++stamps_;
    ++version_;
    if (trusted_) unread_.emplace_back(pid, later.stamp);
  }

  // Reads the processes whose program start was noticed since the last pass and which still run, those kept after
  // their end notice, and those the last look could not read whole: a program that ended before the pass costs
  // nothing more than its name. One that runs on unread, or whose threads remain, is read again by the next pass.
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
      Look look = facts ? look_at_process(proc_, pid, *facts) : Look{};
      const Outcome outcome = look.outcome;
      std::optional<Known> fresh =
          outcome == Outcome::named ? known_from(pid, *facts, std::move(look)) : std::nullopt;
      std::lock_guard lock(mutex_);
      const auto found = known_.find(pid);
      // Ended or started another program since: what the later notice said stands.
      if (found == known_.end() || found->second.stamp != stamp || found->second.facts_read) continue;
      if (fresh) {
        fresh->seen = found->second.seen;
        fresh->stamp = stamp;
        found->second = std::move(*fresh);
        ++version_;
      } else if (facts && read_again(outcome, *facts)) {
        unread_.emplace_back(pid, stamp);
      } else {
        known_.erase(found);
      }
    }
  }

  // Hands one process to a listing's `see`: what is known of it when notices are on or its start time and comm
  // are unchanged while its first thread runs (under the lock, not copied), else what is read of it afresh. Nothing
  // when it is gone or runs unread (kept for the next pass to read again).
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
    if (!facts->ended) {
      std::lock_guard lock(mutex_);
      const auto found = known_.find(pid);
      if (found != known_.end() && found->second.facts_read && found->second.start_time == facts->start_time &&
          found->second.comm == facts->comm) {
        found->second.seen = generation;
        see(found->second.record);
        return;
      }
    }
    Look look = look_at_process(proc_, pid, *facts);
    const Outcome outcome = look.outcome;
    std::optional<Known> fresh = known_from(pid, *facts, std::move(look));
    std::lock_guard lock(mutex_);
    // A notice that named the process while the walk went on is newer than what the walk read.
    if (std::ranges::find(noticed_while_listing_, pid) != noticed_while_listing_.end()) {
      const auto found = known_.find(pid);
      if (found != known_.end() && found->second.facts_read) see(found->second.record);
      return;
    }
    if (read_again(outcome, *facts)) keep_unread(pid, generation);
    if (!fresh) return;
    fresh->seen = generation;
    fresh->stamp = ++stamps_;
    ++version_;
    // A dead process's facts no longer change; there is nothing worth keeping of it.
    if (outcome == Outcome::named) {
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

