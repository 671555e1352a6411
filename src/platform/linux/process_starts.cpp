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
#include <cstddef>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "platform/linux/wait.hpp"
#include "platform/os_error.hpp"

namespace tallowen::platform {
namespace {

// One connector message holding the operation: PROC_CN_MCAST_LISTEN subscribes, PROC_CN_MCAST_IGNORE ends the
// subscription (the kernel then stops making notices once no one listens). False when it was not sent.
bool tell_connector(int fd, proc_cn_mcast_op operation) {
  constexpr std::size_t kPayload = sizeof(cn_msg) + sizeof(proc_cn_mcast_op);
  alignas(nlmsghdr) std::array<char, NLMSG_SPACE(kPayload)> request{};
  auto* header = reinterpret_cast<nlmsghdr*>(request.data());
  header->nlmsg_len = NLMSG_LENGTH(kPayload);
  header->nlmsg_type = NLMSG_DONE;
  header->nlmsg_pid = static_cast<uint32_t>(::getpid());
  auto* message = static_cast<cn_msg*>(NLMSG_DATA(header));
  message->id.idx = CN_IDX_PROC;
  message->id.val = CN_VAL_PROC;
  message->len = sizeof(proc_cn_mcast_op);
  std::memcpy(message->data, &operation, sizeof(operation));
  return ::send(fd, request.data(), header->nlmsg_len, 0) == static_cast<ssize_t>(header->nlmsg_len);
}

class ConnectorEvents final : public ProcessStartEvents {
 public:
  explicit ConnectorEvents(int fd) : fd_(fd) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      vectors_[i] = iovec{datagrams_[i].data(), datagrams_[i].size()};
      messages_[i].msg_hdr.msg_iov = &vectors_[i];
      messages_[i].msg_hdr.msg_iovlen = 1;
    }
  }
  ~ConnectorEvents() override {
    static_cast<void>(tell_connector(fd_, PROC_CN_MCAST_IGNORE));
    ::close(fd_);
  }
  ConnectorEvents(const ConnectorEvents&) = delete;
  ConnectorEvents& operator=(const ConnectorEvents&) = delete;

  Result<ProcessNotices> wait(std::span<ProcessNotice> notices, const Event& stop,
                              std::optional<std::chrono::milliseconds> limit) override {
    using Steady = std::chrono::steady_clock;
    const std::optional<Steady::time_point> deadline =
        limit ? std::optional<Steady::time_point>(Steady::now() + *limit) : std::nullopt;
    ProcessNotices got;
    while (got.count == 0 && !got.overflowed) {
      std::optional<std::chrono::milliseconds> left;
      if (deadline) left = std::max(std::chrono::ceil<std::chrono::milliseconds>(*deadline - Steady::now()),
                                    std::chrono::milliseconds(0));
      switch (platform::wait_either(fd_, POLLIN, stop.native_handle(), left)) {
        case WaitOutcome::first: break;
        case WaitOutcome::failed: return fail(fmt::format("waiting for process events failed: {}", last_os_error()));
        case WaitOutcome::second:
        case WaitOutcome::timed_out: return got;
      }
      // Reads every datagram already queued, a batch per call, so that a burst costs one wake-up, until
      // `notices` is full (each datagram holds one notice).
      while (got.count < notices.size()) {
        const auto wanted = static_cast<unsigned int>(std::min(kBatch, notices.size() - got.count));
        const int received = ::recvmmsg(fd_, messages_.data(), wanted, MSG_DONTWAIT, nullptr);
        if (received < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          if (errno == ENOBUFS) {
            got.overflowed = true;
            continue;
          }
          return fail(fmt::format("reading process events failed: {}", last_os_error()));
        }
        for (int i = 0; i < received; ++i) collect(datagrams_[static_cast<std::size_t>(i)], messages_[i].msg_len,
                                                   notices, got);
        if (static_cast<unsigned int>(received) < wanted) break;  // nothing more queued
      }
    }
    return got;
  }

