// A loopback TCP server that answers each connection with bytes a test scripts, for replies a real HTTP server
// would not send: a status followed by a stalled body, no answer at all, a broken status line.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_listener.hpp"

namespace tallowen::test {

class ScriptedHttpServer {
 public:
  struct Script {
    std::string reply;            // sent once the request (head and Content-Length body) has arrived
    bool hold_open = false;       // after the reply, keep the connection open and silent until destroyed
  };

  explicit ScriptedHttpServer(Script script);
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  uint16_t port() const { return listener_.port(); }
  // "http://127.0.0.1:{port}"
  std::string base_url() const;
  // The bytes each connection sent, in order of arrival.
  std::vector<std::string> received() const;

 private:
  void serve(int fd, std::size_t index);

  Script script_;
  mutable std::mutex mutex_;
  std::vector<std::string> received_;
  LoopbackListener listener_;  // last: stops and joins its connections before the members they use go
};

}  // namespace tallowen::test
