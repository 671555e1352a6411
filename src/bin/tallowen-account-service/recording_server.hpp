// An HTTP server (cpp-httplib) that can also keep the bytes of every request exactly as they arrived, and that a
// slow or oversized client cannot hold up: each connection runs on a thread of its own (up to a cap, past which
// a connection is answered 503 at once; one user's connections up to a share of it, past which they are answered
// 429), a request must arrive whole within 10 s of its first byte, and no request is read past its size bound (a
// longer body is answered 413). Handlers learn which user the kernel names at the far end of their connection.
#pragma once

#include <sys/types.h>

#include <chrono>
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
// Connections served at once; later ones are answered 503 and closed.
inline constexpr std::size_t kMaxConnections = 256;
// Connections of one user served at once; later ones are answered 429 and closed.
inline constexpr std::size_t kMaxConnectionsPerPeer = 128;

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

 private:
  bool process_and_close_socket(socket_t sock) override;
  // Waits until the client sends the next request; false when it closed, went idle or the server stopped.
  bool wait_for_request(socket_t sock) const;

  // Counts the connection of `peer`; false when that user already has kMaxConnectionsPerPeer.
  bool admit_peer(std::optional<uid_t> peer);
  void release_peer(std::optional<uid_t> peer);

  RawSink sink_;
  socket_t adopted_ = INVALID_SOCKET;
  std::function<void()> request_end_;
  std::mutex peers_mutex_;
  std::map<std::optional<uid_t>, std::size_t> peer_connections_;
};

}  // namespace tallowen::account_service
