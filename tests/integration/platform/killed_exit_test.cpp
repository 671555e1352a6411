// A process the table kills is lent real time for its exit only briefly: a large process's exit, which takes tens
// of milliseconds of processor time, goes on among ordinary programs, and an ordinary worker on the same processor
// never waits long behind it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/owned_fd.hpp"
#include "platform/process_table.hpp"

namespace tallowen::platform {
namespace {

using namespace std::chrono_literals;

// Large enough that its exit costs far more than the bound below (40 to 180 ms of processor time here, with the
// machine's load); in pages of 4 KiB, as a program that asks for no huge pages holds it.
constexpr std::size_t kResidentBytes = std::size_t{1} << 30;
// The longest stretch the worker may wait behind the dying process while it is lent real time: the loan (3 ms)
// and an ordinary program's turn at its either end, with room for a loaded machine.
constexpr std::chrono::milliseconds kLongestWait{25};

// The processors this thread may run on.
std::vector<int> usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> processors;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return processors;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) processors.push_back(cpu);
  }
  return processors;
}

bool pin(pid_t thread, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return ::sched_setaffinity(thread, sizeof set, &set) == 0;
}

// The numbers of a /proc file read afresh through an open descriptor.
std::string read_again(int fd) {
  char buffer[1024];
  const ssize_t got = ::pread(fd, buffer, sizeof buffer - 1, 0);
  return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
}

// What a process has had of the processors: its time on them in nanoseconds and its turns (the first and third
// fields of its schedstat).
struct Used {
  uint64_t ns = 0;
  uint64_t turns = 0;
};
std::optional<Used> used(int schedstat) {
  const std::string text = read_again(schedstat);
  const char* const end = text.data() + text.size();
  Used found;
  uint64_t waited = 0;
  auto read = std::from_chars(text.data(), end, found.ns);
  if (read.ec == std::errc() && read.ptr < end) read = std::from_chars(read.ptr + 1, end, waited);
  if (read.ec == std::errc() && read.ptr < end) read = std::from_chars(read.ptr + 1, end, found.turns);
  if (read.ec != std::errc()) return std::nullopt;
  return found;
}

// A process's state letter and scheduling policy (the 3rd and 41st fields of its stat).
struct Scheduling {
  char state = '?';
  int policy = -1;
};
std::optional<Scheduling> scheduling(int stat) {
  const std::string text = read_again(stat);
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  Scheduling found;
  found.state = text[close + 2];
  std::string_view rest = std::string_view(text).substr(close + 2);
  for (int field = 3; field < 41; ++field) {
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(space + 1);
  }
  if (std::from_chars(rest.data(), rest.data() + rest.size(), found.policy).ec != std::errc()) return std::nullopt;
  return found;
}

// The memory the machine can still give (MemAvailable in /proc/meminfo), in bytes; none when it cannot be read.
std::optional<uint64_t> available_memory() {
  const OwnedFd meminfo(::open("/proc/meminfo", O_RDONLY | O_CLOEXEC));
  if (!meminfo.valid()) return std::nullopt;
  const std::string text = read_again(meminfo.get());
  constexpr std::string_view kField = "MemAvailable:";
  const std::size_t at = text.find(kField);
  if (at == std::string::npos) return std::nullopt;
  const char* begin = text.data() + at + kField.size();
  while (*begin == ' ') ++begin;
  uint64_t kib = 0;
  if (std::from_chars(begin, text.data() + text.size(), kib).ec != std::errc()) return std::nullopt;
  return kib * 1024;
}

