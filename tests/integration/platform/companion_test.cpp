// Companion programs: started with their output appended to a file, waited on by a thread of their own that
// reports how they ended; a program that cannot start is reported at once.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/companion.hpp"
#include "support/test_env.hpp"

namespace tallowen::platform {
namespace {

TEST(Companion, RunsWithItsOutputInTheFileAndReportsItsEnd) {
  tallowen::test::TempDir folder;
  tallowen::test::write_file(folder.path() / "companion.log", "earlier line\n");
  auto ended = std::make_shared<std::promise<std::string>>();
  auto end = ended->get_future();
  CompanionStart start;
  start.argv = {"/bin/sh", "-c", "echo out; echo err >&2; read nothing; exit 3"};
  start.output = folder.path() / "companion.log";
  const auto pid = start_companion(start, [ended](std::string how) { ended->set_value(std::move(how)); });
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_GT(*pid, 0);
  ASSERT_EQ(end.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Standard input is /dev/null: `read` ends at once.
  EXPECT_EQ(end.get(), "exit code 3");
  EXPECT_EQ(tallowen::test::read_file(folder.path() / "companion.log"), "earlier line\nout\nerr\n");
}

// A full output file is moved to ".1" at the start (replacing the one there), as the application's own log is
// kept; one below the limit is appended to.
TEST(Companion, AFullOutputFileIsMovedAsideAtTheStart) {
  const struct {
    std::size_t earlier_bytes;
    std::string log;
    std::string rotated;
  } table[] = {
      {99, std::string(99, 'a') + "out\n", "older\n"},
      {100, "out\n", std::string(100, 'a')},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.earlier_bytes);
    tallowen::test::TempDir folder;
    const std::filesystem::path log = folder.path() / "companion.log";
    tallowen::test::write_file(log, std::string(row.earlier_bytes, 'a'));
    tallowen::test::write_file(folder.path() / "companion.log.1", "older\n");
    auto ended = std::make_shared<std::promise<std::string>>();
    auto end = ended->get_future();
    CompanionStart start;
    start.argv = {"/bin/sh", "-c", "echo out"};
    start.output = log;
    start.output_limit_bytes = 100;
    const auto pid = start_companion(start, [ended](std::string how) { ended->set_value(std::move(how)); });
    ASSERT_TRUE(pid) << pid.error();
    ASSERT_EQ(end.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(tallowen::test::read_file(log), row.log);
    EXPECT_EQ(tallowen::test::read_file(folder.path() / "companion.log.1"), row.rotated);
  }
}

TEST(Companion, ASignalIsReportedAsSuch) {
  tallowen::test::TempDir folder;
  auto ended = std::make_shared<std::promise<std::string>>();
  auto end = ended->get_future();
  const auto pid = start_companion({{"/bin/sleep", "600"}, folder.path() / "log"},
                                   [ended](std::string how) { ended->set_value(std::move(how)); });
  ASSERT_TRUE(pid) << pid.error();
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  ASSERT_EQ(end.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(end.get(), "signal 9");
}

// Ended on purpose: SIGTERM first; one that ignores it is killed once the grace has passed.
TEST(Companion, AnEndedCompanionIsGoneWhenTheCallReturns) {
  tallowen::test::TempDir folder;
  for (const auto& [script, how] : {std::pair{"exec sleep 600", "signal 15"},
                                    std::pair{"trap '' TERM; echo ready; while :; do sleep 1; done", "signal 9"}}) {
    SCOPED_TRACE(script);
    auto ended = std::make_shared<std::promise<std::string>>();
    auto end = ended->get_future();
    const auto log = folder.path() / fmt::format("log-{}", how);
    const auto pid = start_companion({{"/bin/sh", "-c", script}, log}, [ended](std::string why) { ended->set_value(std::move(why)); });
    ASSERT_TRUE(pid) << pid.error();
    // The shell's trap is set once it has said so.
    if (std::string_view(script).starts_with("trap")) {
      for (int i = 0; i < 3000 && tallowen::test::read_file(log).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    end_companion(*pid, std::chrono::milliseconds(300));
    ASSERT_EQ(end.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(end.get(), how);
  }
  // A companion that already ended, or a number that is no companion, is left alone.
  end_companion(1, std::chrono::milliseconds(300));
}

TEST(Companion, AProgramThatCannotStartIsRefused) {
  tallowen::test::TempDir folder;
  bool ended = false;
  const auto pid = start_companion({{(folder.path() / "missing").string()}, folder.path() / "log"},
                                   [&ended](std::string) { ended = true; });
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error(), "start " + (folder.path() / "missing").string() + ": No such file or directory (os error 2)");
  EXPECT_FALSE(ended);
}

}  // namespace
}  // namespace tallowen::platform
