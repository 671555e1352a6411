#include "pipe_server.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "blocked_start_ring.hpp"
#include "layer_state.hpp"
#include "platform/clock.hpp"
#include "platform/free_memory.hpp"
#include "platform/seat.hpp"
#include "platform/utf8.hpp"
#include "service_log.hpp"
#include "update_install.hpp"

namespace tallowen::blocker {

namespace {

namespace records = tallowen::records;
using records::Response;
using tallowen::platform::PipeStream;

template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang before 17, used for fuzzing).
template <class... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

Response set_apps(blocker::StoreCell& cell, std::vector<records::AppEnforceEntry> entries,
                  uint32_t sender) {
  // The clock and the seat are read before any lock is awaited.
  const uint64_t now = blocker::wall_clock_ms();
  const std::optional<uint32_t> seat_user = tallowen::platform::seat().active_user();
  auto admitted = blocker::admit_orders(std::move(entries), sender, now, seat_user);
  if (!admitted) return records::response::Err{std::move(admitted.error())};
  if (admitted->hard_cut > 0) {
    blocker::write_user_log(sender, fmt::format("uid {}: {} hard lock(s) cut to end within 48 hours", sender,
                                                admitted->hard_cut));
  }
  const bool sites_refused = admitted->sites_refused;
  auto outcome = blocker::set_sender_orders(cell, std::move(admitted->orders), sender, now, seat_user);
  if (!outcome) return records::response::Err{std::move(outcome.error())};
  // A SetApps that changes nothing (a client repeating itself) writes no line, and the state file only when an
  // earlier write failed. The order is acknowledged once the file holds it; until then it is in force anyway.
  if (outcome->change) {
    cell.changed.notify();
    blocker::write_user_log(sender, *outcome->change);
  }
  if (const tallowen::Status saved = blocker::save_through(cell, sender, outcome->revision); !saved) {
    return records::response::Err{fmt::format("could not save the order: {}", saved.error())};
  }
  if (sites_refused) return records::response::Err{blocker::sites_refusal_text()};
  return records::response::Ok{};
}

Response take_enforcement_hits(blocker::StoreCell& cell, const std::vector<uint64_t>& ids, uint32_t sender) {
  std::lock_guard lock(cell.mutex);
  const uint64_t now = blocker::wall_clock_ms();
  // A refused request leaves the ring as it is; a served one sees the watcher's latest blocked starts too.
  if (blocker::valid_observation_ids(ids)) blocker::record_handed_over_blocked_starts(cell, now);
  auto starts = blocker::take_blocked_starts(cell.store.blocked_starts, ids, cell.store.entries, now, sender);
  if (!starts) return records::response::Err{std::move(starts.error())};
  return records::response::BlockedStarts{std::move(*starts)};
}

bool is_large(const tallowen::platform::ReceivedLine& line) { return line.bytes.size() > kLargeRequestBytes; }

void write_reply(PipeStream& stream, const Response& reply) {
  std::string bytes;
  bytes.reserve(128);
  bytes += records::serialize_response(reply);
  bytes += '\n';
  // A client that went away misses its reply; nothing else depends on it.
  static_cast<void>(stream.write_all(bytes));
}

// Answers one request line from `sender`: a line over the limit gets the bad-request reply, one that is not
// UTF-8 none at all.
void reply_to_line(const tallowen::platform::PeerCredentials& sender, const std::string& bytes, bool too_long,
                   PipeStream& stream, blocker::StoreCell& store);

}  // namespace

Response answer_request(std::string_view text, blocker::StoreCell& store,
                        const tallowen::platform::PeerCredentials& peer) {
  const uint32_t sender = peer.uid;
  auto request = records::deserialize_request(text, kParseBudgetBytes);
  if (!request) return records::response::Err{fmt::format("bad request: {}", request.error())};
  return std::visit(
      Overloaded{
          [&](records::request::SetApps& request_fields) {
            return set_apps(store, std::move(request_fields.entries), sender);
          },
          [&](records::request::TakeBlockedStarts& request_fields) {
            return take_enforcement_hits(store, request_fields.session_ids, sender);
          },
          [&](records::request::InstallUpdate& request_fields) {
            return blocker::install_update(request_fields, peer);
          },
          // Ping, Apply and Clear only tell the application that the service is there.
          [&](auto&) -> Response { return records::response::Ok{}; },
      },
      *request);
}

namespace {

void reply_to_line(const tallowen::platform::PeerCredentials& sender, const std::string& bytes, bool too_long,
                   PipeStream& stream, blocker::StoreCell& store) {
  Response reply;
  if (too_long) {
    reply = records::response::Err{
        fmt::format("bad request: request line longer than {} bytes", kMaxRequestLineBytes)};
  } else {
    if (!tallowen::platform::is_valid_utf8(bytes)) return;
    reply = answer_request(records::trim_unicode_whitespace(bytes), store, sender);
  }
  write_reply(stream, reply);
}

}  // namespace

void answer_line(const tallowen::platform::ReceivedLine& line, blocker::StoreCell& store) {
  reply_to_line(line.peer, line.bytes, line.too_long, *line.stream, store);
}

void handle_connection(PipeStream& stream, blocker::StoreCell& store) {
  // A client the system cannot name is not served: every order is kept with its sender.
  const std::optional<tallowen::platform::PeerCredentials> peer = stream.peer();
  if (!peer) return;
  const records::PipeLine line = records::read_pipe_line(stream, kMaxRequestLineBytes);
  if (line.outcome == records::PipeLine::Outcome::empty_stream || line.outcome == records::PipeLine::Outcome::failed) {
    return;
  }
  reply_to_line(*peer, line.bytes, line.outcome == records::PipeLine::Outcome::too_long, stream, store);
}

