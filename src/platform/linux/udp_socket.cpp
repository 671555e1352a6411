#include "platform/udp_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/linux/wait.hpp"
#include "platform/os_error.hpp"

namespace tallowen::platform {

namespace {

// The most datagrams one system call moves.
constexpr std::size_t kBatch = 64;

sockaddr_in to_sockaddr(const Ipv4Endpoint& endpoint) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(endpoint.port);
  std::memcpy(&address.sin_addr.s_addr, endpoint.address.data(), 4);
  return address;
}

Ipv4Endpoint from_sockaddr(const sockaddr_in& address) {
  Ipv4Endpoint endpoint;
  std::memcpy(endpoint.address.data(), &address.sin_addr.s_addr, 4);
  endpoint.port = ntohs(address.sin_port);
  return endpoint;
}

// Errors the network reports for an earlier datagram (an ICMP unreachable or reset), not for the socket.
bool is_reset(int error) { return error == ECONNREFUSED || error == ECONNRESET || error == ENETRESET; }

class LinuxUdpSocket final : public UdpSocket {
 public:
  LinuxUdpSocket(int fd, Ipv4Endpoint local) : fd_(fd), local_(local) {}
  ~LinuxUdpSocket() override { ::close(fd_); }
  LinuxUdpSocket(const LinuxUdpSocket&) = delete;
  LinuxUdpSocket& operator=(const LinuxUdpSocket&) = delete;

  Result<std::size_t> receive(const Event& stop, std::span<ReceiveSlot> slots) override {
    const std::size_t count = std::min(slots.size(), kBatch);
    if (count == 0) return 0;
    std::array<mmsghdr, kBatch> messages{};
    std::array<iovec, kBatch> vectors{};
    std::array<sockaddr_in, kBatch> senders{};
    for (std::size_t i = 0; i < count; ++i) {
      vectors[i] = iovec{slots[i].buffer.data(), slots[i].buffer.size()};
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      messages[i].msg_hdr.msg_name = &senders[i];
      messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    }
    while (true) {
      if (stop.is_set()) return 0;
      const int received = ::recvmmsg(fd_, messages.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
      if (received > 0) {
        for (std::size_t i = 0; i < static_cast<std::size_t>(received); ++i) {
          ReceiveSlot& slot = slots[i];
          slot.kind = (messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0 ? ReceiveKind::oversize : ReceiveKind::datagram;
          slot.size = std::min<std::size_t>(messages[i].msg_len, slot.buffer.size());
          slot.sender = from_sockaddr(senders[i]);
        }
        return static_cast<std::size_t>(received);
      }
      const int error = received < 0 ? errno : EAGAIN;
      if (error == EINTR) continue;
      if (is_reset(error)) {
        slots[0] = ReceiveSlot{slots[0].buffer, ReceiveKind::reset, 0, {}};
        return 1;
      }
      if (error != EAGAIN && error != EWOULDBLOCK) return fail(os_error_text(error));
      if (platform::wait_either(fd_, POLLIN, stop.native_handle(), std::nullopt) == platform::WaitOutcome::failed) {
        return fail(last_os_error());
      }
    }
  }

  void send(std::span<const OutgoingDatagram> datagrams) override {
    std::array<mmsghdr, kBatch> messages{};
    std::array<iovec, kBatch> vectors{};
    std::array<sockaddr_in, kBatch> receivers{};
    while (!datagrams.empty()) {
      const std::size_t count = std::min(datagrams.size(), kBatch);
      for (std::size_t i = 0; i < count; ++i) {
        vectors[i] = iovec{const_cast<uint8_t*>(datagrams[i].bytes.data()), datagrams[i].bytes.size()};
        receivers[i] = to_sockaddr(datagrams[i].to);
        messages[i] = mmsghdr{};
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_name = &receivers[i];
        messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      }
      const int sent = ::sendmmsg(fd_, messages.data(), static_cast<unsigned>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      // The datagram at which the call stopped is dropped; the ones after it still go.
      const std::size_t done = sent < 0 ? 0 : static_cast<std::size_t>(sent);
      datagrams = datagrams.subspan(done == count ? count : done + 1);
    }
  }

  Ipv4Endpoint local_endpoint() const override { return local_; }

 private:
  int fd_;
  Ipv4Endpoint local_;
};

}  // namespace

std::string Ipv4Endpoint::text() const {
  return fmt::format("{}.{}.{}.{}:{}", address[0], address[1], address[2], address[3], port);
}

Result<std::unique_ptr<UdpSocket>> bind_udp_exclusive(const Ipv4Endpoint& endpoint) {
  // No SO_REUSEADDR or SO_REUSEPORT: while this socket holds the address, every other bind to it fails.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return fail(last_os_error());
  sockaddr_in address = to_sockaddr(endpoint);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd);
    return fail(os_error_text(error));
  }
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int error = errno;
    ::close(fd);
    return fail(os_error_text(error));
  }
  return std::make_unique<LinuxUdpSocket>(fd, from_sockaddr(address));
}

}  // namespace tallowen::platform
