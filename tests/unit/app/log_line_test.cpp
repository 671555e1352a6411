// The desktop log's line format (UTC, byte-exact) and which records reach the file.
#include <gtest/gtest.h>

#include <string>

#include "app/log_file.hpp"

namespace {

using app_lib::app::format_log_line;
using app_lib::app::log_record_passes;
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
      {1768809600000, "app_lib", LogLevel::info, "sqlite ready at /d/tallowen.db",
       "[2026-01-19][08:00:00][app_lib][INFO] sqlite ready at /d/tallowen.db\n"},
      {1768809599999, "app_lib::notify", LogLevel::warn, "notification 'nStart' failed: no daemon",
       "[2026-01-19][07:59:59][app_lib::notify][WARN] notification 'nStart' failed: no daemon\n"},
      {0, "app_lib::db", LogLevel::error, "", "[1970-01-01][00:00:00][app_lib::db][ERROR] \n"},
      {-1, "app_lib", LogLevel::debug, "before the epoch", "[1969-12-31][23:59:59][app_lib][DEBUG] before the epoch\n"},
      {1735689599000, "app_lib", LogLevel::info, "last second of 2024",
       "[2024-12-31][23:59:59][app_lib][INFO] last second of 2024\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_log_line(c.epoch_ms, c.target, c.level, c.message), c.line);
}

TEST(LogLine, OutsideTextCannotSplitTheLine) {
  EXPECT_EQ(format_log_line(0, "app_lib", LogLevel::info, "name=\"a\nb\r\tc\x01\x7f\""),
            "[1970-01-01][00:00:00][app_lib][INFO] name=\"a\\nb\\r\\tc\\u{01}\\u{7f}\"\n");
}

TEST(LogLine, InfoAndAboveExceptTheHttpClientLibrariesFromWarn) {
  struct Case {
    LogLevel level;
    const char* target;
    bool passes;
  };
  const Case cases[] = {
      {LogLevel::error, "app_lib", true},
      {LogLevel::warn, "app_lib::session", true},
      {LogLevel::info, "app_lib::cloud", true},
      {LogLevel::debug, "app_lib::session", false},
      {LogLevel::trace, "app_lib", false},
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