tallowen::platform::LineServerLimits line_server_limits(std::chrono::milliseconds idle_limit) {
  tallowen::platform::LineServerLimits limits;
  limits.max_line_bytes = kMaxRequestLineBytes;
  limits.idle_limit = idle_limit;
  limits.line_limit = kLineLimit;
  limits.max_connections_per_uid = kMaxConnectionsPerUid;
  return limits;
}

ClientCounts& ClientSummaries::counts_of(uint32_t uid, int64_t now_ns) {
  if (counts_.empty() && now_ns - since_ns_ >= kSummaryEveryNs) since_ns_ = now_ns;
  return counts_[uid];
}

void ClientSummaries::count(uint32_t uid, tallowen::platform::ConnectionEvent event, int64_t now_ns) {
  ClientCounts& counts = counts_of(uid, now_ns);
  if (event == tallowen::platform::ConnectionEvent::accepted) ++counts.connections;
  else ++counts.refusals;
}

void ClientSummaries::count_request(uint32_t uid, int64_t now_ns) { ++counts_of(uid, now_ns).requests; }

void ClientSummaries::write_if_due(int64_t now_ns) {
  if (now_ns - since_ns_ < kSummaryEveryNs) return;
  for (const auto& [uid, counts] : counts_) {
    blocker::write_log(fmt::format("pipe clients of uid {}: {} connection(s), {} request(s), {} refused in the last minute",
                                       uid, counts.connections, counts.requests, counts.refusals));
  }
  counts_.clear();
  since_ns_ = now_ns;
}

RequestWorkers::RequestWorkers(std::shared_ptr<blocker::StoreCell> store, std::size_t threads)
    : store_(std::move(store)), summaries_(tallowen::platform::clock().monotonic_ns()) {
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this](std::stop_token stop) { work(stop); });
  }
}

RequestWorkers::~RequestWorkers() { shut_down(); }

void RequestWorkers::on_line(tallowen::platform::ReceivedLine line) {
  const uint32_t uid = line.peer.uid;
  summaries_.count_request(uid, tallowen::platform::clock().monotonic_ns());
  {
    std::lock_guard lock(mutex_);
    if (is_large(line)) ++large_waiting_;
    auto& queue = queues_[uid];
    if (queue.empty()) turns_.push_back(uid);
    queue.push_back(std::move(line));
  }
  changed_.notify_one();
}

void RequestWorkers::on_connection(uint32_t uid, tallowen::platform::ConnectionEvent event) {
  summaries_.count(uid, event, tallowen::platform::clock().monotonic_ns());
}

std::optional<int64_t> ClientSummaries::due_ns() const {
  if (counts_.empty()) return std::nullopt;
  return since_ns_ + kSummaryEveryNs;
}

std::optional<std::chrono::milliseconds> RequestWorkers::on_wake() {
  const int64_t now_ns = tallowen::platform::clock().monotonic_ns();
  summaries_.write_if_due(now_ns);
  const std::optional<int64_t> due = summaries_.due_ns();
  if (!due) return std::nullopt;
  return std::chrono::ceil<std::chrono::milliseconds>(std::chrono::nanoseconds(std::max<int64_t>(0, *due - now_ns)));
}

void RequestWorkers::shut_down() {
  for (std::jthread& thread : threads_) thread.request_stop();
  changed_.notify_all();
  threads_.clear();  // joins
  std::lock_guard lock(mutex_);
  queues_.clear();
  turns_.clear();
  large_waiting_ = 0;
}

std::optional<tallowen::platform::ReceivedLine> RequestWorkers::next_line(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  std::optional<tallowen::platform::ReceivedLine> line;
  changed_.wait(lock, stop, [&] {
    // The first user in turn who may start its next request; that user then goes to the back. A user whose
    // next request is large keeps its place in turn while another large one is in work.
    for (auto turn = turns_.begin(); turn != turns_.end(); ++turn) {
      const uint32_t uid = *turn;
      std::size_t& busy = busy_[uid];
      if (uid != 0 && busy >= kBusyPerUid) continue;
      auto queue = queues_.find(uid);
      const bool large = is_large(queue->second.front());
      if (large && large_in_work_) continue;
      if (large) {
        large_in_work_ = true;
        --large_waiting_;
      }
      line = std::move(queue->second.front());
      queue->second.pop_front();
      ++busy;
      turns_.erase(turn);
      if (queue->second.empty()) queues_.erase(queue);
      else turns_.push_back(uid);
      return true;
    }
    return false;
  });
  return line;
}

bool RequestWorkers::finished(uint32_t uid, bool large) {
  bool release = false;
  {
    std::lock_guard lock(mutex_);
    if (const auto found = busy_.find(uid); found != busy_.end() && --found->second == 0) busy_.erase(found);
    if (large) {
      large_in_work_ = false;
      release = large_waiting_ == 0;
    }
  }
  changed_.notify_all();
  return release;
}

void RequestWorkers::work(std::stop_token stop) {
  while (std::optional<tallowen::platform::ReceivedLine> line = next_line(stop)) {
    const uint32_t uid = line->peer.uid;
    const bool large = is_large(*line);
    try {
      answer_line(*line, *store_);
    } catch (const std::exception& error) {
      blocker::write_log(fmt::format("request failed: {}", error.what()));
    }
    line.reset();  // closes the connection, which frees the user's place, and frees the line
    // The pools the large requests filled go back to the system once none waits, not after each: a trim walks
    // every heap while other threads wait for it.
    if (finished(uid, large)) tallowen::platform::release_free_memory();
  }
}

}  // namespace tallowen::blocker
