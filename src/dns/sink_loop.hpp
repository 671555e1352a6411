// The sink resolver's loop: receives query datagrams on its socket, answers each with the codec against the
// live roots, counts the answers and notes the last self-check probe name it saw.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "dns/sink_roots.hpp"
#include "platform/event.hpp"
#include "platform/udp_socket.hpp"

namespace tallowen::dns {

// 127.0.53.1 port 53, the one address the service's DNS policy rules point at.
inline constexpr platform::Ipv4Endpoint kSinkEndpoint{{127, 0, 53, 1}, 53};

// One more byte than the largest query the codec accepts, so that a longer datagram shows as cut short.
inline constexpr std::size_t kReceiveBufferSize = 4097;

// Counts since the enforcement tick last took them, and the nonce of the last probe name seen (0 = none).
struct SinkStats {
  std::atomic<uint64_t> sunk{0};
  std::atomic<uint64_t> nodata{0};
  std::atomic<uint64_t> refused{0};
  std::atomic<uint64_t> malformed{0};  // FORMERR and NOTIMP replies, resets and oversize datagrams
  std::atomic<uint64_t> last_probe{0};
};

using LogWriter = std::function<void(std::string_view)>;

struct SinkLoopOptions {
  bool every_name = false;  // sink-only mode: every name is covered
  LogWriter write_log;
  // The wait after a receive failure; by default a wait on the stop event.
  std::function<void(std::chrono::milliseconds)> pause;
};

// Runs until `stop` is set. A receive that fails with anything but a reset or an oversize datagram is logged
// and followed by a 200 ms pause; replies go out in arrival order and a failed send is dropped.
void sink_loop(platform::UdpSocket& socket, const LiveRootsCell& roots, SinkStats& stats,
               const platform::Event& stop, const SinkLoopOptions& options);

}  // namespace tallowen::dns
