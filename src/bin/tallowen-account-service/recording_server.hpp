// An HTTP server (cpp-httplib) that also keeps the bytes of every request exactly as they arrived, and that a
// slow or oversized client cannot hold up: each connection runs on a thread of its own (up to a cap, past which
// a connection is answered 503 at once), a request must arrive whole within 10 s of its first byte, and no
// request is read past its size bound (a longer body is answered 413).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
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

class RecordingServer final : public httplib::Server {
 public:
  // Receives the raw bytes of each request (request line, headers and body), once per request.
  using RawSink = std::function<void(std::string raw)>;
  explicit RecordingServer(RawSink sink);

  // Called by a route handler: hands the bytes of the request being handled to the sink now, so that a
  // handler which waits still has its request logged.
  static void record_current_request();

  // Serves a socket that is already bound and listening (handed over by the service manager) instead of binding
  // one; listen_after_bind() then serves it. The socket is shared with the manager, which keeps listening on it
  // after this server ends: halt() never shuts it down, it only stops accepting (within 100 ms).
  void adopt_listening_socket(socket_t fd);
  // Stops serving (Server::stop() for a socket of its own).
  void halt();
  ~RecordingServer() override;

  // False once stop() began: waits on connections end early.
  bool accepting() const { return svr_sock_ != INVALID_SOCKET; }

 private:
  bool process_and_close_socket(socket_t sock) override;
  // Waits until the client sends the next request; false when it closed, went idle or the server stopped.
  bool wait_for_request(socket_t sock) const;

  RawSink sink_;
  socket_t adopted_ = INVALID_SOCKET;
};

}  // namespace tallowen::account_service
