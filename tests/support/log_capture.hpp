// Collects the log records of the shared modules while it lives, for tests that check what was logged.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log.hpp"

namespace tallowen::test {

class LogCapture {
 public:
  LogCapture() {
    platform::set_log_sink([this](const platform::LogRecord& record) {
      std::lock_guard lock(mutex_);
      records_.push_back(record);
    });
  }
  ~LogCapture() { platform::set_log_sink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Forgets what was logged so far.
  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

  std::vector<platform::LogRecord> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }

  // The messages logged at this level under this target, in order.
  std::vector<std::string> messages(platform::LogLevel level, std::string_view target) const {
    std::vector<std::string> found;
    for (const platform::LogRecord& record : records()) {
      if (record.level == level && record.target == target) found.push_back(record.message);
    }
    return found;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<platform::LogRecord> records_;
};

}  // namespace tallowen::test
