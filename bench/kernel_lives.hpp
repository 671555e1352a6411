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
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/linux/process_connector.hpp"
#include "platform/owned_fd.hpp"

namespace tallowen::bench {

class KernelLives {
 public:
  KernelLives() {
    platform::OwnedFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR));
    if (!fd.valid()) return;
    const int queue = 8 << 20;
    static_cast<void>(::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &queue, sizeof queue));
    if (!platform::bind_process_connector(fd.get()) ||
        !platform::tell_process_connector(fd.get(), PROC_CN_MCAST_LISTEN)) {
      return;
    }
    fd_ = std::move(fd);
    reader_ = std::thread([this] { read_events(); });
  }
  ~KernelLives() {
    if (!fd_.valid()) return;
    done_ = true;
    reader_.join();
    static_cast<void>(platform::tell_process_connector(fd_.get(), PROC_CN_MCAST_IGNORE));
  }
  KernelLives(const KernelLives&) = delete;
  KernelLives& operator=(const KernelLives&) = delete;

  bool available() const { return fd_.valid(); }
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
  // The same, waiting up to a second for the exit event, which may still be on its way to the reader when the
  // benchmark has reaped the process.
  std::optional<double> life_ms_when_read(pid_t pid) const {
    std::optional<double> life = life_ms(pid);
    for (int wait = 0; !life && wait < 100; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      life = life_ms(pid);
    }
    return life;
  }

 private:
  void read_events() {
    alignas(nlmsghdr) std::array<char, 8192> buffer{};
    while (!done_) {
      pollfd ready{fd_.get(), POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      const ssize_t got = ::recv(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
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

  platform::OwnedFd fd_;
  std::atomic<bool> done_ = false;
  std::atomic<bool> dropped_ = false;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::map<pid_t, uint64_t> execs_;
  std::map<pid_t, uint64_t> exits_;
};

}  // namespace tallowen::bench
