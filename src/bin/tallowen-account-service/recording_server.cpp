#include "bin/tallowen-account-service/recording_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/loopback_service.hpp"

namespace tallowen::account_service {

using tallowen::platform::local_client_uid;

namespace {

// The socket of one connection as the library's request parser reads and writes it, keeping what was read.
// Each request gets a deadline and a byte budget: past either, reading fails, the parser gives up (413 when the
// body was announced too long) and the connection is closed.
class RecordingStream final : public httplib::Stream {
 public:
  RecordingStream(int fd, const RecordingServer& server, bool keep_bytes, std::chrono::milliseconds read_timeout,
                  std::chrono::milliseconds write_timeout)
      : fd_(fd), server_(server), keep_bytes_(keep_bytes), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

  // A request begins: its deadline and its budget start now.
  void begin_request() {
    deadline_ = std::chrono::steady_clock::now() + kRequestDeadline;
    budget_ = kMaxRequestHead + kMaxRequestBody;
  }
  // The request ran out of time or of budget: the rest of the connection cannot be trusted.
  bool cut_short() const { return cut_short_; }

  bool is_readable() const override { return wait(POLLIN, read_timeout_, true); }
  bool is_writable() const override { return wait(POLLOUT, write_timeout_, false); }

  ssize_t read(char* ptr, size_t size) override {
    if (budget_ == 0 || !is_readable()) {
      cut_short_ = true;
      return -1;
    }
    ssize_t n;
    do {
      n = ::recv(fd_, ptr, std::min(size, budget_), 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      if (keep_bytes_) received_.append(ptr, static_cast<size_t>(n));
      budget_ -= static_cast<size_t>(n);
    }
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
  // Waits in short slices so that a stopping server is noticed while reading (an answer already made is still
  // written, within its time limit); reading also ends at the request's deadline.
  bool wait(short events, std::chrono::milliseconds limit, bool reading) const {
    using namespace std::chrono;
    auto until = steady_clock::now() + limit;
    if (reading && deadline_ < until) until = deadline_;
    while (!reading || server_.accepting()) {
      const auto left = duration_cast<milliseconds>(until - steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd pfd{fd_, events, 0};
      const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return false;
    }
    return false;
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
  const RecordingServer& server_;
  bool keep_bytes_;
  std::chrono::milliseconds read_timeout_;
  std::chrono::milliseconds write_timeout_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now() + kRequestDeadline;
  std::size_t budget_ = kMaxRequestHead + kMaxRequestBody;
  bool cut_short_ = false;
  std::string received_;
};

// Hands each accepted connection to the server on the accepting thread, which serves it on a thread of its own or
// answers it at once; at the end waits for the connections served.
class AcceptedConnections final : public httplib::TaskQueue {
 public:
  explicit AcceptedConnections(RecordingServer& server) : server_(server) {}
  void enqueue(std::function<void()> admit) override { admit(); }
  void shutdown() override { server_.wait_for_connections(); }

 private:
  RecordingServer& server_;
};

// Answers a connection that is not served and closes it, without waiting: what the client has sent so far is read
// first, so that the close does not reset the connection under the client's reading of the answer.
void refuse(int fd, std::string_view answer) {
  (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  char sink[16 * 1024];
  for (int reads = 0; reads < 8 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++reads) {
  }
  ::close(fd);
}

// Ends a connection whose request was cut short or refused without discarding the answer already sent: the
// client may still be sending, and closing with unread bytes would reset the connection under its reading of
// the answer. Bounded in time and bytes.
void close_after_draining(int fd) {
  using namespace std::chrono;
  ::shutdown(fd, SHUT_WR);
  const auto until = steady_clock::now() + milliseconds(500);
  char sink[16 * 1024];
  std::size_t drained = 0;
  while (drained < (std::size_t{8} << 20)) {
    const auto left = duration_cast<milliseconds>(until - steady_clock::now()).count();
    if (left <= 0) break;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left)) <= 0) break;
    const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
}

struct CurrentConnection {
  RecordingStream* stream = nullptr;
  const RecordingServer::RawSink* sink = nullptr;
  std::optional<uid_t> peer;
  bool close_after_answer = false;
};

thread_local CurrentConnection current;

void flush(RecordingStream& stream, const RecordingServer::RawSink& sink) {
  std::string raw = stream.take_received();
  if (!raw.empty() && sink) sink(std::move(raw));
}

}  // namespace

Admission admit_connection(std::size_t peer_connections, std::size_t other_users_connections, bool own_user) {
  if (peer_connections >= kMaxConnectionsPerPeer) return Admission::too_many;
  if (!own_user && other_users_connections >= kMaxOtherUsersConnections) return Admission::busy;
  return Admission::serve;
}

RecordingServer::RecordingServer(RawSink sink) : sink_(std::move(sink)), own_uid_(::getuid()) {
  new_task_queue = [this] { return new AcceptedConnections(*this); };
  set_payload_max_length(kMaxRequestBody);
}

RecordingServer::~RecordingServer() {
  if (adopted_ != INVALID_SOCKET) ::close(adopted_);
}

void RecordingServer::adopt_listening_socket(socket_t fd) {
  adopted_ = fd;
  svr_sock_ = fd;
  // The accept loop then waits at most this long before it looks whether halt() cleared the socket.
  set_idle_interval(0, 100'000);
}

void RecordingServer::widen_backlog() {
  if (svr_sock_ != INVALID_SOCKET) ::listen(svr_sock_, SOMAXCONN);
}

void RecordingServer::halt() {
  if (adopted_ == INVALID_SOCKET) {
    stop();
    return;
  }
  svr_sock_ = INVALID_SOCKET;
}

void RecordingServer::record_current_request() {
  if (current.stream != nullptr && current.sink != nullptr) flush(*current.stream, *current.sink);
}

std::optional<uid_t> RecordingServer::current_peer() { return current.peer; }

void RecordingServer::close_after_answer() { current.close_after_answer = true; }

Admission RecordingServer::admit_peer(std::optional<uid_t> peer) {
  const bool own_user = peer == own_uid_;
  std::lock_guard lock(peers_mutex_);
  const auto known = peer_connections_.find(peer);
  const Admission admission = admit_connection(known == peer_connections_.end() ? 0 : known->second,
                                               other_users_connections_, own_user);
  if (admission != Admission::serve) return admission;
  ++peer_connections_[peer];
  if (!own_user) ++other_users_connections_;
  return admission;
}

void RecordingServer::release_peer(std::optional<uid_t> peer) {
  std::lock_guard lock(peers_mutex_);
  if (--peer_connections_[peer] == 0) peer_connections_.erase(peer);
  if (peer != own_uid_) --other_users_connections_;
  if (peer_connections_.empty()) connection_ended_.notify_all();
}

void RecordingServer::wait_for_connections() {
  std::unique_lock lock(peers_mutex_);
  connection_ended_.wait(lock, [this] { return peer_connections_.empty(); });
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
  constexpr std::string_view kBusy = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  constexpr std::string_view kTooMany =
      "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const auto peer_uid = local_client_uid(sock);
  const std::optional<uid_t> peer = peer_uid ? std::optional<uid_t>(*peer_uid) : std::nullopt;
  const Admission admission = admit_peer(peer);
  if (admission != Admission::serve) {
    refuse(sock, admission == Admission::busy ? kBusy : kTooMany);
    return false;
  }
  try {
    std::thread([this, sock, peer] {
      serve_connection(sock, peer);
      release_peer(peer);
    }).detach();
  } catch (const std::system_error&) {
    release_peer(peer);
    refuse(sock, kBusy);
    return false;
  }
  return true;
}

void RecordingServer::serve_connection(socket_t sock, std::optional<uid_t> peer) {
  using namespace std::chrono;
  const auto read_timeout = seconds(read_timeout_sec_) + duration_cast<milliseconds>(microseconds(read_timeout_usec_));
  const auto write_timeout =
      seconds(write_timeout_sec_) + duration_cast<milliseconds>(microseconds(write_timeout_usec_));
  RecordingStream stream(sock, *this, static_cast<bool>(sink_), duration_cast<milliseconds>(read_timeout),
                         duration_cast<milliseconds>(write_timeout));
  current = CurrentConnection{&stream, &sink_, peer, false};
  bool refused = false;  // a request was answered with an error, or before its body was read, and the connection ends
  for (size_t remaining = keep_alive_max_count_; remaining > 0 && wait_for_request(sock); --remaining) {
    bool connection_closed = false;
    stream.begin_request();
    const bool answered = process_request(stream, remaining == 1, connection_closed, {});
    refused = !answered || current.close_after_answer;
    flush(stream, sink_);  // a request that reached no handler (unknown route, bad request)
    if (request_end_) request_end_();
    if (refused || connection_closed || stream.cut_short()) break;
  }
  current = CurrentConnection{};
  if (stream.cut_short() || refused) close_after_draining(sock);
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
}

}  // namespace tallowen::account_service
