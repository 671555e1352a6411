#include "bin/tallowen-account-service/recording_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <utility>

namespace tallowen_account_service {

namespace {

// The socket of one connection as the library's request parser reads and writes it, keeping what was read.
class RecordingStream final : public httplib::Stream {
 public:
  RecordingStream(int fd, std::chrono::milliseconds read_timeout, std::chrono::milliseconds write_timeout)
      : fd_(fd), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

  bool is_readable() const override { return wait(POLLIN, read_timeout_); }
  bool is_writable() const override { return wait(POLLOUT, write_timeout_); }

  ssize_t read(char* ptr, size_t size) override {
    if (!is_readable()) return -1;
    ssize_t n;
    do {
      n = ::recv(fd_, ptr, size, 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) received_.append(ptr, static_cast<size_t>(n));
    return n;
  }

  using httplib::Stream::write;
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
  socket_t socket() const override { return fd_; }

  std::string take_received() { return std::exchange(received_, std::string()); }

 private:
  bool wait(short events, std::chrono::milliseconds limit) const {
    pollfd pfd{fd_, events, 0};
    int ready;
    do {
      ready = ::poll(&pfd, 1, static_cast<int>(limit.count()));
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
  }

  template <class Getter>
  void address(Getter getter, std::string& ip, int& port) const {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (getter(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
      inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
      port = ntohs(v4->sin_port);
    } else if (storage.ss_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
      inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
      port = ntohs(v6->sin6_port);
    }
    ip = text;
  }

  int fd_;
  std::chrono::milliseconds read_timeout_;
  std::chrono::milliseconds write_timeout_;
  std::string received_;
};

struct CurrentConnection {
  RecordingStream* stream = nullptr;
  const RecordingServer::RawSink* sink = nullptr;
};

thread_local CurrentConnection current;

void flush(RecordingStream& stream, const RecordingServer::RawSink& sink) {
  std::string raw = stream.take_received();
  if (!raw.empty() && sink) sink(std::move(raw));
}

}  // namespace

void RecordingServer::record_current_request() {
  if (current.stream != nullptr && current.sink != nullptr) flush(*current.stream, *current.sink);
}

bool RecordingServer::wait_for_request(socket_t sock) const {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + seconds(keep_alive_timeout_sec_);
  while (svr_sock_ != INVALID_SOCKET) {
    pollfd pfd{sock, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, 50);
    if (ready > 0) {
      char byte;
      // Readable with nothing to read: the client closed the connection.
      return ::recv(sock, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    }
    if (ready < 0 && errno != EINTR) return false;
    if (steady_clock::now() >= deadline) return false;
  }
  return false;
}

bool RecordingServer::process_and_close_socket(socket_t sock) {
  using namespace std::chrono;
  const auto read_timeout = seconds(read_timeout_sec_) + duration_cast<milliseconds>(microseconds(read_timeout_usec_));
  const auto write_timeout =
      seconds(write_timeout_sec_) + duration_cast<milliseconds>(microseconds(write_timeout_usec_));
  RecordingStream stream(sock, duration_cast<milliseconds>(read_timeout), duration_cast<milliseconds>(write_timeout));
  current = CurrentConnection{&stream, &sink_};
  bool result = false;
  for (size_t remaining = keep_alive_max_count_; remaining > 0 && wait_for_request(sock); --remaining) {
    bool connection_closed = false;
    result = process_request(stream, remaining == 1, connection_closed, {});
    flush(stream, sink_);  // a request that reached no handler (unknown route, bad request)
    if (!result || connection_closed) break;
  }
  current = CurrentConnection{};
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return result;
}

}  // namespace tallowen_account_service
