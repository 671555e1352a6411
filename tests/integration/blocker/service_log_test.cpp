#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "blocker_env.hpp"
#include "blocking/process.hpp"
#include "platform/clock.hpp"
#include "platform/fake/process_table.hpp"
#include "platform/log.hpp"
#include "bin/tallowen-blocker/service_log.hpp"
#include "support/scoped_env.hpp"

namespace tallowen::blocker {
namespace {

using tallowen::platform::LocalTime;
using tallowen::platform::LogLevel;
using tallowen::test::BlockerEnvironment;
using tallowen::test::read_file;
using tallowen::test::write_file;

const std::regex kLinePattern(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}[+-]\d{2}:\d{2} \[\d+\] .*)");

class ServiceLog : public ::testing::Test {
 protected:
  BlockerEnvironment env_;
};

TEST(ServiceLogLine, FormatWithOffset) {
  const struct {
    int offset_seconds;
    std::string expected;
  } table[] = {
      {7200, "2026-03-29T02:30:05+02:00 [42] hello\n"},
      {0, "2026-03-29T02:30:05+00:00 [42] hello\n"},
      {-(5 * 3600 + 30 * 60), "2026-03-29T02:30:05-05:30 [42] hello\n"},
      {5 * 3600 + 45 * 60, "2026-03-29T02:30:05+05:45 [42] hello\n"},
  };
  for (const auto& row : table) {
    const LocalTime time{2026, 3, 29, 2, 30, 5, 0, row.offset_seconds};
    EXPECT_EQ(format_log_line(time, 42, "hello"), row.expected);
  }
}

TEST_F(ServiceLog, WritesTheLocalTimeThePidAndTheMessageUnchanged) {
  auto clock = std::make_shared<tallowen::platform::TestClock>(1774744205000);  // 2026-03-29T00:30:05Z
  clock->set_fixed_utc_offset(0);
  const tallowen::test::ScopedClock clock_guard(clock);
  write_log("first");
  write_log("two\nlines");
  EXPECT_EQ(read_file(env_.log_path()), fmt::format("2026-03-29T00:30:05+00:00 [{0}] first\n"
                                                    "2026-03-29T00:30:05+00:00 [{0}] two\nlines\n",
                                                    ::getpid()));
}

TEST_F(ServiceLog, RotatesOnlyAboveFiveMebibytes) {
  const std::string at_limit(kRotateAboveBytes, 'a');
  write_file(env_.log_path(), at_limit);
  write_log("kept in the same file");
  EXPECT_FALSE(std::filesystem::exists(rotated_log_file_path()));
  const std::string grown = read_file(env_.log_path());
  ASSERT_GT(grown.size(), kRotateAboveBytes);
  EXPECT_THAT(grown.substr(kRotateAboveBytes), ::testing::EndsWith("] kept in the same file\n"));

  const std::string over_limit(kRotateAboveBytes + 1, 'b');
  write_file(env_.log_path(), over_limit);
  write_log("after rotation");
  EXPECT_EQ(read_file(rotated_log_file_path()), over_limit);
  const std::string fresh = read_file(env_.log_path());
  EXPECT_TRUE(std::regex_match(fresh.substr(0, fresh.size() - 1), kLinePattern));
  EXPECT_THAT(fresh, ::testing::EndsWith("] after rotation\n"));

  // A third generation replaces the older one: only two files exist.
  write_file(env_.log_path(), std::string(kRotateAboveBytes + 1, 'c'));
  write_log("third");
  EXPECT_EQ(read_file(rotated_log_file_path()), std::string(kRotateAboveBytes + 1, 'c'));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(env_.program_data()),
                          std::filesystem::directory_iterator()),
            2);
}

