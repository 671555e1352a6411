// The service's end of the pipe: each client's one request line is answered with one reply line, then the
// connection closes. The lines are read by the listener's single server thread (a bounded number of
// connections per user, time limits per line), and answered by a few workers that take the users in turn.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "enforcement_store.hpp"
#include "platform/pipe.hpp"
#include "records/pipe.hpp"

namespace tallowen::blocker {

inline constexpr std::size_t kMaxRequestLineBytes = 1'048'576;
inline constexpr std::chrono::milliseconds kDefaultIdleLimit{10'000};
inline constexpr std::chrono::milliseconds kLineLimit{10'000};
inline constexpr std::size_t kMaxConnectionsPerUid = 32;
inline constexpr std::size_t kWorkerThreads = 8;
inline constexpr std::size_t kBusyPerUid = 2;  // requests of one user in work at once (root unlimited)
inline constexpr std::size_t kLargeRequestBytes = 65'536;  // larger requests are read one at a time
// What one request's values may take once read. Any request a user's byte budget admits reads within it (a
// 256 KiB order text of one-letter names, the densest, takes about 7 MiB); a line of bare numbers would take
// fifty times its size.
inline constexpr std::size_t kParseBudgetBytes = 12 << 20;
inline constexpr int64_t kSummaryEveryNs = 60'000'000'000;

// The limits the line server applies to the service's clients.
tallowen::platform::LineServerLimits line_server_limits(std::chrono::milliseconds idle_limit = kDefaultIdleLimit);

// The reply to one request text (already trimmed) from the process `sender`, after acting on it.
tallowen::records::Response answer_request(std::string_view text, blocker::StoreCell& store,
                                          const tallowen::platform::PeerCredentials& sender);

// Answers one received line on its stream: no reply when the line is not UTF-8; a failed write is ignored.
void answer_line(const tallowen::platform::ReceivedLine& line, blocker::StoreCell& store);

// One exchange on a stream that has not been read yet (the line is read first, through the 8192-byte buffer).
// No reply when the stream ends before any byte, when reading fails or the line is not UTF-8.
void handle_connection(tallowen::platform::PipeStream& stream, blocker::StoreCell& store);

// What one user did on the pipe since the last summary.
struct ClientCounts {
  uint64_t connections = 0;
  uint64_t requests = 0;
  uint64_t refusals = 0;  // connections refused over the user's limit or closed for their time limits
};

// One log line per user and minute instead of one per connection, so that a flood cannot wash the log away.
class ClientSummaries {
 public:
  explicit ClientSummaries(int64_t now_ns) : since_ns_(now_ns) {}
  // The first count after a minute without any starts a new minute.
  void count(uint32_t uid, tallowen::platform::ConnectionEvent event, int64_t now_ns);
  void count_request(uint32_t uid, int64_t now_ns);
  // Writes the lines once a minute has passed since the last ones.
  void write_if_due(int64_t now_ns);
  // When write_if_due next has lines to write; nothing while nothing is counted.
  std::optional<int64_t> due_ns() const;

 private:
  ClientCounts& counts_of(uint32_t uid, int64_t now_ns);

  std::map<uint32_t, ClientCounts> counts_;
  int64_t since_ns_;
};

// The service's request workers: each user has its own queue and the workers take the users in turn, a user
// (root excepted) having at most kBusyPerUid requests in work, so that one user's flood never holds up another
// user's request. One request over kLargeRequestBytes is in work at a time, in all: a user whose next request
// is large waits for its turn at it without holding a worker, and the memory the large requests took goes back
// to the system once none waits.
class RequestWorkers final : public tallowen::platform::LineServerHandler {
 public:
  explicit RequestWorkers(std::shared_ptr<blocker::StoreCell> store,
                          std::size_t threads = kWorkerThreads);
  ~RequestWorkers() override;
  RequestWorkers(const RequestWorkers&) = delete;
  RequestWorkers& operator=(const RequestWorkers&) = delete;

  // Called by the line server's thread.
  void on_line(tallowen::platform::ReceivedLine line) override;
  void on_connection(uint32_t uid, tallowen::platform::ConnectionEvent event) override;
  std::optional<std::chrono::milliseconds> on_wake() override;

  // Lets the requests in work finish, drops the waiting ones (their clients get no reply) and ends the workers.
  void shut_down();

 private:
  void work(std::stop_token stop);
  std::optional<tallowen::platform::ReceivedLine> next_line(std::stop_token stop);
  // Frees the user's place; true when the memory should go back to the system.
  bool finished(uint32_t uid, bool large);

  std::shared_ptr<blocker::StoreCell> store_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::unordered_map<uint32_t, std::deque<tallowen::platform::ReceivedLine>> queues_;
  std::deque<uint32_t> turns_;  // the users with waiting requests, in the order they are served
  std::unordered_map<uint32_t, std::size_t> busy_;
  bool large_in_work_ = false;
  std::size_t large_waiting_ = 0;
  ClientSummaries summaries_;  // the line server's thread alone touches it
  std::vector<std::jthread> threads_;
};

}  // namespace tallowen::blocker
