// A failure that repeats at every retry (a write refused at each pass) is logged once per cause: the first
// failure of a cause is logged as the caller words it, the same cause again is only counted, and when the cause
// clears (a success, or another cause) one line says how many times it failed in a row. Safe from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/log.hpp"

namespace tallowen::platform {

class RepeatedFailure {
 public:
  // `subject` names what fails in the line said when a cause clears ("recording a focus event").
  RepeatedFailure(std::string_view target, std::string_view subject) : target_(target), subject_(subject) {}

  // A failure for this cause: true when it is a new cause, which the caller then logs; false when it is only
  // counted.
  bool failed(std::string_view cause);
  // A success: true when it cleared a failing cause (its count is then logged).
  bool succeeded();

 private:
  void log_cleared();

  std::string target_;
  std::string subject_;
  std::mutex mutex_;
  std::optional<std::string> cause_;
  uint64_t count_ = 0;
};

}  // namespace tallowen::platform
