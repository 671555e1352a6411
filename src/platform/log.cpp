#include "platform/log.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace tallowen::platform {

namespace {

std::mutex sink_mutex;
std::shared_ptr<const LogSink> installed_sink;
std::atomic<LogLevel> max_level{LogLevel::trace};

}  // namespace

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::error: return "ERROR";
    case LogLevel::warn: return "WARN";
    case LogLevel::info: return "INFO";
    case LogLevel::debug: return "DEBUG";
    case LogLevel::trace: return "TRACE";
  }
  return "INFO";
}

void set_log_sink(LogSink sink) {
  std::shared_ptr<const LogSink> replacement;
  if (sink) replacement = std::make_shared<const LogSink>(std::move(sink));
  std::lock_guard lock(sink_mutex);
  installed_sink = std::move(replacement);
}

void set_max_log_level(LogLevel level) { max_level.store(level); }

// The levels run from error (most severe) to trace.
bool log_enabled(LogLevel level) { return level <= max_level.load(); }

void log(LogLevel level, std::string_view target, std::string message, std::optional<uint32_t> uid) {
  if (!log_enabled(level)) return;
  std::shared_ptr<const LogSink> sink;
  {
    std::lock_guard lock(sink_mutex);
    sink = installed_sink;
  }
  // Called outside the lock, so a sink may log or replace itself.
  if (sink) (*sink)(LogRecord{level, std::string(target), std::move(message), uid});
}

}  // namespace tallowen::platform
