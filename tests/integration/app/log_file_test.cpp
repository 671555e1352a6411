// The desktop log file: the lines the shared log facade sends, byte-exact in UTC, filtered by level, and the
// rotation to tallowen.log.1 at 2,097,152 bytes.
#include "app/log_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "app_env.hpp"

namespace tallowen::app::test {
namespace {

using tallowen::platform::LogLevel;

class LogFileTest : public AppTest {
 protected:
  std::filesystem::path folder = temp / "state" / "tallowen";
  std::filesystem::path file = folder / "tallowen.log";

  std::vector<std::string> folder_entries() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    return names;
  }
};

TEST_F(LogFileTest, RecordsOfTheSharedModulesBecomeUtcLines) {
  ASSERT_TRUE(configure_log_file(folder));
  tallowen::platform::log_info("tallowen::store", "sqlite ready at {}", "/data/tallowen.db");
  tallowen::platform::log_debug("tallowen::session", "below the level");
  tallowen::platform::log_info("tallowen::platform::http", "connected");
  tallowen::platform::log_warn("tallowen::platform::http", "slow answer");
  clock->advance_ms(61'500);
  tallowen::platform::log_error("tallowen::app", "line\nbreak");
  EXPECT_EQ(tallowen::test::read_file(file),
            "[2026-01-19][08:00:00][tallowen::store][INFO] sqlite ready at /data/tallowen.db\n"
            "[2026-01-19][08:00:00][tallowen::platform::http][WARN] slow answer\n"
            "[2026-01-19][08:01:01][tallowen::app][ERROR] line\\nbreak\n");
}

TEST_F(LogFileTest, LocalTimeZoneDoesNotChangeTheStamp) {
  clock->set_fixed_utc_offset(5 * 3600 + 1800);
  ASSERT_TRUE(configure_log_file(folder));
  tallowen::platform::log_info("tallowen::app", "hello");
  EXPECT_EQ(tallowen::test::read_file(file), "[2026-01-19][08:00:00][tallowen::app][INFO] hello\n");
}

TEST_F(LogFileTest, AppendsToAnEarlierLog) {
  tallowen::test::write_file(file, "earlier\n");
  ASSERT_TRUE(configure_log_file(folder));
  tallowen::platform::log_info("tallowen::app", "later");
  EXPECT_EQ(tallowen::test::read_file(file), "earlier\n[2026-01-19][08:00:00][tallowen::app][INFO] later\n");
}

TEST_F(LogFileTest, AFullLogMovesToTheRotatedNameAndANewOneBegins) {
  const std::string line = format_log_line(clock->wall_ms(), "tallowen::app", LogLevel::info, "x");
  const std::string earlier(kLogFileLimitBytes - line.size(), '.');
  tallowen::test::write_file(file, earlier);
  tallowen::test::write_file(folder / "tallowen.log.1", "the log before\n");
  ASSERT_TRUE(configure_log_file(folder));

  tallowen::platform::log_info("tallowen::app", "x");  // exactly at the limit: kept
  EXPECT_EQ(std::filesystem::file_size(file), 2'097'152u);
  tallowen::platform::log_info("tallowen::app", "y");  // one line past it: the full log moves aside whole
  EXPECT_EQ(tallowen::test::read_file(file), "[2026-01-19][08:00:00][tallowen::app][INFO] y\n");
  EXPECT_TRUE(tallowen::test::read_file(folder / "tallowen.log.1") == earlier + line);
  tallowen::platform::log_info("tallowen::app", "z");
  EXPECT_EQ(tallowen::test::read_file(file),
            "[2026-01-19][08:00:00][tallowen::app][INFO] y\n[2026-01-19][08:00:00][tallowen::app][INFO] z\n");
  std::vector<std::string> entries = folder_entries();
  std::ranges::sort(entries);
  EXPECT_EQ(entries, (std::vector<std::string>{"tallowen.log", "tallowen.log.1"}));
}

TEST_F(LogFileTest, AFolderThatCannotBeMadeFails) {
  tallowen::test::write_file(temp / "state" / "tallowen", "a file where the folder goes");
  const auto configured = configure_log_file(folder);
  ASSERT_FALSE(configured);
  EXPECT_EQ(configured.error(), "configure log file " + file.string() + ": Not a directory (os error 20)");
}

}  // namespace
}  // namespace tallowen::app::test
