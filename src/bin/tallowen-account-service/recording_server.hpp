// An HTTP server (cpp-httplib) that can also keep the bytes of every request exactly as they arrived, and that a
// slow or oversized client cannot hold up: each connection runs on a thread of its own, up to a cap that keeps room
// for the service's own user (other users' connections together past their share are answered 503 at once, one
// user's connections past theirs 429), a request must arrive whole within 10 s of its first byte, and no request is
// read past its size bound (a longer body is answered 413). Handlers learn which user the kernel names at the far
// end of their connection.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <httplib.h>

namespace tallowen::account_service {

// The longest request body read; a longer one is answered 413 before the rest of it is read.
inline constexpr std::size_t kMaxRequestBody = std::size_t{1} << 20;
// Room for the request line and headers on top of the body.
inline constexpr std::size_t kMaxRequestHead = std::size_t{64} << 10;
// The time a request has from its first byte to its last.
inline constexpr std::chrono::seconds kRequestDeadline{10};
// Connections served at once.
inline constexpr std::size_t kMaxConnections = 256;
// Connections of one user served at once; later ones are answered 429 and closed.
inline constexpr std::size_t kMaxConnectionsPerPeer = 128;
// Connections of users other than the service's own served at once, all of them together; later ones are answered
// 503 and closed. The rest of kMaxConnections stays for the service's own user, whatever other users hold.
inline constexpr std::size_t kMaxOtherUsersConnections = kMaxConnections - kMaxConnectionsPerPeer;

// What becomes of a new connection.
enum class Admission {
  serve,     // on a thread of its own
  too_many,  // 429: its user has kMaxConnectionsPerPeer served already
  busy,      // 503: other users' connections together have kMaxOtherUsersConnections served already
};

// The answer for a new connection whose user has `peer_connections` served while users other than the service's
// own have `other_users_connections`; `own_user`: the connection is the service's own user's.
Admission admit_connection(std::size_t peer_connections, std::size_t other_users_connections, bool own_user);

class RecordingServer final : public httplib::Server {
 public:
  // Receives the raw bytes of each request (request line, headers and body), once per request; none: the bytes
  // are not kept.
  using RawSink = std::function<void(std::string raw)>;
  explicit RecordingServer(RawSink sink);

  // Called by a route handler: hands the bytes of the request being handled to the sink now, so that a
  // handler which waits still has its request logged.
  static void record_current_request();
  // The user at the far end of the connection whose request this thread handles; none when the kernel named none.
  static std::optional<uid_t> current_peer();
  // Called by a handler that answers without reading the request's body: the connection ends after the answer.
  static void close_after_answer();
  // Runs on the connection's thread after each request, answered or not.
  void on_request_end(std::function<void()> done) { request_end_ = std::move(done); }

  // Serves a socket that is already bound and listening (handed over by the service manager) instead of binding
  // one; listen_after_bind() then serves it. The socket is shared with the manager, which keeps listening on it
  // after this server ends: halt() never shuts it down, it only stops accepting (within 100 ms).
  void adopt_listening_socket(socket_t fd);
  // Lets the socket bound by bind_to_port() queue as many connections as the system allows (the library's own
  // queue of five drops a caller's connection while others flood it).
  void widen_backlog();
  // Stops serving (Server::stop() for a socket of its own).
  void halt();
  ~RecordingServer() override;

  // False once stop() began: waits on connections end early.
  bool accepting() const { return svr_sock_ != INVALID_SOCKET; }
  // Waits until every connection admitted has ended (the accept loop's end).
  void wait_for_connections();

 private:
  // On the accepting thread: learns the connection's user, then serves it on a thread of its own or answers it at
  // once (admit_connection).
  bool process_and_close_socket(socket_t sock) override;
  // On the connection's thread: its requests, one after another, then the socket's end.
  void serve_connection(socket_t sock, std::optional<uid_t> peer);
  // Waits until the client sends the next request; false when it closed, went idle or the server stopped.
  bool wait_for_request(socket_t sock) const;

  // Counts the connection of `peer` when it is admitted.
  Admission admit_peer(std::optional<uid_t> peer);
  void release_peer(std::optional<uid_t> peer);

  RawSink sink_;
  socket_t adopted_ = INVALID_SOCKET;
  std::function<void()> request_end_;
  const uid_t own_uid_;
  // The connections served: by user, and those of users other than the service's own together.
  std::mutex peers_mutex_;
  std::condition_variable connection_ended_;
  std::map<std::optional<uid_t>, std::size_t> peer_connections_;
  std::size_t other_users_connections_ = 0;
};

}  // namespace tallowen::account_service