TEST_F(ServiceLog, ConcurrentWritersLeaveWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kLines = 1000;
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) write_log(fmt::format("thread {} line {}", t, i));
      });
    }
  }
  std::istringstream lines(read_file(env_.log_path()));
  std::set<std::string> messages;
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    ASSERT_TRUE(std::regex_match(line, kLinePattern)) << line;
    messages.insert(line.substr(line.find("] ") + 2));
  }
  EXPECT_EQ(count, kThreads * kLines);
  EXPECT_EQ(messages.size(), static_cast<std::size_t>(kThreads * kLines));
}

TEST_F(ServiceLog, CreatesItsOwnDataFolder) {
  ::setenv("ProgramData", (env_.root() / "missing" / "folder").c_str(), 1);
  write_log("first line");
  EXPECT_THAT(read_file(env_.root() / "missing" / "folder" / "tallowen-blocker.log"),
              ::testing::EndsWith("] first line\n"));
}

// A task that outlives requests (the DNS self-check) writes to the log it started with, even once the environment
// names another; a folder gone since is not made again.
TEST_F(ServiceLog, ALogNamedAtTheStartOfATaskKeepsItsLinesAndMakesNoFolder) {
  const std::filesystem::path started_with = log_file_path();
  ::setenv("ProgramData", (env_.root() / "elsewhere").c_str(), 1);
  write_log_at(started_with, "late line");
  EXPECT_THAT(read_file(started_with), ::testing::EndsWith("] late line\n"));
  EXPECT_FALSE(std::filesystem::exists(env_.root() / "elsewhere"));

  write_log_at(env_.root() / "gone" / "tallowen-blocker.log", "dropped");
  EXPECT_FALSE(std::filesystem::exists(env_.root() / "gone"));
}

TEST_F(ServiceLog, UnwritableFolderDropsTheMessageQuietly) {
  write_file(env_.root() / "a-file", "x");
  ::setenv("ProgramData", (env_.root() / "a-file").c_str(), 1);
  write_log("lost");  // returns without effect
  EXPECT_EQ(read_file(env_.root() / "a-file"), "x");
}

TEST_F(ServiceLog, SharedModulesReachTheLogAsWarningsAndErrorsOnly) {
  register_log_facade();
  tallowen::platform::log_warn("tallowen::blocking", "hosts: {} Tallowen blocks found, collapsed to one", 2);
  tallowen::platform::log_error("tallowen::blocking", "cannot list processes");
  tallowen::platform::log_info("tallowen::blocking", "info is dropped");
  tallowen::platform::log_debug("tallowen::blocking", "debug is dropped");
  tallowen::platform::set_log_sink(nullptr);
  EXPECT_THAT(env_.log_messages(),
              ::testing::ElementsAre("WARN tallowen::blocking: hosts: 2 Tallowen blocks found, collapsed to one",
                                     "ERROR tallowen::blocking: cannot list processes"));
  EXPECT_TRUE(LogFacade::enabled(LogLevel::warn));
  EXPECT_FALSE(LogFacade::enabled(LogLevel::trace));
}

TEST_F(ServiceLog, OutsideTextInSharedModuleRecordsCannotForgeLines) {
  // A process may be named anything, line feeds included; its name reaches the log inside a record.
  register_log_facade();
  tallowen::platform::log_warn("tallowen::blocking", "kill {} (pid {}) failed: {}",
                               "x\n2026-01-01T00:00:00+00:00 [1] forged\r\x1b[2J", 42, "gone");
  tallowen::platform::set_log_sink(nullptr);
  EXPECT_THAT(env_.log_messages(),
              ::testing::ElementsAre("WARN tallowen::blocking: kill x\\n2026-01-01T00:00:00+00:00 [1] forged\\r\\u{1b}[2J "
                                     "(pid 42) failed: gone"));
}