 private:
  static constexpr std::size_t kBatch = 32;

  static void collect(const std::array<char, 256>& datagram, std::size_t size, std::span<ProcessNotice> notices,
                      ProcessNotices& got) {
    // Stepped through by offset: the header macros' own step is a cast that clang refuses as misaligned.
    for (std::size_t offset = 0; offset < size;) {
      const auto* header = reinterpret_cast<const nlmsghdr*>(datagram.data() + offset);
      const auto remaining = static_cast<unsigned int>(size - offset);
      if (!NLMSG_OK(header, remaining)) break;
      offset += NLMSG_ALIGN(header->nlmsg_len);
      if (header->nlmsg_type == NLMSG_ERROR || header->nlmsg_type == NLMSG_OVERRUN) {
        got.overflowed = true;
        continue;
      }
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_event))) continue;
      const auto* message = static_cast<const cn_msg*>(NLMSG_DATA(header));
      if (message->id.idx != CN_IDX_PROC || message->id.val != CN_VAL_PROC) continue;
      const std::optional<ProcessNotice> notice = notice_of(*reinterpret_cast<const proc_event*>(message->data));
      if (!notice) continue;
      // A notice that no longer fits is lost to this datagram: the caller looks at every process instead.
      if (got.count < notices.size()) notices[got.count++] = *notice;
      else got.overflowed = true;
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

  int fd_;
  alignas(nlmsghdr) std::array<std::array<char, 256>, kBatch> datagrams_{};
  std::array<iovec, kBatch> vectors_{};
  std::array<mmsghdr, kBatch> messages_{};
};

// A filter run by the kernel on every event before it is queued: only program starts and the ends of
// processes (not of threads) wake the watcher; a process's creation is not a start (the program it runs is
// its parent's until it starts one of its own). The loads convert from network byte order, so the event kinds
// are compared in that order.
Status keep_only_process_events(int fd) {
  constexpr uint32_t kEvent = NLMSG_LENGTH(0) + offsetof(cn_msg, data);
  constexpr uint32_t kWhat = kEvent + offsetof(proc_event, what);
  constexpr uint32_t kExitPid = kEvent + offsetof(proc_event, event_data.exit.process_pid);
  constexpr uint32_t kExitTgid = kEvent + offsetof(proc_event, event_data.exit.process_tgid);
  // Jumps count the instructions skipped: 7 drops the event, 8 keeps it.
  std::array<sock_filter, 9> program = {{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kWhat),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(proc_event::PROC_EVENT_EXEC), 6, 0),  // keep
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(proc_event::PROC_EVENT_EXIT), 0, 4),  // else drop
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kExitPid),
      BPF_STMT(BPF_MISC | BPF_TAX, 0),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kExitTgid),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_X, 0, 1, 0),  // keep, else drop
      BPF_STMT(BPF_RET | BPF_K, 0),
      BPF_STMT(BPF_RET | BPF_K, 0xFFFF'FFFF),
  }};
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) != 0) {
    return fail(fmt::format("filtering process events failed: {}", last_os_error()));
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<ProcessStartEvents>> subscribe_process_starts() {
  const int fd = ::socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
  if (fd < 0) return fail(fmt::format("process events unavailable: {}", last_os_error()));
  if (Status filtered = keep_only_process_events(fd); !filtered) {
    ::close(fd);
    return fail(fmt::format("process events unavailable: {}", filtered.error()));
  }
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = CN_IDX_PROC;
  address.nl_pid = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    const std::string error = last_os_error();
    ::close(fd);
    return fail(fmt::format("process events unavailable: {}", error));
  }
  if (!tell_connector(fd, PROC_CN_MCAST_LISTEN)) {
    const std::string error = last_os_error();
    ::close(fd);
    return fail(fmt::format("process events unavailable: {}", error));
  }
  return std::unique_ptr<ProcessStartEvents>(std::make_unique<ConnectorEvents>(fd));
}

}  // namespace tallowen::platform
