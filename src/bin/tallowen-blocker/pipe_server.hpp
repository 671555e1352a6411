// The service's end of the pipe: one connection task per client reads one request line, answers it with one
// reply line and closes. Request lines are bounded (1 MiB), silent clients are dropped after the idle limit,
// and at most 255 connections run at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "enforcement_store.hpp"
#include "platform/event.hpp"
#include "platform/pipe.hpp"
#include "platform/result.hpp"
#include "records/pipe.hpp"

namespace tallowen_blocker::pipe_server {

inline constexpr std::size_t kMaxRequestLineBytes = 1'048'576;
inline constexpr std::size_t kMaxConnections = 255;
inline constexpr std::chrono::milliseconds kDefaultIdleLimit{10'000};

// The reply to one request text (already trimmed), after acting on it.
app_lib::records::Response answer_request(std::string_view text, enforcement_store::StoreCell& store);

// The connection task: one exchange on a connected stream. No reply when the stream ends before any byte, when
// reading fails or the line is not UTF-8; a failed reply write is ignored.
void handle_connection(tallowen::platform::PipeStream& stream, enforcement_store::StoreCell& store);

// The running connection tasks, each on a thread of its own, at most `limit` at once.
class ConnectionTasks : public std::enable_shared_from_this<ConnectionTasks> {
 public:
  explicit ConnectionTasks(std::size_t limit = kMaxConnections) : limit_(limit) {}

  // Waits until fewer than `limit` tasks run; false when `stop` was set first.
  bool wait_for_slot(const tallowen::platform::Event& stop);
  // Runs `work` on its own thread with the stream, which is closed when the work ends.
  tallowen::Status start(std::unique_ptr<tallowen::platform::PipeStream> stream,
                         std::function<void(tallowen::platform::PipeStream&)> work);
  // Cancels the streams of the tasks still running and waits up to `grace` for them; true when none is left.
  bool shut_down(std::chrono::milliseconds grace);
  std::size_t running() const;

 private:
  void finish(uint64_t id);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t limit_;
  std::size_t running_ = 0;
  uint64_t next_id_ = 0;
  std::unordered_map<uint64_t, tallowen::platform::PipeStream*> live_;
};

}  // namespace tallowen_blocker::pipe_server
