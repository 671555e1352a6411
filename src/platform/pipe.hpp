// The blocker pipe: the one local channel between the desktop application and the blocker service.
// Linux: an AF_UNIX stream socket <sysroot>/run/tallowen/blocker.sock. The service's folder must be root's and
// written by nobody else (mode 0755) when the service runs as root, the socket is 0666 (local users read and
// write), and a lock file held for the life of the listener stands for the pipe's "first instance": a second
// listener is refused.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/event.hpp"
#include "platform/result.hpp"

namespace tallowen::platform {

// <sysroot>/run/tallowen/blocker.sock
std::filesystem::path blocker_pipe_path();

struct PeerCredentials {
  uint32_t uid = 0;
  int32_t pid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups{};  // supplementary groups, as the peer held them when it connected
};

// Time bounds of one stream. Without either, reads and writes wait for ever.
struct StreamLimits {
  std::optional<std::chrono::milliseconds> idle_limit;                // longest wait for any progress
  std::optional<std::chrono::steady_clock::time_point> deadline;       // after it every read and write fails
};

// One connected end of the pipe. Errors read "message (os error N)"; a passed time bound reads as the
// system's time-out error.
class PipeStream {
 public:
  virtual ~PipeStream() = default;
  // Waits for data and reads up to buffer.size() bytes; 0 means the peer closed its end.
  virtual Result<std::size_t> read_some(std::span<char> buffer) = 0;
  // Writes every byte. A closed peer is a failure, never a signal.
  virtual Status write_all(std::string_view bytes) = 0;
  // The peer process as the system saw it when the connection was made.
  virtual std::optional<PeerCredentials> peer() const = 0;
  // Safe from another thread while the stream lives: blocked and later reads see the end of the stream and
  // writes fail.
  virtual void cancel() = 0;
};

// A failed wait for a client. `listener_broken` is false when only that one connection attempt failed and the
// listener can go on accepting.
struct AcceptError {
  bool listener_broken = false;
  std::string text;
};

// Limits of the line server: how long a client may take and how many connections one user may hold.
struct LineServerLimits {
  std::size_t max_line_bytes = 1'048'576;
  std::chrono::milliseconds idle_limit{10'000};  // from the connection to its first byte
  std::chrono::milliseconds line_limit{10'000};  // from the first byte to the end of the line; a trickle does not
                                                 // restart it
  std::size_t max_connections_per_uid = 32;      // open at once, the ones handed out included; root unlimited
  // Bytes of one user's lines held at once, from their first byte until the stream handed out is closed (root
  // unlimited): past it no new line of that user is begun until enough is answered. A user's lines are begun
  // one at a time and each is read to its end, so that the user holds at most this and one line.
  std::size_t max_pending_bytes_per_uid = 2'097'152;
  std::chrono::milliseconds reply_limit{2'000};  // the stream handed out fails its writes after this
};

// What happened to one connection, for the caller's statistics.
enum class ConnectionEvent { accepted, refused, timed_out };

// One request line received from a client, with the connection to answer on. Closing (destroying) the stream
// frees the client's place under its user's limit.
struct ReceivedLine {
  PeerCredentials peer;
  std::string bytes;      // without the line feed; ended by a line feed or the end of the client's stream
  bool too_long = false;  // more than the limit arrived without a line feed; `bytes` is then empty
  std::unique_ptr<PipeStream> stream;
};

// Called on the server's own thread; none of these may block.
class LineServerHandler {
 public:
  virtual ~LineServerHandler() = default;
  virtual void on_line(ReceivedLine line) = 0;
  virtual void on_connection(uint32_t uid, ConnectionEvent event) = 0;
  // At every wake of the server; gives how soon it needs to be called again (nothing: only when a client acts).
  virtual std::optional<std::chrono::milliseconds> on_wake() = 0;
};

class PipeListener {
 public:
  virtual ~PipeListener() = default;
  // Waits for the next client or for `stop`. A connected client comes back as a stream with the given
  // limits; a set `stop` gives a null pointer (checked before new clients when both are ready).
  virtual std::expected<std::unique_ptr<PipeStream>, AcceptError> accept(const Event& stop,
                                                                          const StreamLimits& limits) = 0;
  // Serves every client from this one thread until `stop` is set: a client's line is read as it arrives and
  // handed to `handler` whole, with the connection to answer on. The system queues few connections, and the
  // server takes them in batches between reads, each read at once; a user (root excepted) holds at most the
  // limit's connections at once, further ones are closed at once; a user's clients wait while another line of
  // theirs is being read or their lines hold the limit's bytes; a client silent past the idle limit, or whose
  // line is not complete within the line limit of its first byte, is closed without a word. Fails only when the
  // listener itself breaks.
  virtual Status serve_lines(const Event& stop, const LineServerLimits& limits, LineServerHandler& handler) = 0;
};

// Creates the service's end: the folder, the lock (failing when another process holds it), the socket.
// Errors name the step and the path: "lock {path}: Resource temporarily unavailable (os error 11)".
Result<std::unique_ptr<PipeListener>> listen_pipe(const std::filesystem::path& socket_path);

// The client's end. Waits for room in a busy service's backlog until the deadline, and refuses a listener whose
// owner is neither root nor this process's user ("unexpected owner"); the stream keeps the deadline for its
// reads and writes.
Result<std::unique_ptr<PipeStream>> connect_pipe(const std::filesystem::path& socket_path,
                                                 std::chrono::steady_clock::time_point deadline);

}  // namespace tallowen::platform
