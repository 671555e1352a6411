// Program-start notices filtered in the kernel: the eBPF program of exec_filter.bpf.c (compiled in) queues every
// start and end on a ring and wakes the reader only for a program named. The wait sleeps on the ring through an
// edge-triggered epoll, so that notices queued without a wake-up never end it; it reads the ring when woken, at
// every `read_every` and at its time limit. A read stops at a notice another processor is still writing (the
// kernel reserves a notice's place first and marks it written after), and the start that woke the reader may lie
// behind it, its wake-up spent: so after a wake-up the ring is read again, a moment later, until everything
// queued before the wake-up was taken has been read.
#include "platform/process_starts.hpp"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/linux/exec_filter_object.hpp"
#include "platform/linux/wait.hpp"
#include "platform/os_error.hpp"
#include "platform/owned_fd.hpp"

namespace tallowen::platform {
namespace {

// Notices written by one wait at most.
constexpr std::size_t kMostPerWait = 256;
// A comm's bytes with its ending zero, as the names that wake are compared.
constexpr std::size_t kCommBytes = 16;
// The names the kernel's table holds (wake_names in exec_filter.bpf.c).
constexpr std::size_t kWakeRoom = 16384;
// The pauses between reads while a notice ahead of a wake-up's is still being written (a few microseconds,
// unless the processor writing it was taken away meanwhile).
constexpr std::chrono::microseconds kFirstWrittenPause{20};
constexpr std::chrono::microseconds kMostWrittenPause{1'000};

// The records of exec_filter.bpf.c.
struct RingNotice {
  uint32_t pid;
  uint32_t event;  // 0 started, 1 ended
};
constexpr uint32_t kAnyUser = 0xFFFF'FFFF;
struct WakeKey {
  uint32_t user;  // kAnyUser: any user's starts
  char comm[kCommBytes];
};
static_assert(sizeof(WakeKey) == 20);

// The inode of the first process-id namespace, the machine's own (PROC_PID_INIT_INO).
constexpr ino_t kFirstPidNamespace = 0xEFFF'FFFC;

std::string libbpf_error(std::string_view what, int error) {
  return fmt::format("{}: {}", what, os_error_text(error < 0 ? -error : error));
}

// libbpf's own messages would go to the service's standard error: its failures are reported through ours.
int quiet(enum libbpf_print_level, const char*, va_list) { return 0; }

struct ObjectDeleter {
  void operator()(bpf_object* object) const { bpf_object__close(object); }
};
struct LinkDeleter {
  void operator()(bpf_link* link) const { bpf_link__destroy(link); }
};
struct RingDeleter {
  void operator()(ring_buffer* ring) const { ring_buffer__free(ring); }
};

std::size_t page_bytes() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

// A page of the ring's map, read-only: its first holds the consumer's position, the next the producer's.
struct PageDeleter {
  void operator()(const uint64_t* page) const { ::munmap(const_cast<uint64_t*>(page), page_bytes()); }
};
using RingPosition = std::unique_ptr<const uint64_t, PageDeleter>;

RingPosition map_ring_position(int map_fd, std::size_t page) {
  const auto offset = static_cast<off_t>(page * page_bytes());
  void* const mapped = ::mmap(nullptr, page_bytes(), PROT_READ, MAP_SHARED, map_fd, offset);
  return RingPosition(mapped == MAP_FAILED ? nullptr : static_cast<const uint64_t*>(mapped));
}

uint64_t load(const RingPosition& position) { return __atomic_load_n(position.get(), __ATOMIC_ACQUIRE); }

class FilteredEvents final : public ProcessStartEvents {
 public:
  Result<ProcessNotices> wait(std::span<ProcessNotice> notices, const Event& stop,
                              std::optional<std::chrono::milliseconds> limit) override {
    using Steady = std::chrono::steady_clock;
    const Steady::time_point deadline = Steady::now() + limit.value_or(std::chrono::milliseconds(0));
    out_ = notices.first(std::min(notices.size(), kMostPerWait));
    filled_ = 0;
    ProcessNotices got;
    if (out_.empty()) return got;  // no room: what is queued waits for a wait that has some
    std::chrono::microseconds pause{0};
    while (got.count == 0 && !got.overflowed) {
      // What the last wait left for want of room, or what was queued before the last wake-up and is not read yet,
      // is read at once (after a pause when the last read found nothing to take).
      const bool behind = more_queued_ || load(consumer_) < wake_queued_to_;
      if (behind && pause.count() > 0) {
        if (stop.is_set()) return got;
        std::this_thread::sleep_for(pause);
      }
      std::chrono::milliseconds left = read_every_;
      if (limit) left = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now()),
                                   std::chrono::milliseconds(0), read_every_);
      WaitOutcome outcome = WaitOutcome::first;
      if (!behind) outcome = platform::wait_either(epoll_.get(), POLLIN, stop.native_handle(), left);
      if (outcome == WaitOutcome::failed) {
        return fail(fmt::format("waiting for process events failed: {}", last_os_error()));
      }
      if (outcome == WaitOutcome::second) return got;
      if (outcome == WaitOutcome::first && !behind) {
        // Takes the wake-up, so that the next wait sleeps until another one; every notice queued by now, the one
        // that woke the reader among them, is read before the reader sleeps again.
        epoll_event taken{};
        static_cast<void>(::epoll_wait(epoll_.get(), &taken, 1, 0));
        wake_queued_to_ = load(producer_);
      }
      const int consumed = ring_buffer__consume(ring_.get());
      more_queued_ = consumed == kRoomFull;
      if (consumed < 0 && consumed != kRoomFull) return fail(libbpf_error("reading process events failed", consumed));
      got.count = filled_;
      got.overflowed = lost_since_last_read();
      // Nothing taken while notices before the wake-up are left: the first of them is still being written.
      pause = filled_ > 0 ? std::chrono::microseconds{0}
                          : std::clamp(pause * 2, kFirstWrittenPause, kMostWrittenPause);
      if (outcome == WaitOutcome::timed_out && limit && Steady::now() >= deadline) return got;
      if (behind && limit && Steady::now() >= deadline) return got;
    }
    return got;
  }

