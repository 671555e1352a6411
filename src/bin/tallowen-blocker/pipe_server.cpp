#include "pipe_server.hpp"

#include <exception>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "hit_ring.hpp"
#include "layer_state.hpp"
#include "platform/utf8.hpp"
#include "service_log.hpp"

namespace tallowen_blocker::pipe_server {

namespace {

namespace records = app_lib::records;
using records::Response;
using tallowen::platform::PipeStream;

template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};

Response set_apps(enforcement_store::StoreCell& cell, const std::vector<records::AppEnforceEntry>& entries) {
  // The clock is read before the lock is awaited.
  const uint64_t now = layer_state::wall_clock_ms();
  std::lock_guard lock(cell.mutex);
  auto& store = cell.store;
  store.entries = enforcement_store::merge_app_entries(store.entries, entries, now);
  hit_ring::prune_hits(store.hits, now, store.entries);
  enforcement_store::persist_enforcement(store.entries);
  service_log::write_log(fmt::format("set app enforcement: {} entr(ies), {} live hard lock(s)", store.entries.size(),
                                     enforcement_store::count_live_hard_locks(store.entries, now)));
  return records::response::Ok{};
}

Response take_enforcement_hits(enforcement_store::StoreCell& cell, const std::vector<uint64_t>& ids) {
  std::lock_guard lock(cell.mutex);
  const uint64_t now = layer_state::wall_clock_ms();
  auto hits = hit_ring::take_hits_for_ids(cell.store.hits, ids, cell.store.entries, now);
  if (!hits) return records::response::Err{std::move(hits.error())};
  return records::response::EnforcementHits{std::move(*hits)};
}

Response install_update(const records::request::InstallUpdate&) {
  const std::string reason = "update installation is not available in this build";
  service_log::write_log(fmt::format("update refused: {}", reason));
  return records::response::Err{reason};
}

}  // namespace

Response answer_request(std::string_view text, enforcement_store::StoreCell& store) {
  auto request = records::deserialize_request(text);
  if (!request) return records::response::Err{fmt::format("bad request: {}", request.error())};
  return std::visit(
      Overloaded{
          [&](records::request::SetApps& request_fields) { return set_apps(store, request_fields.entries); },
          [&](records::request::TakeEnforcementHits& request_fields) {
            return take_enforcement_hits(store, request_fields.session_ids);
          },
          [&](records::request::InstallUpdate& request_fields) { return install_update(request_fields); },
          // Ping, Apply and Clear only tell the application that the service is there.
          [&](auto&) -> Response { return records::response::Ok{}; },
      },
      *request);
}

void handle_connection(PipeStream& stream, enforcement_store::StoreCell& store) {
  if (const auto peer = stream.peer()) {
    service_log::write_log(fmt::format("pipe client connected (uid {}, pid {})", peer->uid, peer->pid));
  }
  const records::PipeLine line = records::read_pipe_line(stream, kMaxRequestLineBytes);
  Response reply;
  switch (line.outcome) {
    case records::PipeLine::Outcome::empty_stream:
    case records::PipeLine::Outcome::failed:
      return;
    case records::PipeLine::Outcome::too_long:
      reply = records::response::Err{
          fmt::format("bad request: request line longer than {} bytes", kMaxRequestLineBytes)};
      break;
    case records::PipeLine::Outcome::line:
      if (!tallowen::platform::is_valid_utf8(line.bytes)) return;
      reply = answer_request(records::trim_unicode_whitespace(line.bytes), store);
      break;
  }
  std::string bytes;
  bytes.reserve(128);
  bytes += records::serialize_response(reply);
  bytes += '\n';
  // A client that went away misses its reply; nothing else depends on it.
  static_cast<void>(stream.write_all(bytes));
}

bool ConnectionTasks::wait_for_slot(const tallowen::platform::Event& stop) {
  std::unique_lock lock(mutex_);
  while (!changed_.wait_for(lock, std::chrono::milliseconds(50), [&] { return running_ < limit_; })) {
    if (stop.is_set()) return false;
  }
  return !stop.is_set();
}

tallowen::Status ConnectionTasks::start(std::unique_ptr<PipeStream> stream, std::function<void(PipeStream&)> work) {
  uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    live_.emplace(id, stream.get());
    ++running_;
  }
  try {
    std::thread([self = shared_from_this(), id, stream = std::move(stream), work = std::move(work)]() mutable {
      try {
        work(*stream);
      } catch (const std::exception& error) {
        service_log::write_log(fmt::format("connection task failed: {}", error.what()));
      }
      self->finish(id);
      stream.reset();
      std::lock_guard lock(self->mutex_);
      --self->running_;
      self->changed_.notify_all();
    }).detach();
  } catch (const std::system_error& error) {
    finish(id);
    std::lock_guard lock(mutex_);
    --running_;
    return tallowen::fail(fmt::format("start connection task: {}", error.what()));
  }
  return {};
}

void ConnectionTasks::finish(uint64_t id) {
  std::lock_guard lock(mutex_);
  live_.erase(id);
}

bool ConnectionTasks::shut_down(std::chrono::milliseconds grace) {
  std::unique_lock lock(mutex_);
  for (const auto& [id, stream] : live_) stream->cancel();
  return changed_.wait_for(lock, grace, [&] { return running_ == 0; });
}

std::size_t ConnectionTasks::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

}  // namespace tallowen_blocker::pipe_server
