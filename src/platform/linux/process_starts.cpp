#include "platform/process_starts.hpp"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/linux/wait.hpp"
#include "platform/os_error.hpp"

namespace tallowen::platform {
namespace {

class ConnectorEvents final : public ProcessStartEvents {
 public:
  explicit ConnectorEvents(int fd) : fd_(fd) {}
  ~ConnectorEvents() override { ::close(fd_); }
  ConnectorEvents(const ConnectorEvents&) = delete;
  ConnectorEvents& operator=(const ConnectorEvents&) = delete;

  Result<ProcessStarts> wait(std::span<uint32_t> pids, std::chrono::milliseconds limit) override {
    ProcessStarts starts;
    if (!platform::wait_readable(fd_, limit)) return starts;
    // Reads every datagram already queued, so a burst costs one wake-up, until `pids` is full.
    while (starts.count < pids.size()) {
      const ssize_t received = ::recv(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
      if (received < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == ENOBUFS) {
          starts.overflowed = true;
          continue;
        }
        return fail(fmt::format("reading process events failed: {}", last_os_error()));
      }
      collect(static_cast<std::size_t>(received), pids, starts);
    }
    return starts;
  }

 private:
  void collect(std::size_t size, std::span<uint32_t> pids, ProcessStarts& starts) {
    // Stepped through by offset: the header macros' own step is a cast that clang refuses as misaligned.
    for (std::size_t offset = 0; offset < size;) {
      const auto* header = reinterpret_cast<const nlmsghdr*>(buffer_.data() + offset);
      const auto remaining = static_cast<unsigned int>(size - offset);
      if (!NLMSG_OK(header, remaining)) break;
      offset += NLMSG_ALIGN(header->nlmsg_len);
      if (header->nlmsg_type == NLMSG_ERROR || header->nlmsg_type == NLMSG_OVERRUN) {
        starts.overflowed = true;
        continue;
      }
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_event))) continue;
      const auto* message = static_cast<const cn_msg*>(NLMSG_DATA(header));
      if (message->id.idx != CN_IDX_PROC || message->id.val != CN_VAL_PROC) continue;
      const auto* event = reinterpret_cast<const proc_event*>(message->data);
      uint32_t pid = 0;
      if (event->what == proc_event::PROC_EVENT_EXEC) {
        pid = static_cast<uint32_t>(event->event_data.exec.process_tgid);
      } else if (event->what == proc_event::PROC_EVENT_FORK &&
                 event->event_data.fork.child_pid == event->event_data.fork.child_tgid) {
        pid = static_cast<uint32_t>(event->event_data.fork.child_tgid);  // a new process, not a thread
      } else {
        if (event->what == proc_event::PROC_EVENT_EXIT &&
            event->event_data.exit.process_pid == event->event_data.exit.process_tgid) {
          starts.ended = true;
        }
        continue;
      }
      // A notice that no longer fits is lost to this datagram: the caller looks at every process instead.
      if (starts.count < pids.size()) pids[starts.count++] = pid;
      else starts.overflowed = true;
    }
  }

  int fd_;
  alignas(nlmsghdr) std::array<char, 8192> buffer_{};
};

}  // namespace

Result<std::unique_ptr<ProcessStartEvents>> subscribe_process_starts() {
  const int fd = ::socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
  if (fd < 0) return fail(fmt::format("process events unavailable: {}", last_os_error()));
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = CN_IDX_PROC;
  address.nl_pid = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    const std::string error = last_os_error();
    ::close(fd);
    return fail(fmt::format("process events unavailable: {}", error));
  }
  // The subscription: one connector message holding PROC_CN_MCAST_LISTEN.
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
  const proc_cn_mcast_op operation = PROC_CN_MCAST_LISTEN;
  std::memcpy(message->data, &operation, sizeof(operation));
  if (::send(fd, request.data(), header->nlmsg_len, 0) != static_cast<ssize_t>(header->nlmsg_len)) {
    const std::string error = last_os_error();
    ::close(fd);
    return fail(fmt::format("process events unavailable: {}", error));
  }
  return std::unique_ptr<ProcessStartEvents>(std::make_unique<ConnectorEvents>(fd));
}

}  // namespace tallowen::platform