// A user's program that cannot be ended, named as long as a name may be, at every pass: each warning is cut to
// 256 bytes of outside text and counts against the owner's twenty lines a minute.
TEST_F(ServiceLog, AFailedKillIsCutAndCountsAgainstTheProcesssOwner) {
  auto clock = std::make_shared<tallowen::platform::TestClock>(1774744205000);
  const tallowen::test::ScopedClock clock_guard(clock);
  register_log_facade();
  const std::string name(250, 'n');
  tallowen::platform::FakeProcessTable table;
  table.processes.push_back({4242, name, false, 2103});
  table.terminate_errors[4242] = "Operation not permitted (os error 1)";
  tallowen::blocking::NameSenders names;
  tallowen::blocking::add_order_names(names, std::vector<std::string>{name}, 0u);
  for (int pass = 0; pass < 25; ++pass) {
    EXPECT_TRUE(tallowen::blocking::terminate_processes_for_senders(names, 1000, table).empty());
  }
  write_user_log(2104, "another user is not held up");
  clock->advance_ms(60'000);
  write_user_log_summaries();
  tallowen::platform::set_log_sink(nullptr);
  const std::string warning =
      "WARN tallowen::blocking: " + outside_text(fmt::format("kill {} (pid 4242) failed: Operation not permitted (os "
                                                             "error 1)",
                                                             name));
  ASSERT_LE(warning.size(), std::string_view("WARN tallowen::blocking: ").size() + kMaxOutsideTextBytes);
  const std::vector<std::string> messages = env_.log_messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), warning), 20);
  EXPECT_THAT(messages, ::testing::Contains("another user is not held up"));
  EXPECT_EQ(messages.back(), "uid 2103: 5 more line(s) left out of the log in the last minute");
}

TEST(OutsideText, EscapedAndCutTo256BytesWithoutSplittingACharacter) {
  const std::string dels(1'000, '\x7f');  // each escaped to six bytes
  const std::string e_acute = "\xC3\xA9";
  std::string accents;
  for (int i = 0; i < 200; ++i) accents += e_acute;
  const struct {
    const char* name;
    std::string text;
    std::string expected;
  } table[] = {
      {"short text stays whole", "game.exe", "game.exe"},
      {"256 bytes stay whole", std::string(256, 'a'), std::string(256, 'a')},
      {"257 bytes are cut", std::string(257, 'a'), std::string(253, 'a') + "…"},
      {"escapes count in the cut", dels, [] {
         std::string cut;
         for (int i = 0; i < 42; ++i) cut += "\\u{7f}";
         return cut + "\\" + "…";
       }()},
      {"a line feed cannot start a line", "x\ny", "x\\ny"},
      {"two-byte characters are never split", accents, [&] {
         std::string cut;
         for (int i = 0; i < 126; ++i) cut += e_acute;
         return cut + "…";
       }()},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    const std::string text = outside_text(row.text);
    EXPECT_EQ(text, row.expected);
    EXPECT_LE(text.size(), kMaxOutsideTextBytes);
  }
}

TEST_F(ServiceLog, AUserHasTwentyLinesAMinuteThenOneSummary) {
  auto clock = std::make_shared<tallowen::platform::TestClock>(1774744205000);
  const tallowen::test::ScopedClock clock_guard(clock);
  for (int line = 0; line < 25; ++line) write_user_log(2101, fmt::format("line {} of 2101", line));
  write_user_log(2102, "another user is not held up");
  for (int line = 0; line < 30; ++line) write_user_log(0, "root is not limited");
  write_user_log_summaries();  // the minute is not over: nothing yet
  std::vector<std::string> messages = env_.log_messages();
  const auto of_2101 = [](const std::string& message) { return message.ends_with("of 2101"); };
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(), of_2101), 20);
  EXPECT_EQ(messages[20], "another user is not held up");
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "root is not limited"), 30);

  clock->advance_ms(60'000);
  write_user_log_summaries();
  write_user_log_summaries();  // said once
  EXPECT_EQ(env_.log_messages().back(), "uid 2101: 5 more line(s) left out of the log in the last minute");
  EXPECT_EQ(env_.log_messages().size(), messages.size() + 1);
  // A new minute: the user's lines are written again.
  write_user_log(2101, "a new minute");
  EXPECT_EQ(env_.log_messages().back(), "a new minute");
}

}  // namespace
}  // namespace tallowen::blocker