  Result<std::vector<WakeName>> wake_for(std::span<const WakeName> names) override {
    std::vector<WakeName> compared;
    compared.reserve(names.size());
    for (const WakeName& name : names) {
      if (!name.name.empty()) compared.push_back({name.name.substr(0, kCommBytes - 1), name.user});
    }
    WakeShares shares = share_wake_names(compared, kWakeRoom);
    std::set<Key> keys;
    for (const WakeName& name : shares.held) keys.emplace(name.user.value_or(kAnyUser), name.name);
    std::vector<Key> gone;
    std::ranges::set_difference(keys_, keys, std::back_inserter(gone));
    std::vector<Key> added;
    std::ranges::set_difference(keys, keys_, std::back_inserter(added));
    // Each in one call, so that a list of thousands of names costs a few milliseconds; the room is made first.
    if (!gone.empty()) {
      std::vector<WakeKey> block = key_block(gone);
      auto count = static_cast<uint32_t>(gone.size());
      if (bpf_map_delete_batch(bpf_map__fd(names_), block.data(), &count, nullptr) != 0) {
        return fail(libbpf_error("changing the filter's names failed", errno));
      }
      for (const Key& key : gone) keys_.erase(key);
    }
    if (!added.empty()) {
      std::vector<WakeKey> block = key_block(added);
      const std::vector<uint8_t> present(added.size(), 1);
      auto count = static_cast<uint32_t>(added.size());
      const int updated = bpf_map_update_batch(bpf_map__fd(names_), block.data(), present.data(), &count, nullptr);
      const int error = errno;
      // The count says how many went in, also when the call failed part of the way.
      keys_.insert(added.begin(), added.begin() + std::min<std::size_t>(count, added.size()));
      if (updated != 0) return fail(libbpf_error("changing the filter's names failed", error));
    }
    return std::move(shares.left_out);
  }

