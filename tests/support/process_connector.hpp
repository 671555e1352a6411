// Whether this machine lets a test follow program starts: root, and a kernel that offers the process connector,
// or eBPF with its ring buffers (from 5.8). Asked of the kernel directly, so that a failure of ours to subscribe
// fails a test instead of skipping it.
#pragma once

#include <linux/bpf.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tallowen::test {

inline constexpr const char* kNoProcessConnector = "program-start notices need root and the kernel's process connector";

inline bool process_connector_available() {
  if (::geteuid() != 0) return false;
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
  if (fd < 0) return false;
  // A bind of the test's own, not the service's: a fault in ours must not look like a missing connector.
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = CN_IDX_PROC;
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

inline constexpr const char* kNoExecFilter = "filtered program-start notices need root and a kernel with eBPF ring buffers";

inline bool exec_filter_available() {
  if (::geteuid() != 0) return false;
  bpf_attr attr{};
  attr.map_type = BPF_MAP_TYPE_RINGBUF;
  attr.max_entries = 4096;
  const auto fd = static_cast<int>(::syscall(SYS_bpf, BPF_MAP_CREATE, &attr, sizeof attr));
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace tallowen::test
