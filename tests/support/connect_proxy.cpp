#include "support/connect_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/http.hpp"

namespace tallowen::test {

namespace {

constexpr std::size_t kMaxHead = 16 * 1024;

// Waits until fd is readable or the wake pipe fires; true when fd is readable.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A TCP connection to "host:port" when host is a loopback IPv4 address; -1 otherwise.
int connect_loopback(std::string_view authority) {
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return -1;
  const std::string host(authority.substr(0, colon));
  const std::string_view port_text = authority.substr(colon + 1);
  unsigned port = 0;
  const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (error != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535) return -1;
  if (!platform::is_loopback_host(host)) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string refusal(uint16_t status) {
  const char* reason = status == 407 ? "Proxy Authentication Required" : status == 403 ? "Forbidden" : "Refused";
  const std::string challenge = status == 407 ? "Proxy-Authenticate: Basic realm=\"test\"\r\n" : "";
  return fmt::format("HTTP/1.1 {} {}\r\n{}Content-Length: 0\r\nConnection: close\r\n\r\n", status, reason,
                     challenge);
}

}  // namespace

ConnectProxy::ConnectProxy(std::optional<uint16_t> refuse_with)
    : refuse_with_(refuse_with),
      listener_([this](int fd) { return std::function<void()>([this, fd] { serve(fd); }); }) {}

std::string ConnectProxy::url() const { return fmt::format("http://127.0.0.1:{}", listener_.port()); }

std::vector<std::string> ConnectProxy::connects() const {
  std::lock_guard lock(mutex_);
  return connects_;
}

void ConnectProxy::serve(int client) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxHead &&
         wait_readable(client, listener_.wake_fd())) {
    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  const auto head_end = head.find("\r\n\r\n");
  const std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
  if (head_end != std::string::npos && line.starts_with("CONNECT ")) {
    const std::string_view rest = line.substr(8);
    const std::string target(rest.substr(0, rest.find(' ')));
    {
      std::lock_guard lock(mutex_);
      connects_.push_back(target);
    }
    if (refuse_with_) {
      send_all(client, refusal(*refuse_with_));
    } else if (const int upstream = connect_loopback(target); upstream < 0) {
      send_all(client, refusal(502));
    } else {
      // Bytes the client sent after the CONNECT head already belong to the tunnel.
      if (send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n") &&
          send_all(upstream, std::string_view(head).substr(head_end + 4))) {
        relay(client, upstream);
      }
      ::shutdown(upstream, SHUT_RDWR);
      ::close(upstream);
    }
  } else {
    send_all(client, refusal(405));
  }
  ::shutdown(client, SHUT_RDWR);
  ::close(client);
}

void ConnectProxy::relay(int client, int target) {
  char buffer[16 * 1024];
  while (true) {
    pollfd fds[3] = {{client, POLLIN, 0}, {target, POLLIN, 0}, {listener_.wake_fd(), POLLIN, 0}};
    const int ready = ::poll(fds, 3, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || fds[2].revents != 0) return;
    for (int side = 0; side < 2; ++side) {
      if (fds[side].revents == 0) continue;
      const ssize_t n = ::recv(fds[side].fd, buffer, sizeof buffer, 0);
      if (n <= 0 || !send_all(fds[1 - side].fd, std::string_view(buffer, static_cast<std::size_t>(n)))) return;
    }
  }
}

}  // namespace tallowen::test
