#include "runtime/events.hpp"

namespace tallowen::runtime {

void RecordingEventSink::emit(std::string_view name, const nlohmann::json& payload) {
  std::lock_guard lock(mutex_);
  events_.push_back(EmittedEvent{std::string(name), payload});
}

std::vector<EmittedEvent> RecordingEventSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void RecordingEventSink::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

}  // namespace tallowen::runtime
