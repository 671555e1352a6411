// Events from the backend to the web front end: a name and a JSON payload, delivered to every window.
// The desktop shell provides the real sink; tests record what was emitted.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tallowen::runtime {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Delivers the event; a failure to deliver is the sink's own business and never reaches the caller.
  virtual void emit(std::string_view name, const nlohmann::json& payload) = 0;
};

struct EmittedEvent {
  std::string name;
  nlohmann::json payload;
  bool operator==(const EmittedEvent&) const = default;
};

// Keeps every emitted event in order; safe to use from several threads.
class RecordingEventSink final : public EventSink {
 public:
  void emit(std::string_view name, const nlohmann::json& payload) override;
  std::vector<EmittedEvent> events() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<EmittedEvent> events_;
};

}  // namespace tallowen::runtime
