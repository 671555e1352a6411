// Log records of the shared modules: a level, a target (the module path, such as "tallowen::blocking") and a
// message. Each program connects them to its own log with set_log_sink; until then they are dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tallowen::platform {

enum class LogLevel { error, warn, info, debug, trace };

struct LogRecord {
  LogLevel level = LogLevel::info;
  std::string target;
  std::string message;
  std::optional<uint32_t> uid{};  // the user whose process or request the record is about, when one is
};

using LogSink = std::function<void(const LogRecord&)>;

// The level in upper case: "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(LogLevel level);

// Replaces the process-wide sink; an empty one drops every record. Safe from any thread.
void set_log_sink(LogSink sink);

// Records less severe than this level are neither formatted nor handed on; every level passes by default.
void set_max_log_level(LogLevel level);
bool log_enabled(LogLevel level);

// Hands one record to the sink.
void log(LogLevel level, std::string_view target, std::string message, std::optional<uint32_t> uid = std::nullopt);

template <class... Args>
void log_error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!log_enabled(LogLevel::error)) return;
  log(LogLevel::error, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void log_warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!log_enabled(LogLevel::warn)) return;
  log(LogLevel::warn, target, fmt::format(format, std::forward<Args>(args)...));
}
// A warning about a process or request of one user, so that a sink can count it against that user.
template <class... Args>
void log_warn_about(uint32_t uid, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!log_enabled(LogLevel::warn)) return;
  log(LogLevel::warn, target, fmt::format(format, std::forward<Args>(args)...), uid);
}
template <class... Args>
void log_info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!log_enabled(LogLevel::info)) return;
  log(LogLevel::info, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void log_debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!log_enabled(LogLevel::debug)) return;
  log(LogLevel::debug, target, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace tallowen::platform
