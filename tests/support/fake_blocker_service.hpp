// A scripted stand-in for the blocker service on a socket of the test's choosing (normally the blocker socket
// under a temporary system root): it answers one request per connection with what the test's script says and
// records every request it read, in order.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/event.hpp"
#include "platform/pipe.hpp"
#include "records/pipe.hpp"

namespace tallowen::test {

class FakeBlockerService {
 public:
  // What to do with one request: the bytes to send back (none: close without a reply), after `delay` (a slow
  // service), or `hang` to keep the connection open without answering until the client gives up.
  struct Answer {
    std::optional<std::string> bytes;
    bool hang = false;
    std::chrono::milliseconds delay{0};
  };
  using Script = std::function<Answer(const tallowen::records::Request&)>;

  static Answer ok() { return raw(tallowen::records::serialize_response(tallowen::records::response::Ok{}) + "\n"); }
  static Answer err(const std::string& message) {
    return raw(tallowen::records::serialize_response(tallowen::records::response::Err{message}) + "\n");
  }
  static Answer raw(std::string bytes) {
    Answer answer;
    answer.bytes = std::move(bytes);
    return answer;
  }
  static Answer hang() {
    Answer answer;
    answer.hang = true;
    return answer;
  }

  // Listens on the socket and answers every request with `Ok` until told otherwise.
  explicit FakeBlockerService(const std::filesystem::path& socket) {
    auto listener = platform::listen_pipe(socket);
    if (!listener) throw std::runtime_error("fake blocker service: " + listener.error());
    listener_ = std::move(*listener);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeBlockerService() {
    stop_.set();
    thread_.join();
  }
  FakeBlockerService(const FakeBlockerService&) = delete;
  FakeBlockerService& operator=(const FakeBlockerService&) = delete;

  void script(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }

  // The requests read so far, in order (lines that did not read as a request are left out).
  std::vector<tallowen::records::Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }
  void forget_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
  }

 private:
  void serve() {
    while (true) {
      // A hanging answer gives up after the idle limit even when a client never closes.
      auto client = listener_->accept(stop_, platform::StreamLimits{std::chrono::seconds(5), std::nullopt});
      if (!client && client.error().listener_broken) return;
      if (!client) continue;
      if (*client == nullptr) return;
      answer(**client);
    }
  }

  void answer(platform::PipeStream& stream) {
    const tallowen::records::PipeLine line = tallowen::records::read_pipe_line(stream);
    auto request = tallowen::records::deserialize_request(tallowen::records::trim_unicode_whitespace(line.bytes));
    Answer reply = ok();
    {
      std::lock_guard lock(mutex_);
      ++connections_;
      if (request) {
        requests_.push_back(*request);
        reply = script_(*request);
      }
    }
    if (reply.hang) {
      std::array<char, 256> buffer;
      while (true) {
        auto count = stream.read_some(buffer);
        if (!count || *count == 0) return;
      }
    }
    std::this_thread::sleep_for(reply.delay);
    if (reply.bytes) (void)stream.write_all(*reply.bytes);
  }

  std::unique_ptr<platform::PipeListener> listener_;
  platform::Event stop_;
  mutable std::mutex mutex_;
  Script script_ = [](const tallowen::records::Request&) { return ok(); };
  std::vector<tallowen::records::Request> requests_;
  std::size_t connections_ = 0;
  std::thread thread_;
};

}  // namespace tallowen::test
