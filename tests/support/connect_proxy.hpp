// A small HTTP proxy on a loopback port that speaks only CONNECT: it tunnels to a loopback target, or refuses
// every tunnel with the status a test chooses (403, 407 with a Proxy-Authenticate challenge, ...).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback_listener.hpp"

namespace tallowen::test {

class ConnectProxy {
 public:
  // none: tunnel every CONNECT; a status: answer every CONNECT with it and close.
  explicit ConnectProxy(std::optional<uint16_t> refuse_with = std::nullopt);
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  // "http://127.0.0.1:{port}"
  std::string url() const;
  // The target ("host:port") of each CONNECT received, in order.
  std::vector<std::string> connects() const;

 private:
  void serve(int client);
  // Relays bytes both ways until either side closes or the proxy stops.
  void relay(int client, int target);

  std::optional<uint16_t> refuse_with_;
  mutable std::mutex mutex_;
  std::vector<std::string> connects_;
  LoopbackListener listener_;  // last: stops and joins its connections before the members they use go
};

}  // namespace tallowen::test