// A child that holds kResidentBytes and sleeps; killed and collected when the object goes.
class LargeProcess {
 public:
  LargeProcess() {
    int ready[2] = {-1, -1};
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only calls a forked child of a threaded program may make.
      void* const memory = ::mmap(nullptr, kResidentBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (memory == MAP_FAILED) ::_exit(1);
      ::madvise(memory, kResidentBytes, MADV_NOHUGEPAGE);
      if (::madvise(memory, kResidentBytes, MADV_POPULATE_WRITE) != 0) {
        for (std::size_t page = 0; page < kResidentBytes; page += 4096) static_cast<char*>(memory)[page] = 1;
      }
      const char byte = 1;
      static_cast<void>(::write(ready[1], &byte, 1));
      while (true) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    resident_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  ~LargeProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  LargeProcess(const LargeProcess&) = delete;
  LargeProcess& operator=(const LargeProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool resident() const { return resident_; }
  OwnedFd open(const char* leaf) const {
    return OwnedFd(::open(("/proc/" + std::to_string(pid_) + "/" + leaf).c_str(), O_RDONLY | O_CLOEXEC));
  }

 private:
  pid_t pid_ = -1;
  bool resident_ = false;
};

// A stretch the worker may have waited, from one look at the dying process to the next (steady clock,
// nanoseconds), and the process's own time on the processor meanwhile, over the turns it took: how long the worker
// waited behind it in one go, whatever else the machine runs (other programs on that processor lengthen the
// worker's waits, not this).
struct Wait {
  int64_t from_ns = 0;
  int64_t to_ns = 0;
  uint64_t behind_ns = 0;
};

int64_t steady_ns() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// Only the worker's waits while the process ran at real time count: an exit has stretches the kernel does not
// interrupt for anyone (here, now and then, about 100 ms of a process forked from a sanitized test program), and
// those are no loan's doing. The policy is watched from another processor, at real time so that the brief loan
// is not missed.
TEST(KilledExit, ALargeProcessIsLentRealTimeBrieflyAndNeverStallsAnOrdinaryWorkerOnItsProcessor) {
  if (::geteuid() != 0) GTEST_SKIP() << "a killed process is raised to real time only with root's rights";
  const std::vector<int> processors = usable_processors();
  if (processors.size() < 2) GTEST_SKIP() << "watching the dying process needs a second processor";
  const int shared = processors.back();
  const int watching = processors.front();

  const std::optional<uint64_t> available = available_memory();
  ASSERT_TRUE(available) << "/proc/meminfo gives no MemAvailable";
  if (*available < 2 * kResidentBytes) GTEST_SKIP() << "the large process needs 1 GiB of memory, with room to spare";

  LargeProcess large;
  ASSERT_GT(large.pid(), 0);
  ASSERT_TRUE(large.resident()) << "the large process did not take its 1 GiB";
  ASSERT_TRUE(pin(large.pid(), shared));
  const OwnedFd schedstat_file = large.open("schedstat");
  const OwnedFd stat_file = large.open("stat");
  ASSERT_TRUE(schedstat_file.valid());
  ASSERT_TRUE(stat_file.valid());
  const int schedstat = schedstat_file.get();
  const int stat = stat_file.get();
  const std::optional<Used> before = used(schedstat);
  ASSERT_TRUE(before);

  // Each thread stops when asked, also when the test ends early; what they wrote is read once they have ended.
  std::atomic<bool> worker_pinned = false;
  std::vector<Wait> waits;
  waits.reserve(100'000);
  std::jthread worker([&](const std::stop_token& stop) {
    worker_pinned = pin(0, shared);
    Used last = *before;
    int64_t last_from_ns = steady_ns();
    // Once more after the end: the worker may get its next turn only when the exit is over.
    for (bool ending = false; !ending;) {
      ending = stop.stop_requested();
      // What the process used since the last read, it used between the start of that read and the end of this one.
      const int64_t from_ns = steady_ns();
      const std::optional<Used> now = used(schedstat);
      const int64_t to_ns = steady_ns();
      if (!now) continue;
      const uint64_t turns = std::max<uint64_t>(1, now->turns - last.turns);
      if (now->ns != last.ns && waits.size() < waits.capacity()) {
        waits.push_back({last_from_ns, to_ns, (now->ns - last.ns) / turns});
      }
      last = *now;
      last_from_ns = from_ns;
    }
  });
  std::atomic<bool> watching_started = false;
  int64_t first_real_time_ns = 0;
  int64_t last_real_time_ns = 0;
  bool lowered_while_exiting = false;
  std::jthread watcher([&](const std::stop_token& stop) {
    static_cast<void>(pin(0, watching));
    // Above the loan's own thread and every process lent real time, so that nothing of the kind delays a look.
    const sched_param above_loans{.sched_priority = 3};
    static_cast<void>(::sched_setscheduler(0, SCHED_FIFO, &above_loans));
    while (!stop.stop_requested()) {
      if (const std::optional<Scheduling> now = scheduling(stat)) {
        watching_started = true;
        if (now->policy == SCHED_FIFO) {
          last_real_time_ns = steady_ns();
          if (first_real_time_ns == 0) first_real_time_ns = last_real_time_ns;
        } else if (first_real_time_ns != 0 && now->state != 'Z' && now->state != 'X') {
          lowered_while_exiting = true;
        }
      }
      std::this_thread::sleep_for(100us);
    }
  });
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while ((!worker_pinned || !watching_started) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(worker_pinned && watching_started) << "the worker or the watcher did not start";

  ProcessTable& table = system_process_table();
  const std::optional<ProcessRecord> listed = table.describe(static_cast<uint32_t>(large.pid()));
  ASSERT_TRUE(listed);
  ASSERT_TRUE(table.terminate(*listed));
  siginfo_t ended{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(large.pid()), &ended, WEXITED | WNOWAIT), 0);
  const std::optional<Used> after = used(schedstat);
  worker.request_stop();
  watcher.request_stop();
  worker.join();
  watcher.join();

  ASSERT_TRUE(after);
  ASSERT_NE(first_real_time_ns, 0) << "the killed process was never raised to real time";
  EXPECT_TRUE(lowered_while_exiting) << "the killed process kept real time until its exit ended";
  // The watcher looks every 100 us or so: a millisecond on either side covers what it may have missed.
  constexpr int64_t kWatchSlackNs = 1'000'000;
  uint64_t longest_ns = 0;
  for (const Wait& wait : waits) {
    if (wait.to_ns >= first_real_time_ns - kWatchSlackNs && wait.from_ns <= last_real_time_ns + kWatchSlackNs) {
      longest_ns = std::max(longest_ns, wait.behind_ns);
    }
  }
  const double exit_ms = static_cast<double>(after->ns - before->ns) / 1e6;
  const double real_time_ms = static_cast<double>(last_real_time_ns - first_real_time_ns) / 1e6;
  const double longest_ms = static_cast<double>(longest_ns) / 1e6;
  std::printf("exit: %.1f ms on the processor, about %.1f ms of it at real time; the worker's longest wait behind it "
              "meanwhile: %.1f ms\n",
              exit_ms, real_time_ms, longest_ms);
  EXPECT_LT(longest_ms, static_cast<double>(kLongestWait.count()))
      << fmt::format("an ordinary worker on the dying process's processor waited {:.1f} ms in one stretch behind its "
                     "exit at real time ({:.1f} ms of processor time in all)",
                     longest_ms, exit_ms);
}

}  // namespace
}  // namespace tallowen::platform
