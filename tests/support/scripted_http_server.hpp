// A loopback TCP server that answers each connection with bytes a test scripts, for replies a real HTTP server
// would not send: a status followed by a stalled body, no answer at all, a broken status line.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tallowen::test {

class ScriptedHttpServer {
 public:
  struct Script {
    std::string reply;            // sent once the request (head and Content-Length body) has arrived
    bool hold_open = false;       // after the reply, keep the connection open and silent until destroyed
  };

  explicit ScriptedHttpServer(Script script);
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}"
  std::string base_url() const;
  // The bytes each connection sent, in order of arrival.
  std::vector<std::string> received() const;

 private:
  void accept_loop();
  void serve(int fd, std::size_t index);

  Script script_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};  // written on destruction to end every wait
  uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::vector<std::string> received_;
};

}  // namespace tallowen::test
