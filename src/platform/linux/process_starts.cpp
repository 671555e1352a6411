#include "platform/process_starts.hpp"

#include <arpa/inet.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "platform/linux/process_connector.hpp"
#include "platform/linux/wait.hpp"
#include "platform/os_error.hpp"

namespace tallowen::platform {
namespace {

// Ends are read this often at least while no program starts; an end never wakes a wait by itself.
constexpr std::chrono::milliseconds kEndsReadEvery{1'000};
// Room for the ends of a second of a storm of short programs, queued while nothing wakes the wait.
constexpr int kEndsQueueBytes = 4 << 20;
// Notices written by one wait at most.
constexpr std::size_t kMostPerWait = 256;

// Two subscriptions, each filtered by the kernel: program starts, which wake a wait, and process ends, which are
// read when a start wakes it (or once kEndsReadEvery), so that a short program costs one wake-up, not two. The
// ends are read before the starts and the two merged by the kernel's time stamps: every end read came before
// the starts read after it, so a start is never followed by an earlier end of the same process id.
class ConnectorEvents final : public ProcessStartEvents {
 public:
  ConnectorEvents(int starts, int ends) : starts_(starts), ends_(ends) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      vectors_[i] = iovec{datagrams_[i].data(), datagrams_[i].size()};
      messages_[i].msg_hdr.msg_iov = &vectors_[i];
      messages_[i].msg_hdr.msg_iovlen = 1;
    }
  }
  ~ConnectorEvents() override {
    for (const int fd : {starts_, ends_}) {
      static_cast<void>(tell_process_connector(fd, PROC_CN_MCAST_IGNORE));
      ::close(fd);
    }
  }
  ConnectorEvents(const ConnectorEvents&) = delete;
  ConnectorEvents& operator=(const ConnectorEvents&) = delete;

  // Every start wakes a wait: the connector's events name no program.
  Result<std::vector<WakeName>> wake_for(std::span<const WakeName>) override { return std::vector<WakeName>{}; }

  Result<ProcessNotices> wait(std::span<ProcessNotice> notices, const Event& stop,
                              std::optional<std::chrono::milliseconds> limit) override {
    using Steady = std::chrono::steady_clock;
    const Steady::time_point deadline = Steady::now() + limit.value_or(std::chrono::milliseconds(0));
    const std::size_t room = std::min(notices.size(), kMostPerWait);
    ProcessNotices got;
    while (got.count == 0 && !got.overflowed) {
      std::chrono::milliseconds left = kEndsReadEvery;
      if (limit) left = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now()),
                                   std::chrono::milliseconds(0), kEndsReadEvery);
      const WaitOutcome outcome = platform::wait_either(starts_, POLLIN, stop.native_handle(), left);
      if (outcome == WaitOutcome::failed) {
        return fail(fmt::format("waiting for process events failed: {}", last_os_error()));
      }
      if (outcome == WaitOutcome::second) return got;
      std::size_t filled = 0;
      if (Status read = read_queued(ends_, room, filled, got.overflowed); !read) return fail(std::move(read.error()));
      // Ends left unread (the room is full) are older than any start still queued: the starts wait.
      if (outcome == WaitOutcome::first && filled < room) {
        if (Status read = read_queued(starts_, room, filled, got.overflowed); !read) {
          return fail(std::move(read.error()));
        }
      }
      std::stable_sort(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(filled),
                       [](const Pending& a, const Pending& b) { return a.at < b.at; });
      for (std::size_t i = 0; i < filled; ++i) notices[i] = pending_[i].notice;
      got.count = filled;
      if (outcome == WaitOutcome::timed_out && limit && Steady::now() >= deadline) return got;
    }
    return got;
  }

 private:
  static constexpr std::size_t kBatch = 32;

  struct Pending {
    uint64_t at = 0;  // the kernel's time stamp
    ProcessNotice notice;
  };

  // Reads the datagrams queued on `fd`, a batch per call, until none is left or `room` notices are pending.
  Status read_queued(int fd, std::size_t room, std::size_t& filled, bool& overflowed) {
    while (filled < room) {
      const auto wanted = static_cast<unsigned int>(std::min(kBatch, room - filled));
      const int received = ::recvmmsg(fd, messages_.data(), wanted, MSG_DONTWAIT, nullptr);
      if (received < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == ENOBUFS) {
          overflowed = true;
          continue;
        }
        return fail(fmt::format("reading process events failed: {}", last_os_error()));
      }
      for (int i = 0; i < received; ++i) {
        collect(datagrams_[static_cast<std::size_t>(i)], messages_[i].msg_len, room, filled, overflowed);
      }
      if (static_cast<unsigned int>(received) < wanted) break;  // nothing more queued
    }
    return {};
  }

  void collect(const std::array<char, 256>& datagram, std::size_t size, std::size_t room, std::size_t& filled,
               bool& overflowed) {
    // Stepped through by offset: the header macros' own step is a cast that clang refuses as misaligned.
    for (std::size_t offset = 0; offset < size;) {
      const auto* header = reinterpret_cast<const nlmsghdr*>(datagram.data() + offset);
      const auto remaining = static_cast<unsigned int>(size - offset);
      if (!NLMSG_OK(header, remaining)) break;
      offset += NLMSG_ALIGN(header->nlmsg_len);
      if (header->nlmsg_type == NLMSG_ERROR || header->nlmsg_type == NLMSG_OVERRUN) {
        overflowed = true;
        continue;
      }
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_event))) continue;
      const auto* message = static_cast<const cn_msg*>(NLMSG_DATA(header));
      if (message->id.idx != CN_IDX_PROC || message->id.val != CN_VAL_PROC) continue;
      proc_event event;
      std::memcpy(&event, message->data, sizeof event);
      const std::optional<ProcessNotice> notice = notice_of(event);
      if (!notice) continue;
      // A notice that no longer fits is lost to this datagram: the caller looks at every process instead.
      if (filled < room) pending_[filled++] = Pending{event.timestamp_ns, *notice};
      else overflowed = true;
    }
  }

  // The notice an event gives; none for a thread's end, and for the other kinds of event.
  static std::optional<ProcessNotice> notice_of(const proc_event& event) {
    if (event.what == proc_event::PROC_EVENT_EXEC) {
      return ProcessNotice{ProcessEvent::started, static_cast<uint32_t>(event.event_data.exec.process_tgid)};
    }
    if (event.what == proc_event::PROC_EVENT_EXIT &&
        event.event_data.exit.process_pid == event.event_data.exit.process_tgid) {
      return ProcessNotice{ProcessEvent::ended, static_cast<uint32_t>(event.event_data.exit.process_tgid)};
    }
    return std::nullopt;
  }

  int starts_;
  int ends_;
  alignas(nlmsghdr) std::array<std::array<char, 256>, kBatch> datagrams_{};
  std::array<iovec, kBatch> vectors_{};
  std::array<mmsghdr, kBatch> messages_{};
  std::array<Pending, kMostPerWait> pending_{};
};

