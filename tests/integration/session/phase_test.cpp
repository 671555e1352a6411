/*
 * Steps sessions through running, break and completed by passing explicit times to the phase code,
 * then checks what each step left behind. A completion changes the session, stores a focus event,
 * wakes the upload, and sends one event and one notification to the shell. Recording can fail and
 * be retried on later steps, so it is tracked apart from the completion. The times are offsets in
 * milliseconds from kSessionStart, so no test waits for real time to pass.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "store/focus_event_sync.hpp"
#include "store/statistics.hpp"
#include "integration/session/session_env.hpp"
#include "session/views.hpp"

namespace {

using namespace tallowen::session;
using tallowen::runtime::EmittedEvent;
using tallowen::runtime::ShownNotification;
using tallowen::store::HistoryRow;
using tallowen::records::EventIdentity;
using tallowen::platform::LogLevel;
using tallowen::test::kSessionStart;
using tallowen::test::make_session;

class Phases : public tallowen::test::SessionTest {
 protected:
  // The wake signal is shared by the whole process. Taking one left over from an earlier test
  // keeps upload_woken() from reporting it as this test's own.
  Phases() { (void)tallowen::store::FOCUS_EVENT_SYNC_WAKE.wait_for(std::chrono::milliseconds(0)); }

  // A failed read marks the test as failed and yields an empty list, so the caller can go on
  // without checking for an error.
  std::vector<HistoryRow> stored() {
    auto rows = tallowen::store::recent_focus_events(db(), 200);
    if (!rows) ADD_FAILURE() << rows.error();
    return rows ? *rows : std::vector<HistoryRow>{};
  }
  void sql(const char* statement) {
    const tallowen::store::DbLock lock = tallowen::store::lock_db(db());
    ASSERT_TRUE(tallowen::store::execute(lock.connection(), statement));
  }
  // frozen is the focus time left, in seconds; break_end is a point in time, in milliseconds.
  // While on a break, the frozen value decides how long the session still runs, not its planned
  // 1500 s.
  static ActiveSession paused(uint32_t frozen, uint64_t break_end) {
    ActiveSession session = make_session("Paused", 1500, {"x.exe"}, {});
    session.phase = SessionPhase::on_break;
    session.frozen_remain_seconds = frozen;
    session.break_ends_at_ms = break_end;
    return session;
  }
  // Waits for zero time, so it only asks whether a wake is already there.
  static bool upload_woken() {
    return tallowen::store::FOCUS_EVENT_SYNC_WAKE.wait_for(std::chrono::milliseconds(0));
  }
};

TEST_F(Phases, ARunningSessionCompletesExactlyAtItsEnd) {
  ActiveSession session = make_session("Deep work", 1500, {"x.exe"}, {});
  session.site_hit_count = 2;
  const uint64_t end = kSessionStart + 1'500'000;
  // One millisecond early nothing happens; at the end time itself the session completes, so the
  // limit is inclusive.
  EXPECT_FALSE(advance_session(app_, session, end - 1));
  EXPECT_EQ(session.phase, SessionPhase::running);
  EXPECT_TRUE(stored().empty());

  EXPECT_TRUE(advance_session(app_, session, end));
  EXPECT_EQ(session.phase, SessionPhase::completed);
  EXPECT_TRUE(session.recorded);
  EXPECT_FALSE(session.pending_event);
  EXPECT_TRUE(upload_woken());

  const std::vector<HistoryRow> rows = stored();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ended_at_ms, static_cast<int64_t>(end));
  EXPECT_EQ(rows[0].actual_seconds, 1500);
  EXPECT_TRUE(rows[0].completed);
  EXPECT_EQ(rows[0].site_hits, 2);

  nlohmann::json payload = nlohmann::json::object();
  payload["kind"] = "completed";
  // The view depends on the time, so it has to be built for the same moment as the step for the
  // payloads to match.
  payload["snapshot"] = session_view_to_value(session_view(session, end));
  EXPECT_EQ(shell_.events(), (std::vector<EmittedEvent>{EmittedEvent{"session-event", payload}}));
  EXPECT_EQ(shell_.notifications(),
            (std::vector<ShownNotification>{{"Session complete", "“Deep work” is done — the shackle is open."}}));
  EXPECT_EQ(log_.messages(LogLevel::info, kTarget),
            std::vector<std::string>{"recorded focus event: 'Deep work' (completed=true, 0 killed)"});

  // Later steps neither record nor announce it again.
  EXPECT_FALSE(advance_session(app_, session, end + 5'000));
  EXPECT_EQ(stored().size(), 1u);
  EXPECT_EQ(shell_.events().size(), 1u);
}

TEST_F(Phases, ABreakEndsAtItsEndTimeAndTheFocusTimeResumes) {
  ActiveSession session = paused(600, kSessionStart + 300'000);
  EXPECT_FALSE(advance_session(app_, session, kSessionStart + 299'999));
  EXPECT_EQ(session.phase, SessionPhase::on_break);

  // False although the phase changes: the result reports a completion, not just any change.
  EXPECT_FALSE(advance_session(app_, session, kSessionStart + 300'500));
  EXPECT_EQ(session.phase, SessionPhase::running);
  // The step comes 500 ms after the break's end, and the 600 s left count from the step. The new
  // end is therefore at 900'500 ms, and a late step costs no focus time.
  EXPECT_EQ(session.ends_at_ms, kSessionStart + 300'500 + 600'000);
  EXPECT_EQ(session.break_ends_at_ms, 0u);
  EXPECT_TRUE(shell_.events().empty());
}

TEST_F(Phases, ABreakWithNothingLeftCompletesInTheSameStep) {
  ActiveSession session = paused(0, kSessionStart + 300'000);
  // With 0 s frozen, the resumed session would end at the very moment it resumes, so one step goes
  // from break through running to completed.
  EXPECT_TRUE(advance_session(app_, session, kSessionStart + 300'000));
  EXPECT_EQ(session.phase, SessionPhase::completed);
  EXPECT_TRUE(session.recorded);
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored()[0].ended_at_ms, static_cast<int64_t>(kSessionStart + 300'000));
}

TEST_F(Phases, AStudyRoomSessionNeverStaysOnABreak) {
  ActiveSession session = paused(600, kSessionStart + 900'000);
  session.friend_focus_room_id = "room";
  session.friend_focus_ends_at_ms = kSessionStart + 1'200'000;
  session.breaks_on = true;
  // The break had until 900 s, yet a step at 10 s already ends it. The new end is the room's, 1200
  // s, and not 10 s plus the frozen 600 s, because a room session ends with its room.
  EXPECT_FALSE(advance_session(app_, session, kSessionStart + 10'000));
  EXPECT_EQ(session.phase, SessionPhase::running);
  EXPECT_EQ(session.ends_at_ms, kSessionStart + 1'200'000);
  EXPECT_FALSE(session.breaks_on);
  EXPECT_EQ(session.break_ends_at_ms, 0u);
}

TEST_F(Phases, TwoCompletionsInOnePassAnnounceBothInListOrder) {
  SessionInner inner;
  inner.applied_sites.clear();  // no service here; nothing to apply
  // "Second" ends at 30'001 ms, well before "First" at 60'000 ms, yet "First" is announced first:
  // the list decides the order, not the end times. The third session's break is over as well, so
  // it resumes in the same pass.
  inner.sessions = {make_session("First", 60, {"x.exe"}, {}),
                    make_session("Second", 30, {"y.exe"}, {}, kSessionStart + 1), paused(100, kSessionStart + 10'000)};
  EXPECT_TRUE(advance_all_sessions(app_, inner, kSessionStart + 60'000));
  ASSERT_EQ(shell_.events().size(), 2u);
  EXPECT_EQ(shell_.events()[0].payload.at("snapshot").at("name"), "First");
  EXPECT_EQ(shell_.events()[1].payload.at("snapshot").at("name"), "Second");
  EXPECT_EQ(shell_.notifications().size(), 2u);
  EXPECT_EQ(shell_.notifications()[1].body, "“Second” is done — the shackle is open.");
  EXPECT_EQ(inner.sessions[2].phase, SessionPhase::running);

  // A pass in which only a break ends also counts as a change; one with nothing happening does not.
  inner.sessions = {paused(100, kSessionStart + 70'000)};
  // advance_session answers false when a break ends, so the pass has to notice the phase change by
  // itself. The session then runs until 170'000 ms, which leaves nothing to do at 71'000.
  EXPECT_TRUE(advance_all_sessions(app_, inner, kSessionStart + 70'000));
  EXPECT_FALSE(advance_all_sessions(app_, inner, kSessionStart + 71'000));
}

TEST_F(Phases, AFailedWriteKeepsThePendingEventForTheNextStep) {
  ActiveSession session = make_session("Retry", 1500, {"x.exe"}, {});
  session.event_identity = EventIdentity{"user-1", "device-1", "win-00000000000000000000000000000001"};
  const uint64_t end = kSessionStart + 1'500'000;
  // Renaming the table makes the insert fail while the database stays open, and renaming it back
  // later lets the same event be written.
  sql("ALTER TABLE focus_events RENAME TO focus_events_away");

  // True in spite of the failed write: the session is complete even though its event is still
  // waiting.
  EXPECT_TRUE(advance_session(app_, session, end + 2'000));
  EXPECT_EQ(session.phase, SessionPhase::completed);
  EXPECT_FALSE(session.recorded);
  ASSERT_TRUE(session.pending_event);
  const tallowen::records::FocusEventInput first_attempt = *session.pending_event;
  // The step runs 2 s late, but the event carries the planned end.
  EXPECT_EQ(first_attempt.ended_at_ms, end);
  // The upload is woken only once a row is stored; there is nothing to send yet.
  EXPECT_FALSE(upload_woken());
  ASSERT_EQ(log_.messages(LogLevel::warn, kTarget).size(), 1u);
  EXPECT_TRUE(log_.messages(LogLevel::warn, kTarget)[0].starts_with("failed to record focus event for 'Retry': "));

  session.killed_total = 5;  // later changes do not alter the pending event
  EXPECT_FALSE(advance_session(app_, session, end + 60'000));
  EXPECT_EQ(session.pending_event, first_attempt);
  EXPECT_EQ(log_.messages(LogLevel::warn, kTarget).size(), 1u);  // the same cause again is only counted

  sql("ALTER TABLE focus_events_away RENAME TO focus_events");
  // This step writes the pending event. It answers false because the completion was already
  // reported by the first step.
  EXPECT_FALSE(advance_session(app_, session, end + 120'000));
  EXPECT_TRUE(session.recorded);
  EXPECT_FALSE(session.pending_event);
  EXPECT_TRUE(upload_woken());
  const std::vector<std::string> info = log_.messages(LogLevel::info, kTarget);
  // The two failures are the steps at 2 s and 60 s after the end; the success at 120 s closes the
  // row with one summary line.
  EXPECT_EQ(std::ranges::count_if(info, [](const std::string& line) {
              return line.starts_with("recording a focus event failed 2 time(s) in a row with: ");
            }),
            1);
  const std::vector<HistoryRow> rows = stored();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ended_at_ms, static_cast<int64_t>(end));
  // The count is 0, not 5, since the event was fixed at the completion, before killed_total
  // changed.
  EXPECT_EQ(rows[0].killed_total, 0);
  EXPECT_EQ(shell_.events().size(), 1u);  // announced once, at the completion
}

TEST_F(Phases, AStoppedSessionRecordsItsFocusedTime) {
  // 60 minutes planned, 30 minutes of focus, a 10-minute break, stopped 40 minutes after the start.
  ActiveSession session = make_session("Stopped", 3600, {"x.exe"}, {});
  // The break pushed the end to 4200 s. At the stop, 2400 s after the start, 1800 s remain of the
  // 3600 planned, so the focused time is 1800 s; time since the start would wrongly include the
  // break.
  session.ends_at_ms = kSessionStart + 2'400'000 + 1'800'000;
  record_focus_event(app_, session, false, kSessionStart + 2'400'000);
  EXPECT_TRUE(session.recorded);
  const std::vector<HistoryRow> rows = stored();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ended_at_ms, static_cast<int64_t>(kSessionStart + 2'400'000));
  EXPECT_EQ(rows[0].actual_seconds, 1800);
  EXPECT_FALSE(rows[0].completed);
  EXPECT_EQ(log_.messages(LogLevel::info, kTarget),
            std::vector<std::string>{"recorded focus event: 'Stopped' (completed=false, 0 killed)"});

  record_focus_event(app_, session, false, kSessionStart + 2'500'000);  // already recorded: nothing
  EXPECT_EQ(stored().size(), 1u);
}

}  // namespace
