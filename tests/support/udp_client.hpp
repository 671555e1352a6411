// A loopback UDP client for the sink resolver's tests: sends datagrams and waits a bounded time for replies.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "platform/udp_socket.hpp"

namespace tallowen::test {

class UdpClient {
 public:
  UdpClient() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~UdpClient() { ::close(fd_); }
  UdpClient(const UdpClient&) = delete;
  UdpClient& operator=(const UdpClient&) = delete;

  bool send_to(const platform::Ipv4Endpoint& to, std::span<const uint8_t> bytes) const {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(to.port);
    std::memcpy(&address.sin_addr.s_addr, to.address.data(), 4);
    return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                    sizeof address) == static_cast<ssize_t>(bytes.size());
  }

  // The next datagram, or none when nothing arrives within the limit.
  std::optional<std::vector<uint8_t>> receive(int limit_ms = 5000) const {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, limit_ms) != 1) return std::nullopt;
    std::vector<uint8_t> bytes(65536);
    const ssize_t size = ::recv(fd_, bytes.data(), bytes.size(), 0);
    if (size < 0) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(size));
    return bytes;
  }

  std::optional<std::vector<uint8_t>> exchange(const platform::Ipv4Endpoint& to, std::span<const uint8_t> bytes) const {
    if (!send_to(to, bytes)) return std::nullopt;
    return receive();
  }

 private:
  int fd_;
};

}  // namespace tallowen::test
