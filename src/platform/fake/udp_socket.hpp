// Test double of a UDP socket: hands out a scripted sequence of receives (datagrams, resets, oversize
// datagrams, failures) and records every datagram sent. Once the script is used up, a receive waits for the
// stop event.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/udp_socket.hpp"

namespace tallowen::platform {

struct ScriptedReceive {
  ReceiveKind kind = ReceiveKind::datagram;
  std::vector<uint8_t> bytes;
  Ipv4Endpoint sender;
  std::string error;    // when set, the receive fails with this text
  bool throws = false;  // the receive throws std::runtime_error("scripted receive failure")

  static ScriptedReceive datagram(std::vector<uint8_t> bytes, Ipv4Endpoint sender) {
    ScriptedReceive next;
    next.bytes = std::move(bytes);
    next.sender = sender;
    return next;
  }
  static ScriptedReceive of_kind(ReceiveKind kind) {
    ScriptedReceive next;
    next.kind = kind;
    return next;
  }
  static ScriptedReceive failure(std::string text) {
    ScriptedReceive next;
    next.error = std::move(text);
    return next;
  }
  static ScriptedReceive throwing() {
    ScriptedReceive next;
    next.throws = true;
    return next;
  }
};

struct SentDatagram {
  std::vector<uint8_t> bytes;
  Ipv4Endpoint to;
};

class FakeUdpSocket final : public UdpSocket {
 public:
  explicit FakeUdpSocket(Ipv4Endpoint local = {}) : local_(local) {}

  // Adds a receive to the end of the script; call before the socket's reader starts waiting.
  void script(ScriptedReceive next);
  Result<std::size_t> receive(const Event& stop, std::span<ReceiveSlot> slots) override;
  void send(std::span<const OutgoingDatagram> datagrams) override;
  Ipv4Endpoint local_endpoint() const override { return local_; }

  // Waits until at least `count` datagrams were sent and the script is used up; false after the limit.
  bool wait_until_done(std::size_t count, std::chrono::milliseconds limit);
  std::vector<SentDatagram> sent() const;

 private:
  Ipv4Endpoint local_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<ScriptedReceive> script_;
  std::vector<SentDatagram> sent_;
};

}  // namespace tallowen::platform
