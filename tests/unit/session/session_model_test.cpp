#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "session/session.hpp"
#include "session/views.hpp"
#include "session/site_block.hpp"
#include "session/order_push.hpp"
#include "support/scoped_env.hpp"

namespace {

using namespace tallowen::session;
using tallowen::records::AppEnforceEntry;
using tallowen::test::ScopedClock;

constexpr uint64_t kStart = 1'700'000'000'000;

StartSessionInput input(uint32_t total_seconds, std::vector<std::string> executables, std::vector<std::string> sites) {
  StartSessionInput in;
  in.name = "Deep work";
  in.total_seconds = total_seconds;
  in.executables = std::move(executables);
  in.sites = std::move(sites);
  return in;
}

ActiveSession running(uint32_t total_seconds, std::vector<std::string> sites, uint64_t start = kStart) {
  return new_active_session(input(total_seconds, {"steam.exe"}, std::move(sites)), start);
}

// A session paused `frozen` focus seconds before its end; the break ends at `break_end`.
ActiveSession on_break(uint32_t total_seconds, uint32_t frozen, uint64_t break_end, std::vector<std::string> sites) {
  ActiveSession session = running(total_seconds, std::move(sites));
  session.phase = SessionPhase::on_break;
  session.frozen_remain_seconds = frozen;
  session.break_ends_at_ms = break_end;
  return session;
}

TEST(NewActiveSession, FillsTheRecordFromTheInput) {
  StartSessionInput in = input(1500, {" Steam.EXE ", "discord"}, {"https://WWW.YouTube.com/watch?v=1", "bad site", ""});
  in.hard_lock = true;
  in.breaks_on = true;
  in.break_len_seconds = 5000;
  in.break_every_seconds = 1200;
  in.origin_event_id = "evt-1";
  in.invite_device_ids = std::vector<std::string>{"d1"};

  const ActiveSession first = new_active_session(in, kStart);
  EXPECT_EQ(first.name, "Deep work");
  EXPECT_EQ(first.executables, (std::vector<std::string>{" Steam.EXE ", "discord"}));  // kept as given
  EXPECT_TRUE(first.exe_set.contains("steam.exe"));
  EXPECT_TRUE(first.exe_set.contains("discord"));
  EXPECT_EQ(first.sites, std::vector<std::string>{"youtube.com"});
  EXPECT_EQ(first.break_len_seconds, 3600u);  // capped for a hard lock
  EXPECT_EQ(first.break_every_seconds, 1200u);
  EXPECT_EQ(first.phase, SessionPhase::running);
  EXPECT_EQ(first.ends_at_ms, kStart + 1'500'000);
  EXPECT_EQ(first.frozen_remain_seconds, 1500u);
  EXPECT_EQ(first.break_ends_at_ms, 0u);
  EXPECT_EQ(first.started_at_ms, kStart);
  EXPECT_EQ(first.origin_event_id, "evt-1");
  EXPECT_FALSE(first.friend_focus_room_id);
  EXPECT_FALSE(first.recorded);
  EXPECT_FALSE(first.pending_event);
  EXPECT_FALSE(first.event_identity);
  EXPECT_EQ(first.attempt_grace_until_ms, kStart + 3000);
  EXPECT_EQ(first.site_hit_count, 0u);

  in.hard_lock = false;
  const ActiveSession second = new_active_session(in, std::numeric_limits<uint64_t>::max() - 10);
  EXPECT_EQ(second.break_len_seconds, 5000u);  // only a hard lock caps the break
  EXPECT_EQ(second.attempt_grace_until_ms, std::numeric_limits<uint64_t>::max());
  EXPECT_GT(second.runtime_id, first.runtime_id);
  EXPECT_NE(second.runtime_id, second.started_at_ms);
}

TEST(UniqueStartMs, StartsInTheSameMillisecondGetConsecutiveIds) {
  ScopedClock clock(static_cast<int64_t>(kStart));
  std::vector<ActiveSession> sessions;
  EXPECT_EQ(unique_start_ms(sessions), kStart);
  for (uint64_t expected : {kStart, kStart + 1, kStart + 2}) {
    const uint64_t start = unique_start_ms(sessions);
    EXPECT_EQ(start, expected);
    sessions.push_back(running(60, {}, start));
  }
  sessions[1].phase = SessionPhase::completed;  // completed sessions still hold their id
  sessions.erase(sessions.begin());
  EXPECT_EQ(unique_start_ms(sessions), kStart);
  sessions.push_back(running(60, {}, kStart));
  EXPECT_EQ(unique_start_ms(sessions), kStart + 3);
}

TEST(SessionView, RoundsRemainingTimeUpAndCapsIt) {
  struct Case {
    const char* what;
    ActiveSession session;
    uint64_t now;
    uint32_t remain;
    uint32_t break_remain;
    uint32_t elapsed;
  };
  ActiveSession after_break = running(3600, {});
  after_break.ends_at_ms = kStart + 2'400'000 + 1'800'000;  // 30 min focus, a 10 min break, then resumed
  ActiveSession completed = running(1500, {});
  completed.phase = SessionPhase::completed;
  const std::vector<Case> cases = {
      {"1 ms after the start", running(1500, {}), kStart + 1, 1500, 0, 0},
      {"at the start", running(1500, {}), kStart, 1500, 0, 0},
      {"1,001 ms left", running(1500, {}), kStart + 1'500'000 - 1'001, 2, 0, 1498},
      {"1,000 ms left", running(1500, {}), kStart + 1'500'000 - 1'000, 1, 0, 1499},
      {"past the end", running(1500, {}), kStart + 1'600'000, 0, 0, 1500},
      {"clock before the start", running(1500, {}), kStart - 5'000, 1500, 0, 0},
      {"40 min after a 60 min start with a break", after_break, kStart + 2'400'000, 1800, 0, 1800},
      {"on a break, 299,999 ms left", on_break(1500, 600, kStart + 300'000, {}), kStart + 1, 600, 300, 900},
      {"on a break, 298,500 ms left", on_break(1500, 600, kStart + 300'000, {}), kStart + 1'500, 600, 299, 900},
      {"break over", on_break(1500, 600, kStart + 300'000, {}), kStart + 400'000, 600, 0, 900},
      {"completed", completed, kStart, 0, 0, 1500},
  };
  for (const Case& c : cases) {
    const SessionView view = session_view(c.session, c.now);
    EXPECT_EQ(view.remain_seconds, c.remain) << c.what;
    EXPECT_EQ(view.break_remain_seconds, c.break_remain) << c.what;
    EXPECT_EQ(view.elapsed_seconds, c.elapsed) << c.what;
    EXPECT_EQ(view.active, c.session.phase != SessionPhase::completed) << c.what;
  }
}

TEST(SessionView, CopiesTheRecordAndDerivesTheKind) {
  ActiveSession session = running(1500, {"youtube.com"});
  session.killed_total = 3;
  SessionView view = session_view(session, kStart);
  EXPECT_EQ(view.id, kStart);
  EXPECT_EQ(view.kind, SessionKind::manual);
  EXPECT_EQ(view.name, "Deep work");
  EXPECT_EQ(view.executables, std::vector<std::string>{"steam.exe"});
  EXPECT_EQ(view.sites, std::vector<std::string>{"youtube.com"});
  EXPECT_EQ(view.killed_total, 3u);
  session.origin_event_id = "evt";
  EXPECT_EQ(session_view(session, kStart).kind, SessionKind::scheduled);
  session.friend_focus_room_id = "room";
  EXPECT_EQ(session_view(session, kStart).kind, SessionKind::friend_focus);
  EXPECT_EQ(session_view_to_value(session_view(session, kStart)).at("kind"), "friend_focus");
}

TEST(FocusEventOf, EndTimeAndFocusedSeconds) {
  ActiveSession session = running(1500, {});
  session.killed_total = 4;
  session.site_hit_count = 7;
  session.phase = SessionPhase::completed;
  // Completed: ends at the planned end even when seen later.
  auto event = focus_event_of(session, true, kStart + 2'000'000);
  EXPECT_EQ(event.ended_at_ms, kStart + 1'500'000);
  EXPECT_EQ(event.actual_seconds, 1500u);
  EXPECT_EQ(event.planned_seconds, 1500u);
  EXPECT_EQ(event.killed_total, 4u);
  EXPECT_EQ(event.site_hits, 7u);
  EXPECT_TRUE(event.completed);

  // Stopped 40 minutes into a 60-minute session that had a 10-minute break.
  ActiveSession stopped = running(3600, {});
  stopped.ends_at_ms = kStart + 2'400'000 + 1'800'000;
  event = focus_event_of(stopped, false, kStart + 2'400'000);
  EXPECT_EQ(event.ended_at_ms, kStart + 2'400'000);
  EXPECT_EQ(event.actual_seconds, 1800u);
  EXPECT_FALSE(event.completed);

  // A clock before the start gives no elapsed time.
  event = focus_event_of(running(60, {}), false, kStart - 1);
  EXPECT_EQ(event.actual_seconds, 0u);
}

TEST(RoomSessionFromTimeline, RefusalsAndTheTotalFromTheRoomsEnd) {
  const uint64_t start = kStart;
  const uint64_t end = kStart + 3'600'000;
  struct Case {
    const char* room;
    uint64_t start;
    uint64_t end;
    uint64_t t;
    const char* error;
  };
  const std::vector<Case> refusals = {
      {"r1", start, start, start, "friend_focus_invalid_timeline"},
      {"r1", start, start + 86'400'001, start, "friend_focus_invalid_timeline"},
      {" \t", start, end, start, "friend_focus_invalid_timeline"},
      {"r1", start, end, start - 1, "friend_focus_not_started"},
      {"r1", start, end, end, "friend_focus_expired"},
  };
  for (const Case& c : refusals) {
    auto made = room_session_from_timeline(c.room, c.start, c.end, input(60, {"x.exe"}, {}), c.t);
    ASSERT_FALSE(made) << c.error;
    EXPECT_EQ(made.error(), c.error);
  }
  EXPECT_EQ(room_session_from_timeline("r1", start, end, input(60, {" "}, {"not a site"}), start).error(),
            "no_targets");
  EXPECT_TRUE(room_session_from_timeline("r1", start, start + 86'400'000, input(60, {"x.exe"}, {}), start));

  StartSessionInput in = input(60, {"x.exe"}, {});
  in.breaks_on = true;
  in.break_len_seconds = 300;
  in.origin_event_id = "evt";
  auto made = room_session_from_timeline(" r1 ", start, end, in, end - 1500);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->total_seconds, 2u);
  EXPECT_EQ(made->ends_at_ms, end);  // not t + 2 s: the first order sent to the service must not change
  EXPECT_FALSE(made->breaks_on);
  EXPECT_EQ(made->break_len_seconds, 0u);
  EXPECT_FALSE(made->origin_event_id);
  EXPECT_EQ(made->friend_focus_room_id, " r1 ");
  EXPECT_EQ(made->friend_focus_starts_at_ms, start);
  EXPECT_EQ(made->friend_focus_ends_at_ms, end);
}

TEST(RoomSessionGuard, OnlyAnUnfinishedStudyRoomSessionRefuses) {
  std::vector<ActiveSession> sessions = {running(60, {})};
  EXPECT_TRUE(room_session_guard(sessions, true));
  sessions.push_back(running(60, {}, kStart + 1));
  sessions.back().friend_focus_room_id = "room";
  sessions.back().phase = SessionPhase::on_break;
  EXPECT_EQ(room_session_guard(sessions, true).error(), "busy");
  EXPECT_EQ(room_session_guard(sessions, false).error(), "friend_focus_active");
  sessions.back().phase = SessionPhase::completed;
  EXPECT_TRUE(room_session_guard(sessions, false));
}

TEST(AppEnforceEntries, OneOrderPerSessionThatBlocksSomething) {
  ActiveSession live = running(1500, {"youtube.com"});
  live.hard_lock = true;
  ActiveSession paused = on_break(1500, 600, kStart + 900'000, {"reddit.com"});
  paused.started_at_ms = kStart + 1;
  ActiveSession nothing = new_active_session(input(60, {}, {}), kStart + 2);
  ActiveSession done = running(60, {"x.com"}, kStart + 3);
  done.phase = SessionPhase::completed;

  const std::vector<AppEnforceEntry> orders = app_enforce_entries(std::vector{live, paused, nothing, done}, kStart);
  ASSERT_EQ(orders.size(), 2u);
  EXPECT_EQ(orders[0], (AppEnforceEntry{{"steam.exe"}, {"youtube.com"}, 0, kStart + 1'500'000, kStart, true}));
  EXPECT_EQ(orders[1],
            (AppEnforceEntry{{"steam.exe"}, {"reddit.com"}, kStart + 900'000, kStart + 1'500'000, kStart + 1, false}));
}

TEST(AppEnforceEntries, AHardLockIsSentForAtMost48HoursOnAWholeHourAndRenewedUntilItsEnd) {
  constexpr uint64_t kHour = 3'600'000;
  const uint64_t start = kStart / kHour * kHour + 1'234;  // a little after a whole hour
  ActiveSession hard = running(60, {"youtube.com"});
  hard.started_at_ms = start;
  hard.ends_at_ms = start + 72 * kHour;
  hard.hard_lock = true;
  ActiveSession soft = hard;
  soft.hard_lock = false;
  soft.started_at_ms = start + 1;
  const struct {
    const char* name;
    uint64_t now;
    uint64_t hard_until;
  } table[] = {
      {"at the start: the last whole hour within 48 hours", start, start - 1'234 + 48 * kHour},
      {"half an hour on: the same end", start + kHour / 2, start - 1'234 + 48 * kHour},
      {"an hour on: an hour later", start + kHour, start - 1'234 + 49 * kHour},
      {"25 hours on: within 48 hours of its end, the session's end", start + 25 * kHour, start + 72 * kHour},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    const std::vector<AppEnforceEntry> orders = app_enforce_entries(std::vector{hard, soft}, row.now);
    ASSERT_EQ(orders.size(), 2u);
    EXPECT_EQ(orders[0].until_ms, row.hard_until);
    EXPECT_LE(orders[0].until_ms, row.now + tallowen::records::kMaxOrderAheadMs);
    EXPECT_EQ(orders[1].until_ms, start + 72 * kHour) << "a soft order is sent as it is";
  }
}

TEST(RunningSiteUnion, SortedWithoutDuplicatesAndWithoutPausedSessions) {
  const std::vector<ActiveSession> sessions = {running(60, {"youtube.com", "reddit.com"}),
                                               running(60, {"youtube.com"}, kStart + 1),
                                               on_break(60, 30, kStart + 10'000, {"news.com"})};
  EXPECT_EQ(running_site_union(sessions), (std::vector<std::string>{"reddit.com", "youtube.com"}));
}

TEST(HeartbeatHelpers, ActiveViewsAndEndedIds) {
  ActiveSession done = running(60, {}, kStart + 1);
  done.phase = SessionPhase::completed;
  const std::vector<ActiveSession> sessions = {running(60, {}), done, on_break(60, 30, kStart + 10'000, {})};
  const std::vector<SessionView> views = session_views_for_heartbeat(sessions, kStart);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].id, kStart);
  EXPECT_EQ(views[1].phase, SessionPhase::on_break);
  EXPECT_EQ(session_views(sessions, kStart).size(), 3u);

  std::vector<uint64_t> ended = ended_since_last_round(std::vector<uint64_t>{1, 2, 3}, std::vector<uint64_t>{2, 4});
  std::ranges::sort(ended);
  EXPECT_EQ(ended, (std::vector<uint64_t>{1, 3}));
  EXPECT_TRUE(ended_since_last_round({}, std::vector<uint64_t>{1}).empty());
}

}  // namespace
