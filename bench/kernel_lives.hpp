// The lives of processes as the kernel times them: from the exec of their program to their exit, read from the
// process connector's own time stamps, so that how fast a benchmark's starter is scheduled does not count.
// Root only; a benchmark names the pids it wants after they ended.
#pragma once

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace tallowen::bench {

class KernelLives {
 public:
  KernelLives() {
    fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
    if (fd_ < 0) return;
    const int queue = 8 << 20;
    static_cast<void>(::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &queue, sizeof queue));
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = CN_IDX_PROC;
    address.nl_pid = 0;
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || !listen(PROC_CN_MCAST_LISTEN)) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    reader_ = std::thread([this] { read_events(); });
  }
  ~KernelLives() {
    if (fd_ < 0) return;
    done_ = true;
    reader_.join();
    static_cast<void>(listen(PROC_CN_MCAST_IGNORE));
    ::close(fd_);
  }
  KernelLives(const KernelLives&) = delete;
  KernelLives& operator=(const KernelLives&) = delete;

  bool available() const { return fd_ >= 0; }
  // Whether the kernel dropped events: a life asked for may then be missing.
  bool dropped() const { return dropped_; }

  // Milliseconds from the process's last exec to its exit; none when either was not seen.
  std::optional<double> life_ms(pid_t pid) const {
    std::lock_guard lock(mutex_);
    const auto exec = execs_.find(pid);
    const auto exit = exits_.find(pid);
    if (exec == execs_.end() || exit == exits_.end() || exit->second < exec->second) return std::nullopt;
    return static_cast<double>(exit->second - exec->second) / 1e6;
  }

 private:
  bool listen(proc_cn_mcast_op operation) {
    constexpr std::size_t kPayload = sizeof(cn_msg) + sizeof(proc_cn_mcast_op);
    alignas(nlmsghdr) std::array<char, NLMSG_SPACE(kPayload)> request{};
    auto* header = reinterpret_cast<nlmsghdr*>(request.data());
    header->nlmsg_len = NLMSG_LENGTH(kPayload);
    header->nlmsg_type = NLMSG_DONE;
    auto* message = static_cast<cn_msg*>(NLMSG_DATA(header));
    message->id.idx = CN_IDX_PROC;
    message->id.val = CN_VAL_PROC;
    message->len = sizeof(proc_cn_mcast_op);
    std::memcpy(message->data, &operation, sizeof operation);
    return ::send(fd_, request.data(), header->nlmsg_len, 0) == static_cast<ssize_t>(header->nlmsg_len);
  }

  void read_events() {
    alignas(nlmsghdr) std::array<char, 8192> buffer{};
    while (!done_) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (got < 0) {
        if (errno == ENOBUFS) dropped_ = true;
        continue;
      }
      auto left = static_cast<uint32_t>(got);
      for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, left);
           header = NLMSG_NEXT(header, left)) {
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_event))) continue;
        proc_event event;
        std::memcpy(&event, static_cast<const cn_msg*>(NLMSG_DATA(header))->data, sizeof event);
        std::lock_guard lock(mutex_);
        if (event.what == proc_event::PROC_EVENT_EXEC) {
          execs_[event.event_data.exec.process_tgid] = event.timestamp_ns;
        } else if (event.what == proc_event::PROC_EVENT_EXIT &&
                   event.event_data.exit.process_pid == event.event_data.exit.process_tgid) {
          exits_[event.event_data.exit.process_tgid] = event.timestamp_ns;
        }
      }
    }
  }

  int fd_ = -1;
  std::atomic<bool> done_ = false;
  std::atomic<bool> dropped_ = false;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::map<pid_t, uint64_t> execs_;
  std::map<pid_t, uint64_t> exits_;
};

}  // namespace tallowen::bench
