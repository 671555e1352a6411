// A DNS server for tests on one loopback address and port: it answers every A question with one fixed address
// (AAAA with ::), a name of its not-found list with NXDOMAIN, and records the names it was asked.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tallowen::test {

// Answers DNS queries over UDP from a thread of its own, so that a test can direct a resolver at
// it and then read which names were asked. The constructor starts the thread only once the socket
// is bound, so a test checks bound() first. The thread receives a datagram, builds the reply from
// the query's own bytes and sends it back. The lists of names are shared with the test and guarded
// by the mutex, while the socket and the fixed address are set before the thread starts.
class FakeDnsServer {
 public:
  // Binds address:port (port 0: any free port); bound() tells whether it worked.
  FakeDnsServer(const std::string& address, uint16_t port, std::string answer_ipv4)
      : answer_ipv4_(std::move(answer_ipv4)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in socket_address{};
    socket_address.sin_family = AF_INET;
    socket_address.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &socket_address.sin_addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&socket_address), sizeof socket_address) != 0) return;
    // With port 0 the system picks the port, so it is read back from the socket.
    socklen_t length = sizeof socket_address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&socket_address), &length);
    port_ = ntohs(socket_address.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~FakeDnsServer() {
    if (thread_.joinable()) {
      thread_.request_stop();
      // Joined before the socket is closed, so the thread never polls a closed descriptor.
      thread_.join();
    }
    if (fd_ >= 0) ::close(fd_);
  }
  FakeDnsServer(const FakeDnsServer&) = delete;
  FakeDnsServer& operator=(const FakeDnsServer&) = delete;

  bool bound() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  void add_not_found(std::string name) {
    std::lock_guard lock(mutex_);
    not_found_.insert(std::move(name));
  }
  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  void serve(const std::stop_token& stop) {
    std::string buffer(4096, '\0');
    while (!stop.stop_requested()) {
      pollfd poll_fd{fd_, POLLIN, 0};
      // Wakes every 20 ms at the latest to notice a stop request.
      if (::poll(&poll_fd, 1, 20) <= 0) continue;
      sockaddr_in peer{};
      socklen_t peer_length = sizeof peer;
      const ssize_t size = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&peer), &peer_length);
      // A DNS header has 12 bytes; this also drops a failed receive, which gives -1.
      if (size < 12) continue;
      const std::optional<std::string> reply = answer(std::string(buffer.data(), static_cast<std::size_t>(size)));
      if (reply) ::sendto(fd_, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&peer), peer_length);
    }
  }

  std::optional<std::string> answer(const std::string& query) {
    std::size_t at = 12;
    std::string name;
    while (at < query.size() && query[at] != 0) {
      const auto length = static_cast<unsigned char>(query[at]);
      if (at + 1 + length > query.size()) return std::nullopt;
      if (!name.empty()) name += '.';
      name.append(query, at + 1, length);
      at += 1 + length;
    }
    // The closing zero, type and class take 5 bytes. A name without its zero fails here too.
    if (at + 5 > query.size()) return std::nullopt;
    const uint16_t type = static_cast<uint16_t>((static_cast<unsigned char>(query[at + 1]) << 8) | static_cast<unsigned char>(query[at + 2]));
    const std::string question = query.substr(12, at + 5 - 12);
    bool missing = false;
    {
      std::lock_guard lock(mutex_);
      asked_.push_back(name);
      missing = not_found_.contains(name);
    }
    std::string reply = query.substr(0, 2);
    reply += missing ? std::string("\x81\x83", 2) : std::string("\x81\x80", 2);
    // Other types get a successful reply without records.
    const bool with_answer = !missing && (type == 1 || type == 28);
    reply += std::string("\x00\x01\x00", 3) + static_cast<char>(with_answer ? 1 : 0) + std::string(4, '\0');
    reply += question;
    if (with_answer) {
      // The first two bytes point back to the name at offset 12. The last is the high byte of the
      // data length, whose low byte, 4 or 16, follows below.
      reply += std::string("\xC0\x0C\x00", 3) + static_cast<char>(type) + std::string("\x00\x01\x00\x00\x00\x1E\x00", 7);
      if (type == 1) {
        unsigned char bytes[4];
        ::inet_pton(AF_INET, answer_ipv4_.c_str(), bytes);
        reply += static_cast<char>(4);
        reply.append(reinterpret_cast<const char*>(bytes), 4);
      } else {
        reply += static_cast<char>(16);
        reply.append(16, '\0');
      }
    }
    return reply;
  }

  std::string answer_ipv4_;
  int fd_ = -1;
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::set<std::string> not_found_;
  std::vector<std::string> asked_;
  std::jthread thread_;
};

}  // namespace tallowen::test
