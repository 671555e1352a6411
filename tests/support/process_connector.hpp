// Whether this machine lets a test follow program starts: root, and a kernel that offers the process connector,
// or what the eBPF filter needs. Asked of the kernel directly, never through our own code, so that a failure of
// ours to subscribe fails a test instead of skipping it.
#pragma once

#include <linux/bpf.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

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

// The part of the machine the eBPF filter needs and this one lacks: root, a kernel that creates eBPF ring buffers
// for it (5.8 or later, eBPF not locked down), and the machine's own process-id namespace (a container's shows
// other ids than the filter reports); nothing when none is missing.
inline std::optional<std::string> exec_filter_missing() {
  if (::geteuid() != 0) return "filtered program-start notices need root";
  bpf_attr attr{};
  attr.map_type = BPF_MAP_TYPE_RINGBUF;
  attr.max_entries = 4096;
  const auto fd = static_cast<int>(::syscall(SYS_bpf, BPF_MAP_CREATE, &attr, sizeof attr));
  if (fd < 0) {
    return "filtered program-start notices need a kernel that creates eBPF ring buffers (os error " +
           std::to_string(errno) + ")";
  }
  ::close(fd);
  constexpr ino_t kMachinesPidNamespace = 0xEFFF'FFFC;  // the kernel's first process-id namespace, always
  struct stat pid_namespace{};
  if (::stat("/proc/self/ns/pid", &pid_namespace) != 0 || pid_namespace.st_ino != kMachinesPidNamespace) {
    return "filtered program-start notices need the machine's own process-id namespace";
  }
  return std::nullopt;
}

}  // namespace tallowen::test
