// An HTTP server (cpp-httplib) that also keeps the bytes of every request exactly as they arrived.
#pragma once

#include <functional>
#include <string>

#include <httplib.h>

namespace tallowen_account_service {

class RecordingServer final : public httplib::Server {
 public:
  // Receives the raw bytes of each request (request line, headers and body), once per request.
  using RawSink = std::function<void(std::string raw)>;
  explicit RecordingServer(RawSink sink) : sink_(std::move(sink)) {}

  // Called by a route handler: hands the bytes of the request being handled to the sink now, so that a
  // handler which waits still has its request logged.
  static void record_current_request();

 private:
  bool process_and_close_socket(socket_t sock) override;
  // Waits until the client sends the next request; false when it closed, went idle or the server stopped.
  bool wait_for_request(socket_t sock) const;

  RawSink sink_;
};

}  // namespace tallowen_account_service
