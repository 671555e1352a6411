// The log sink is process-wide: a test replaces it only through these guards, which leave none (records
// dropped) when they end. LogCapture collects the records for tests that check what was logged; ScopedLogSink
// puts a sink of the test's own (one that prints them, say).
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/log.hpp"

namespace tallowen::test {

class ScopedLogSink {
 public:
  explicit ScopedLogSink(platform::LogSink sink) { platform::set_log_sink(std::move(sink)); }
  ~ScopedLogSink() { platform::set_log_sink(nullptr); }
  ScopedLogSink(const ScopedLogSink&) = delete;
  ScopedLogSink& operator=(const ScopedLogSink&) = delete;
};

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
