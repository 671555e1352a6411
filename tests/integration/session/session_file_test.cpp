/*
 * Checks how the session list gets to disk and back: its exact bytes, what a failed replacement
 * leaves behind, how failures are reported, and deletion. The tests write through persist_sessions
 * into the data folder named by the environment, then look at the file, the captured log or the
 * problems kept for the window. Failures come from ReplaceFaults, which makes one chosen step of
 * the replacement fail, or from a disk that is really full. Problems and their listener are
 * reached through free functions, not the fixture, so the test that sets a listener takes it away
 * again.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "integration/session/session_env.hpp"
#include "runtime/window_problems.hpp"
#include "support/small_disk.hpp"
#include "session/session_file.hpp"
#include "session/restore.hpp"

namespace {

using namespace tallowen::session;
using tallowen::records::EventIdentity;
using tallowen::records::FocusEventInput;
using tallowen::platform::LogLevel;
using tallowen::platform::ReplaceFaults;
using tallowen::platform::ReplaceStep;
using tallowen::test::kSessionStart;
using tallowen::test::make_session;

class SessionFile : public tallowen::test::SessionTest {
 protected:
  // The two sessions of tests/fixtures/session/session_list.json.
  static std::vector<ActiveSession> fixture_sessions() {
    // The quotes in the name bring JSON escaping into the byte comparison.
    ActiveSession first = make_session("Deep \"work\"", 1500, {"Steam.exe"}, {"youtube.com", "reddit.com"});
    first.hard_lock = true;
    first.breaks_on = true;
    first.break_len_seconds = 300;
    first.break_every_seconds = 1200;
    first.killed_total = 2;
    first.event_identity = EventIdentity{"user-1", "device-1", "win-0123456789abcdef0123456789abcdef"};
    first.notified_half = true;

    ActiveSession second = make_session("Morning", 3600, {}, {"news.com"}, kSessionStart + 1);
    second.breaks_on = true;
    second.break_len_seconds = 600;
    second.break_every_seconds = 1800;
    second.phase = SessionPhase::completed;
    second.frozen_remain_seconds = 1800;
    second.origin_event_id = "evt-7";
    // The end follows from the start: kSessionStart + 1 plus 3600 s of 1000 ms is kSessionStart +
    // 3'600'001.
    second.pending_event =
        FocusEventInput{"Morning", kSessionStart + 1, kSessionStart + 3'600'001, 3600, true, false, 0, 3600, 3};
    second.notified_half = true;
    second.notified_last5 = true;
    // Not zero, so a writer that began to emit the count would change the bytes and fail the
    // comparison.
    second.site_hit_count = 9;  // never written
    return {first, second};
  }
};

TEST_F(SessionFile, TheListIsWrittenByteForByte) {
  persist_sessions(fixture_sessions());
  EXPECT_EQ(tallowen::test::read_file(session_file()),
            tallowen::test::read_file(tallowen::test::fixture_path("session/session_list.json")));
  EXPECT_FALSE(std::filesystem::exists(session_file().parent_path() / "session.json.tmp"));

  // An empty list is still a file, holding "[]"; clear_persisted_sessions is what removes it.
  persist_sessions({});
  EXPECT_EQ(tallowen::test::read_file(session_file()), "[]");
  EXPECT_TRUE(log_.messages(LogLevel::warn, kTarget).empty());
}

// The problems the window would be shown, as "kind: error".
std::vector<std::string> problems_shown() {
  std::vector<std::string> shown;
  // A detail without an error entry shows as "kind: " with nothing after it.
  for (const tallowen::runtime::WindowProblem& problem : tallowen::runtime::window_problems())
    shown.push_back(problem.kind + ": " + problem.detail.value("error", ""));
  return shown;
}

TEST_F(SessionFile, AFailedWriteIsReportedOnceAndWithdrawnWhenARetrySucceeds) {
  int announced = 0;
  tallowen::runtime::set_window_problem_listener([&] { ++announced; });
  // This save succeeds and announces nothing: the count is still 1 after the three failures that
  // follow.
  persist_sessions(fixture_sessions());

  std::string write_error;
  // The same fault gives the same error text, which makes the three failures one report. The
  // problem stays listed throughout, while the listener and the warning come once.
  for (int retry = 0; retry < 3; ++retry) {
    const Status written = persist_sessions({}, ReplaceFaults{ReplaceStep::write});
    ASSERT_FALSE(written);
    write_error = written.error();
    EXPECT_EQ(problems_shown(), std::vector<std::string>{"sessions_not_saved: " + written.error()});
  }
  EXPECT_EQ(announced, 1);
  EXPECT_EQ(log_.messages(LogLevel::warn, kTarget).size(), 1u);

  // Another cause is another report; the one it replaces is counted.
  const Status renamed = persist_sessions({}, ReplaceFaults{ReplaceStep::rename});
  ASSERT_FALSE(renamed);
  EXPECT_EQ(announced, 2);
  EXPECT_EQ(log_.messages(LogLevel::warn, kTarget).size(), 2u);

  ASSERT_TRUE(persist_sessions({}));
  EXPECT_TRUE(problems_shown().empty());
  EXPECT_EQ(announced, 3);
  // The counts include the first failure of a run: three write faults give 3, the single rename
  // fault gives 1.
  EXPECT_EQ(log_.messages(LogLevel::info, kTarget),
            (std::vector<std::string>{"saving the session state failed 3 time(s) in a row with: " + write_error,
                                      "saving the session state failed 1 time(s) in a row with: " + renamed.error(),
                                      "session state saved again"}));
  // The listener refers to the local variable announced, so it must be gone before the test
  // returns.
  tallowen::runtime::set_window_problem_listener(nullptr);
}

// A real full disk: the write fails with ENOSPC, what was on disk before stays whole and restorable, and once
// space returns the next write puts the running hard lock on disk, so a restart finds it.
TEST_F(SessionFile, OnAFullDiskNothingOnDiskIsLostAndTheRetryKeepsTheSession) {
  tallowen::test::SmallDisk disk(64 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.why_not();
  environment_.set("XDG_DATA_HOME", disk.path().string());
  // Built by hand because session_file() points below the fixture's root, not at the small disk.
  const std::filesystem::path file = disk.path() / std::string(tallowen::config::kIdentifier) / "session.json";

  ActiveSession earlier = make_session("Earlier", 1500, {"steam.exe"}, {});
  ASSERT_TRUE(persist_sessions({earlier}));
  const std::string on_disk = tallowen::test::read_file(file);

  ActiveSession locked = make_session("Locked", 3000, {"game.exe"}, {"video.test"}, kSessionStart + 1);
  locked.hard_lock = true;
  // Filled after the first save, so there is an earlier file that the failing write could damage.
  disk.fill();
  const Status full = persist_sessions({earlier, locked});
  ASSERT_FALSE(full);
  EXPECT_NE(full.error().find("No space left on device (os error 28)"), std::string::npos) << full.error();
  EXPECT_EQ(tallowen::test::read_file(file), on_disk);
  EXPECT_EQ(problems_shown(), std::vector<std::string>{"sessions_not_saved: " + full.error()});
  // A temporary file left here would keep using space on the disk that ran out.
  EXPECT_FALSE(std::filesystem::exists(file.parent_path() / "session.json.tmp"));

  disk.free();
  ASSERT_TRUE(persist_sessions({earlier, locked}));
  EXPECT_TRUE(problems_shown().empty());

  // The next start.
  SessionState restarted = new_session_state();
  restore_sessions(app_, restarted);
  const std::vector<ActiveSession> restored = restarted.lock()->sessions;
  ASSERT_EQ(restored.size(), 2u);
  EXPECT_EQ(restored[1].name, "Locked");
  EXPECT_TRUE(restored[1].hard_lock);
  // The test clock still stands at kSessionStart, so none of the 3000 s has passed and the session
  // comes back running.
  EXPECT_EQ(restored[1].phase, SessionPhase::running);
}

TEST_F(SessionFile, AFailedWriteKeepsThePreviousFile) {
  const std::vector<ActiveSession> before = fixture_sessions();
  persist_sessions(before);
  const std::string previous = tallowen::test::read_file(session_file());

  for (const ReplaceStep step :
       {ReplaceStep::create_temp, ReplaceStep::write, ReplaceStep::sync, ReplaceStep::rename}) {
    persist_sessions({}, ReplaceFaults{step});
    EXPECT_EQ(tallowen::test::read_file(session_file()), previous) << static_cast<int>(step);
  }
  const std::vector<std::string> warnings = log_.messages(LogLevel::warn, kTarget);
  // The four steps fail with different texts, so none is held back as a repeat of the one before.
  ASSERT_EQ(warnings.size(), 4u);
  for (const std::string& warning : warnings) EXPECT_TRUE(warning.starts_with("failed to persist session state: "));
  EXPECT_NE(warnings.back().find("rename"), std::string::npos) << warnings.back();

  persist_sessions({});
  EXPECT_EQ(tallowen::test::read_file(session_file()), "[]");
}

TEST_F(SessionFile, ClearDeletesTheFileWhenItExists) {
  // Nothing has been saved yet: clearing a missing file must pass without the warning that the
  // last check looks for.
  clear_persisted_sessions();
  persist_sessions(fixture_sessions());
  ASSERT_TRUE(std::filesystem::exists(session_file()));
  clear_persisted_sessions();
  EXPECT_FALSE(std::filesystem::exists(session_file()));
  EXPECT_TRUE(log_.messages(LogLevel::warn, kTarget).empty());
}

TEST_F(SessionFile, NoDataFolderMeansNothingIsWritten) {
  // Both variables must go, since HOME is the fallback when XDG_DATA_HOME is unset.
  environment_.set("XDG_DATA_HOME", std::nullopt);
  environment_.set("HOME", std::nullopt);
  EXPECT_FALSE(session_file_path());
  persist_sessions(fixture_sessions());
  clear_persisted_sessions();
  EXPECT_FALSE(std::filesystem::exists(session_file()));
  const std::vector<std::string> warnings = log_.messages(LogLevel::warn, kTarget);
  // One warning for each of the three calls: session_file_path, persist_sessions and
  // clear_persisted_sessions. Unlike failed writes, this message is not held back when it repeats.
  ASSERT_EQ(warnings.size(), 3u);
  for (const std::string& warning : warnings) {
    EXPECT_EQ(warning, "app_data_dir unavailable: neither XDG_DATA_HOME nor HOME names an absolute folder");
  }
}

}  // namespace