// Which events a subscription's socket keeps.
enum class Kept { starts, ends };

// A filter run by the kernel on every event before it is queued: program starts only, or the ends of processes
// only (not of threads); a process's creation is not a start (the program it runs is its parent's until it
// starts one of its own). The loads convert from network byte order, so the event kinds are compared in that
// order.
Status keep_only(int fd, Kept kept) {
  constexpr uint32_t kEvent = NLMSG_LENGTH(0) + offsetof(cn_msg, data);
  constexpr uint32_t kWhat = kEvent + offsetof(proc_event, what);
  constexpr uint32_t kExitPid = kEvent + offsetof(proc_event, event_data.exit.process_pid);
  constexpr uint32_t kExitTgid = kEvent + offsetof(proc_event, event_data.exit.process_tgid);
  // Jumps count the instructions skipped.
  std::array<sock_filter, 4> starts = {{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kWhat),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(proc_event::PROC_EVENT_EXEC), 0, 1),  // keep, else drop
      BPF_STMT(BPF_RET | BPF_K, 0xFFFF'FFFF),
      BPF_STMT(BPF_RET | BPF_K, 0),
  }};
  std::array<sock_filter, 8> ends = {{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kWhat),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(proc_event::PROC_EVENT_EXIT), 0, 4),  // else drop
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kExitPid),
      BPF_STMT(BPF_MISC | BPF_TAX, 0),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kExitTgid),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_X, 0, 1, 0),  // keep, else drop
      BPF_STMT(BPF_RET | BPF_K, 0),
      BPF_STMT(BPF_RET | BPF_K, 0xFFFF'FFFF),
  }};
  const sock_fprog filter = kept == Kept::starts ? sock_fprog{static_cast<unsigned short>(starts.size()), starts.data()}
                                                 : sock_fprog{static_cast<unsigned short>(ends.size()), ends.data()};
  if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) != 0) {
    return fail(fmt::format("filtering process events failed: {}", last_os_error()));
  }
  return {};
}

// One filtered subscription; its socket, or why there is none.
Result<int> subscribe(Kept kept) {
  const int fd = ::socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
  if (fd < 0) return fail(fmt::format("process events unavailable: {}", last_os_error()));
  if (Status filtered = keep_only(fd, kept); !filtered) {
    ::close(fd);
    return fail(fmt::format("process events unavailable: {}", filtered.error()));
  }
  if (kept == Kept::ends) {
    // Beyond the usual limit (root may): without it, the kernel's own bound applies and a storm is noticed as
    // dropped notices.
    static_cast<void>(::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kEndsQueueBytes, sizeof kEndsQueueBytes));
  }
  if (!bind_process_connector(fd) || !tell_process_connector(fd, PROC_CN_MCAST_LISTEN)) {
    const std::string error = last_os_error();
    ::close(fd);
    return fail(fmt::format("process events unavailable: {}", error));
  }
  return fd;
}

}  // namespace

Result<std::unique_ptr<ProcessStartEvents>> subscribe_process_connector() {
  const Result<int> starts = subscribe(Kept::starts);
  if (!starts) return fail(starts.error());
  const Result<int> ends = subscribe(Kept::ends);
  if (!ends) {
    static_cast<void>(tell_process_connector(*starts, PROC_CN_MCAST_IGNORE));
    ::close(*starts);
    return fail(ends.error());
  }
  return std::unique_ptr<ProcessStartEvents>(std::make_unique<ConnectorEvents>(*starts, *ends));
}

}  // namespace tallowen::platform