  // Loads the program, its maps and the ring's reader, and attaches the program to both tracepoints.
  static Result<std::unique_ptr<ProcessStartEvents>> open(std::chrono::milliseconds read_every) {
    // The program reports the machine's process ids, the ones /proc shows only in the machine's own namespace.
    struct stat pid_namespace{};
    if (::stat("/proc/self/ns/pid", &pid_namespace) != 0) {
      return fail(fmt::format("reading the process-id namespace failed: {}", last_os_error()));
    }
    if (pid_namespace.st_ino != kFirstPidNamespace) return fail("this process runs in a process-id namespace of its own");
    libbpf_set_print(quiet);
    std::unique_ptr<FilteredEvents> events(new FilteredEvents(read_every));
    const std::span<const unsigned char> object_bytes = exec_filter_object();
    bpf_object_open_opts options{};
    options.sz = sizeof options;
    options.object_name = "tallowen_exec";
    events->object_.reset(bpf_object__open_mem(object_bytes.data(), object_bytes.size(), &options));
    if (!events->object_) return fail(libbpf_error("opening the filter failed", errno));
    if (const int loaded = bpf_object__load(events->object_.get()); loaded != 0) {
      return fail(libbpf_error("loading the filter failed", loaded));
    }
    bpf_map* const ring = bpf_object__find_map_by_name(events->object_.get(), "notices");
    events->names_ = bpf_object__find_map_by_name(events->object_.get(), "wake_names");
    events->lost_ = bpf_object__find_map_by_name(events->object_.get(), "lost");
    if (ring == nullptr || events->names_ == nullptr || events->lost_ == nullptr) {
      return fail("loading the filter failed: a map is missing");
    }
    if (bpf_map__max_entries(events->names_) != kWakeRoom) {
      return fail("loading the filter failed: a map's size differs");
    }
    events->ring_.reset(ring_buffer__new(bpf_map__fd(ring), &FilteredEvents::take, events.get(), nullptr));
    if (!events->ring_) return fail(libbpf_error("reading the filter's ring failed", errno));
    events->consumer_ = map_ring_position(bpf_map__fd(ring), 0);
    events->producer_ = map_ring_position(bpf_map__fd(ring), 1);
    if (!events->consumer_ || !events->producer_) {
      return fail(fmt::format("reading the filter's ring failed: {}", last_os_error()));
    }
    events->epoll_ = OwnedFd(::epoll_create1(EPOLL_CLOEXEC));
    epoll_event watched{};
    watched.events = EPOLLIN | EPOLLET;
    if (!events->epoll_.valid() || ::epoll_ctl(events->epoll_.get(), EPOLL_CTL_ADD, bpf_map__fd(ring), &watched) != 0) {
      return fail(fmt::format("waiting on the filter's ring failed: {}", last_os_error()));
    }
    for (const char* name : {"tallowen_exec", "tallowen_exit"}) {
      bpf_program* const program = bpf_object__find_program_by_name(events->object_.get(), name);
      if (program == nullptr) return fail(fmt::format("loading the filter failed: no program {}", name));
      std::unique_ptr<bpf_link, LinkDeleter> link(bpf_program__attach(program));
      if (!link) return fail(libbpf_error("attaching the filter failed", errno));
      events->links_.push_back(std::move(link));
    }
    return std::unique_ptr<ProcessStartEvents>(std::move(events));
  }

 private:
  // ring_buffer__consume's answer when the wait's room is full: the rest stays queued.
  static constexpr int kRoomFull = -ENOSPC;

  explicit FilteredEvents(std::chrono::milliseconds read_every) : read_every_(read_every) {}

  // The ring reader's callback: one notice into the wait's room; stops the reading once the room is full (the
  // notice given is taken all the same).
  static int take(void* context, void* data, std::size_t size) {
    auto& self = *static_cast<FilteredEvents*>(context);
    if (size < sizeof(RingNotice)) return 0;
    RingNotice notice{};
    std::memcpy(&notice, data, sizeof notice);
    self.out_[self.filled_++] =
        ProcessNotice{notice.event == 0 ? ProcessEvent::started : ProcessEvent::ended, notice.pid};
    return self.filled_ == self.out_.size() ? kRoomFull : 0;
  }

  // A name that wakes, as the set of them is kept: the user (kAnyUser for any), the name.
  using Key = std::pair<uint32_t, std::string>;

  // The keys as the kernel's table holds them, one after the other.
  static std::vector<WakeKey> key_block(const std::vector<Key>& keys) {
    std::vector<WakeKey> block(keys.size(), WakeKey{});
    for (std::size_t i = 0; i < keys.size(); ++i) {
      block[i].user = keys[i].first;
      std::memcpy(block[i].comm, keys[i].second.data(), keys[i].second.size());
    }
    return block;
  }

  // Whether the program counted notices lost to a full ring since the last look.
  bool lost_since_last_read() {
    const uint32_t zero = 0;
    uint64_t lost = 0;
    if (bpf_map__lookup_elem(lost_, &zero, sizeof zero, &lost, sizeof lost, 0) != 0) return false;
    return std::exchange(lost_seen_, lost) != lost;
  }

  const std::chrono::milliseconds read_every_;  // the ring is read this often at least
  std::unique_ptr<bpf_object, ObjectDeleter> object_;
  std::vector<std::unique_ptr<bpf_link, LinkDeleter>> links_;
  std::unique_ptr<ring_buffer, RingDeleter> ring_;
  OwnedFd epoll_;
  RingPosition consumer_;
  RingPosition producer_;
  bpf_map* names_ = nullptr;
  bpf_map* lost_ = nullptr;
  std::set<Key> keys_;
  uint64_t lost_seen_ = 0;
  bool more_queued_ = false;
  uint64_t wake_queued_to_ = 0;  // the producer's position when the last wake-up was taken
  std::span<ProcessNotice> out_;
  std::size_t filled_ = 0;
};

}  // namespace

Result<std::unique_ptr<ProcessStartEvents>> subscribe_filtered_process_starts(std::chrono::milliseconds read_every) {
  return FilteredEvents::open(read_every);
}

}  // namespace tallowen::platform
