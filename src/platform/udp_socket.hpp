// IPv4 UDP sockets for the sink resolver: bound exclusively (no other socket may share the address and port
// while one holds it), non-blocking, closed on exec. Datagrams are received and sent in batches.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/event.hpp"
#include "platform/result.hpp"

namespace tallowen::platform {

struct Ipv4Endpoint {
  std::array<uint8_t, 4> address{};
  uint16_t port = 0;

  // "127.0.53.1:53"
  std::string text() const;
  friend bool operator==(const Ipv4Endpoint&, const Ipv4Endpoint&) = default;
};

// How one receive ended: a whole datagram, a datagram larger than the buffer (cut short and lost), or a
// reset reported by the network for an earlier send (no datagram).
enum class ReceiveKind { datagram, oversize, reset };

struct ReceiveSlot {
  std::span<uint8_t> buffer;  // set by the caller
  ReceiveKind kind = ReceiveKind::datagram;
  std::size_t size = 0;  // bytes of the datagram in the buffer
  Ipv4Endpoint sender;
};

struct OutgoingDatagram {
  std::span<const uint8_t> bytes;
  Ipv4Endpoint to;
};

class UdpSocket {
 public:
  virtual ~UdpSocket() = default;
  // Waits until something can be received or `stop` is set, then fills up to slots.size() slots in arrival
  // order without waiting again. Returns the number filled, 0 once `stop` is set. Errors other than resets
  // and oversize datagrams read "message (os error N)".
  virtual Result<std::size_t> receive(const Event& stop, std::span<ReceiveSlot> slots) = 0;
  // Sends each datagram in order; one that cannot be sent is dropped and the rest still go.
  virtual void send(std::span<const OutgoingDatagram> datagrams) = 0;
  virtual Ipv4Endpoint local_endpoint() const = 0;
};

// A new socket bound to the endpoint. The error is the failing system call's text, "message (os error N)".
Result<std::unique_ptr<UdpSocket>> bind_udp_exclusive(const Ipv4Endpoint& endpoint);

}  // namespace tallowen::platform
