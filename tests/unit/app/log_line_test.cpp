// The desktop log's line format (UTC, byte-exact) and which records reach the file.
#include <gtest/gtest.h>

#include <string>

#include "app/log_file.hpp"

namespace {

using tallowen::app::format_log_line;
using tallowen::app::log_record_passes;
using tallowen::platform::LogLevel;

TEST(LogLine, IsUtcDateTimeTargetLevelAndMessage) {
  struct Case {
    int64_t epoch_ms;
    const char* target;
    LogLevel level;
    const char* message;
    const char* line;
  };
  const Case cases[] = {
      {1768809600000, "tallowen::app", LogLevel::info, "sqlite ready at /d/tallowen.db",
       "[2026-01-19][08:00:00][tallowen::app][INFO] sqlite ready at /d/tallowen.db\n"},
      {1768809599999, "tallowen::runtime", LogLevel::warn, "notification 'nStart' failed: no daemon",
       "[2026-01-19][07:59:59][tallowen::runtime][WARN] notification 'nStart' failed: no daemon\n"},
      {0, "tallowen::store", LogLevel::error, "", "[1970-01-01][00:00:00][tallowen::store][ERROR] \n"},
      {-1, "tallowen::app", LogLevel::debug, "before the epoch", "[1969-12-31][23:59:59][tallowen::app][DEBUG] before the epoch\n"},
      {1735689599000, "tallowen::app", LogLevel::info, "last second of 2024",
       "[2024-12-31][23:59:59][tallowen::app][INFO] last second of 2024\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_log_line(c.epoch_ms, c.target, c.level, c.message), c.line);
}

TEST(LogLine, OutsideTextCannotSplitTheLine) {
  EXPECT_EQ(format_log_line(0, "tallowen::app", LogLevel::info, "name=\"a\nb\r\tc\x01\x7f\""),
            "[1970-01-01][00:00:00][tallowen::app][INFO] name=\"a\\nb\\r\\tc\\u{01}\\u{7f}\"\n");
}

TEST(LogLine, InfoAndAboveExceptTheHttpClientLibrariesFromWarn) {
  struct Case {
    LogLevel level;
    const char* target;
    bool passes;
  };
  const Case cases[] = {
      {LogLevel::error, "tallowen::app", true},
      {LogLevel::warn, "tallowen::session", true},
      {LogLevel::info, "tallowen::cloud", true},
      {LogLevel::debug, "tallowen::session", false},
      {LogLevel::trace, "tallowen::app", false},
      {LogLevel::warn, "tallowen::platform::http", true},
      {LogLevel::info, "tallowen::platform::http", false},
      {LogLevel::info, "tallowen::platform::http::tls", false},
      {LogLevel::error, "libcurl", true},
      {LogLevel::info, "libcurl", false},
      {LogLevel::info, "tallowen::platform::httpx", true},  // another module, not below the HTTP layer
  };
  for (const Case& c : cases) {
    EXPECT_EQ(log_record_passes(c.level, c.target), c.passes)
        << c.target << " " << tallowen::platform::level_name(c.level);
  }
}

}  // namespace
