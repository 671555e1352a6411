/*
 * Runs the session ticker pass by pass under a controlled clock and checks what each pass shows,
 * writes, sends and counts. Periodic work goes by the number of passes a ticker has run, so the
 * tests count passes from its creation, while notices and break ends go by the clock. Most tests
 * feed the ticker a fake process table and a hand-filled redirect queue; one lets it end a real
 * process. The accounting tests skip the ticker and call the functions that turn kills, service
 * hits and redirects into session counts and room attempts.
 */
#include <gtest/gtest.h>

#include <limits>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "integration/session/engine_env.hpp"
#include "platform/fake/process_table.hpp"
#include "support/dummy_process.hpp"
#include "session/tick.hpp"

namespace {

using namespace tallowen::session;
using tallowen::records::ActiveSession;
using tallowen::records::SessionPhase;
using tallowen::test::kSessionStart;
using tallowen::test::make_session;
namespace request = tallowen::records::request;

class Tick : public tallowen::test::EngineTest {
 public:
  Tick() { settings({{"nHalf", true}}); }

  // Counts SetApps orders alone, so other kinds of request sent in the same passes do not disturb
  // the tests about resending.
  std::size_t count_set_apps() const {
    std::size_t count = 0;
    for (const auto& sent : service_.requests()) count += std::holds_alternative<request::SetApps>(sent) ? 1 : 0;
    return count;
  }

  // The ticker works on this table and this queue while it runs, so both are declared before it
  // and outlive it. The exchange in the callback empties the queue as it hands it over, so a batch
  // of redirects reaches one pass only.
  tallowen::platform::FakeProcessTable processes_;
  std::vector<tallowen::friction::RedirectRecord> waiting_redirects_;
  SessionTicker ticker_{app_, state_, processes_, [this] { return std::exchange(waiting_redirects_, {}); }};
};

// The pass times are free, so a row can leave a gap, as after a suspended machine; expected then
// holds the offset of the pass that noticed, not the moment the notice fell due.
struct NoticeCase {
  uint32_t total_seconds;
  std::vector<uint64_t> pass_offsets_s;  // when passes run, in seconds after the start
  std::map<std::string, uint64_t> expected;  // notice title -> the offset of the pass that showed it
};

class TickNotices : public Tick, public ::testing::WithParamInterface<NoticeCase> {};

std::vector<uint64_t> every_second(uint64_t last) {
  std::vector<uint64_t> offsets;
  for (uint64_t s = 0; s <= last; ++s) offsets.push_back(s);
  return offsets;
}

TEST_P(TickNotices, EachNoticeComesOnceAtItsTime) {
  const NoticeCase& row = GetParam();
  seed({make_session("Focus", row.total_seconds, {}, {"example.com"})});
  std::map<std::string, uint64_t> seen;
  // The shell keeps the notifications of earlier passes. This index marks how many were already
  // read, so that new ones are tied to the offset of the current pass.
  std::size_t shown = 0;
  for (const uint64_t offset : row.pass_offsets_s) {
    clock_->set_wall_ms(static_cast<int64_t>(kSessionStart + offset * 1000));
    ticker_.run_pass();
    const auto notifications = shell_.notifications();
    for (; shown < notifications.size(); ++shown) {
      // Checked before the assignment, because the map would silently overwrite the first offset
      // if a title came again.
      EXPECT_FALSE(seen.contains(notifications[shown].title)) << notifications[shown].title << " twice";
      seen[notifications[shown].title] = offset;
    }
  }
  EXPECT_EQ(seen, row.expected);
}

// With 600 seconds the midpoint and the five-minute mark both fall at 300. A total of 599 gets no
// halfway notice, and its five-minute notice comes at 599 - 300 = 299. A total of 300 would reach
// the five-minute mark at its very start and gets no such notice, while 301 gets it one second in.
INSTANTIATE_TEST_SUITE_P(
    Totals, TickNotices,
    ::testing::Values(
        NoticeCase{600, every_second(601),
                   {{"Halfway there", 300}, {"5 minutes left", 300}, {"Session complete", 600}}},
        NoticeCase{599, every_second(600), {{"5 minutes left", 299}, {"Session complete", 599}}},
        NoticeCase{300, every_second(301), {{"Session complete", 300}}},
        NoticeCase{301, every_second(302), {{"5 minutes left", 1}, {"Session complete", 301}}},
        // A session that completes in the pass that would have shown its notices gets only the completion.
        NoticeCase{1200, {0, 1300}, {{"Session complete", 1300}}}));

TEST_F(Tick, NoticeBodiesAreTheirOwn) {
  seed({make_session("Focus", 600, {}, {"example.com"})});
  // At 300 of 600 seconds both notices are due in the same pass, which also fixes their order:
  // halfway first.
  clock_->advance_ms(300'000);
  ticker_.run_pass();
  EXPECT_EQ(shell_.notifications(),
            (std::vector<tallowen::runtime::ShownNotification>{
                {"Halfway there", "You're at the midpoint — keep going."},
                {"5 minutes left", "Almost there — the shackle opens soon."}}));
}

TEST_F(Tick, TheSessionFileIsWrittenEveryTenthPassAndOnChange) {
  ActiveSession paused = make_session("Paused", 1200, {}, {"example.com"});
  paused.breaks_on = true;
  paused.break_len_seconds = 60;
  paused.phase = SessionPhase::on_break;
  // What is left of the session is frozen during the break. When the break ends 30 seconds after
  // the start, the new end is that moment plus these 1000 seconds, whatever the original total of
  // 1200 would have given.
  paused.frozen_remain_seconds = 1000;
  paused.break_ends_at_ms = kSessionStart + 30'000;
  seed({paused});
  for (int pass = 1; pass <= 9; ++pass) ticker_.run_pass();
  EXPECT_FALSE(std::filesystem::exists(session_file()));
  ticker_.run_pass();
  EXPECT_TRUE(std::filesystem::exists(session_file()));
  // Removed so that a write in pass 11 would show; the file reappears only when pass 12 changes
  // the session.
  std::filesystem::remove(session_file());
  ticker_.run_pass();
  EXPECT_FALSE(std::filesystem::exists(session_file()));

  clock_->advance_ms(30'000);  // the break ends in pass 12
  ticker_.run_pass();
  ASSERT_TRUE(std::filesystem::exists(session_file()));
  EXPECT_EQ(stored_sessions().at(0).phase, SessionPhase::running);
  EXPECT_EQ(stored_sessions().at(0).ends_at_ms, kSessionStart + 30'000 + 1'000'000);
}

// A completed session whose history row is refused stays unrecorded, and the failed attempt writes
// no session file. Once the insert works, the same pass must also write the file, or the stored
// copy would go on holding the session as unrecorded until some later write.
TEST_F(Tick, ARetriedFocusEventIsWrittenInThePassThatRecordedIt) {
  ActiveSession done = make_session("Done", 600, {}, {"example.com"});
  done.phase = SessionPhase::completed;
  seed({done});
  exec("CREATE TRIGGER refuse BEFORE INSERT ON focus_events BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  ticker_.run_pass();
  EXPECT_FALSE(std::filesystem::exists(session_file()));
  EXPECT_FALSE(sessions().at(0).recorded);

  exec("DROP TRIGGER refuse");
  ticker_.run_pass();  // pass 2: neither a tenth pass nor any other change
  EXPECT_TRUE(sessions().at(0).recorded);
  ASSERT_TRUE(std::filesystem::exists(session_file()));
  EXPECT_TRUE(stored_sessions().at(0).recorded);
  EXPECT_FALSE(stored_sessions().at(0).pending_event.has_value());
}

TEST_F(Tick, AnExceptionEndsOnlyItsPass) {
  seed({make_session("Focus", 3600, {}, {"example.com"})});
  bool fail_next = true;
  SessionTicker ticker(app_, state_, processes_, [&]() -> std::vector<tallowen::friction::RedirectRecord> {
    // The exchange reads the flag and clears it, so the first call throws and later calls return a
    // record.
    if (std::exchange(fail_next, false)) throw std::runtime_error("queue broken");
    return {{1}};
  });
  ticker.run_pass();
  EXPECT_EQ(log_.messages(tallowen::platform::LogLevel::warn, kTarget),
            std::vector<std::string>{"session tick pass failed: queue broken"});
  // The guard is a temporary that is gone after this statement, so the next pass can take the lock
  // itself.
  ASSERT_TRUE(state_.try_lock().has_value());  // the lock was given back
  ticker.run_pass();
  EXPECT_EQ(ticker.last_pass_lock_takes(), 2u);  // the next pass ran to its redirect accounting
}

TEST_F(Tick, OrdersAreResentEveryTwentiethPassOnlyWhileASessionIsListed) {
  for (int pass = 1; pass <= 20; ++pass) ticker_.run_pass();
  EXPECT_EQ(count_set_apps(), 0u);
  seed({make_session("Focus", 3600, {}, {"example.com"})});
  // Drops whatever seeding sent, so the counts below come from the passes alone. The pass number
  // is not reset: 20 passes have already run, which puts the next resends at 40 and 60.
  service_.forget_requests();
  for (int pass = 21; pass <= 59; ++pass) ticker_.run_pass();
  EXPECT_EQ(count_set_apps(), 1u);  // pass 40
  ticker_.run_pass();
  EXPECT_EQ(count_set_apps(), 2u);  // pass 60
  EXPECT_EQ(service_.requests().size(), 2u);  // nothing else: the union did not change
}

TEST_F(Tick, APassWithNothingToDoTakesTheLockOnceAndEmitsNothing) {
  seed({make_session("Focus", 3600, {}, {"example.com"})});
  ticker_.run_pass();
  // One taking covers the regular work. A second one comes only when a pass has kills or redirects
  // to account for, as the tests below show.
  EXPECT_EQ(ticker_.last_pass_lock_takes(), 1u);
  EXPECT_TRUE(shell_.events().empty());
}

TEST_F(Tick, RedirectsCountPerRecordForRunningSessionsOnly) {
  ActiveSession a = make_session("A", 3600, {}, {"example.com"});
  ActiveSession b = make_session("B", 3600, {}, {"example.com"}, kSessionStart + 1);
  ActiveSession paused = make_session("P", 3600, {}, {"example.com"}, kSessionStart + 2);
  paused.phase = SessionPhase::on_break;
  paused.break_ends_at_ms = kSessionStart + 600'000;
  seed({a, b, paused});
  // Two records, three sessions: the first record names two running sessions and raises each by
  // one, the second names only the paused one and counts for nobody.
  waiting_redirects_ = {{a.runtime_id, b.runtime_id}, {paused.runtime_id}};
  ticker_.run_pass();
  EXPECT_EQ(ticker_.last_pass_lock_takes(), 2u);
  const auto list = sessions();
  EXPECT_EQ(list[0].site_hit_count, 1u);
  EXPECT_EQ(list[1].site_hit_count, 1u);
  EXPECT_EQ(list[2].site_hit_count, 0u);
  ASSERT_EQ(shell_.events().size(), 1u);
  EXPECT_EQ(shell_.events()[0].name, "session-event");
  // The count is 1 because it is the number of records that reached a running session, neither the
  // two sessions raised nor the two records received.
  EXPECT_EQ(shell_.events()[0].payload.dump(), R"({"count":1,"kind":"redirected"})");

  waiting_redirects_ = {{paused.runtime_id}};
  ticker_.run_pass();
  EXPECT_EQ(shell_.events().size(), 1u);
}

TEST_F(Tick, TheApplicationsOwnPassEndsABlockedProgramAndReportsIt) {
  // The pass looks at the machine's real processes and ends them by name, so the process id in the
  // name keeps it from matching an unrelated program or a parallel run of this test.
  const std::string name = fmt::format("tlw-tick-dummy-{}", ::getpid());
  tallowen::test::TempDir folder;
  tallowen::test::DummyProcess dummy(folder.path(), name);
  ActiveSession session = make_session("Focus", 3600, {name}, {});
  ActiveSession other = make_session("Other", 3600, {name, "x.exe"}, {}, kSessionStart + 1);
  seed({session, other});
  clock_->advance_ms(5'000);

  // Built without the fake table and queue, so this ticker uses the application's own process
  // table.
  SessionTicker real_ticker(app_, state_);
  real_ticker.run_pass();
  EXPECT_EQ(dummy.wait(), SIGKILL);
  EXPECT_EQ(real_ticker.last_pass_lock_takes(), 2u);
  ASSERT_EQ(shell_.events().size(), 1u);
  EXPECT_EQ(shell_.events()[0].name, "session-event");
  // The doubled braces are how fmt writes literal ones. A single entry is expected although two
  // sessions block the name.
  EXPECT_EQ(shell_.events()[0].payload.dump(), fmt::format(R"({{"killed":[[{},"{}"]],"kind":"killed"}})", dummy.pid(), name));
  // Listed once, counted for both sessions whose sets hold it, and written at once.
  EXPECT_EQ(sessions()[0].killed_total, 1u);
  EXPECT_EQ(sessions()[1].killed_total, 1u);
  // This is the ticker's first pass, so the file comes from the kill itself and not from the
  // regular write in every tenth pass.
  ASSERT_TRUE(std::filesystem::exists(session_file()));
  EXPECT_EQ(stored_sessions().at(0).killed_total, 1u);
  EXPECT_TRUE(peers_->room_attempts.empty());
}

// The application's own pass ends its user's programs alone, and says once what it could not end, however many
// passes meet it again.
TEST_F(Tick, TheOwnPassEndsOnlyItsUsersProgramsAndSaysOnceWhatItCouldNotEnd) {
  constexpr uint32_t kUser = 1000;
  tallowen::platform::FakeProcessTable table;
  // Processes 20 and 23 belong to the user, 21 to user 0 and 22 to another user. The pass tries
  // only the first two, and 23 is set to fail.
  table.processes = {{20, "game", false, kUser}, {21, "game", false, 0}, {22, "game", false, kUser + 1},
                     {23, "game", false, kUser}};
  table.terminate_errors[23] = "Operation not permitted (os error 1)";
  seed({make_session("Focus", 3600, {"game"}, {})});
  clock_->advance_ms(5'000);
  SessionTicker ticker(app_, state_, table, [] { return std::vector<tallowen::friction::RedirectRecord>{}; }, kUser);
  for (int pass = 0; pass < 4; ++pass) ticker.run_pass();
  EXPECT_EQ(table.terminated, std::vector<uint32_t>{20});
  EXPECT_EQ(log_.messages(tallowen::platform::LogLevel::warn, "tallowen::blocking"),
            std::vector<std::string>{"kill game (pid 23) failed: Operation not permitted (os error 1)"});
  // Process 23 is met by each of the four passes, but a failed attempt is not a kill, so only
  // process 20 counts.
  EXPECT_EQ(sessions()[0].killed_total, 1u);
}

// Once the application is ending (its program file removed, a quit, an update), its passes send no order and
// end no program.
TEST_F(Tick, AnEndingApplicationSendsNoOrderAndEndsNoProgram) {
  processes_.processes = {{30, "game", false, tallowen::platform::current_user()}};
  seed({make_session("Focus", 3600, {"game"}, {"example.com"})});
  service_.forget_requests();
  // The flag is global to the program. It has to be cleared again before the test ends, or the
  // passes of later tests would send and end nothing.
  tallowen::runtime::APP_EXITING.store(true);
  // Forty passes include the 20th and the 40th, at which the orders would otherwise be resent.
  for (int pass = 1; pass <= 40; ++pass) ticker_.run_pass();
  tallowen::runtime::APP_EXITING.store(false);
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_TRUE(processes_.terminated.empty());
  EXPECT_TRUE(shell_.events().empty());

  ticker_.run_pass();  // the application goes on: the program is ended
  EXPECT_EQ(processes_.terminated, std::vector<uint32_t>{30});
}

// ---- accounting -------------------------------------------------------------------------------------------

TEST(KillAccounting, CountsPerSessionAndReportsRoomSessionsPastTheirGrace) {
  ActiveSession room = make_session("Room", 3600, {"game.exe"}, {});
  room.friend_focus_room_id = "room-1";
  ActiveSession young_room = make_session("Young", 3600, {"game.exe"}, {}, kSessionStart + 2'000);
  young_room.friend_focus_room_id = "room-2";
  ActiveSession plain = make_session("Plain", 3600, {"game.exe", "chat.exe"}, {}, kSessionStart + 1);
  std::vector<ActiveSession> list{room, young_room, plain};
  // The targets are a snapshot taken before the kills. Accounting later matches them against the
  // list by runtime id and phase, because the list may have changed in between.
  const std::vector<KillTarget> targets = collect_kill_targets(list);
  ASSERT_EQ(targets.size(), 3u);
  const std::vector<tallowen::blocking::ProcessEntry> killed{{10, "game.exe", 0, "game.exe"},
                                                            {11, "chat.exe", 0, "chat.exe"}};
  const uint64_t now = kSessionStart + 4'000;
  const auto attempts = account_kills(list, targets, killed, now);
  EXPECT_EQ(list[0].killed_total, 1u);
  EXPECT_EQ(list[1].killed_total, 1u);
  EXPECT_EQ(list[2].killed_total, 2u);
  // At this time the first room session is 4 seconds old and reports an attempt, while the young
  // one is only 2 seconds old: its kill is counted but not yet reported.
  EXPECT_EQ(attempts, (std::vector<RoomAttempt>{{"room-1", kSessionStart, now, AttemptKind::app}}));

  // A record replaced meanwhile (other runtime id) or no longer running gets nothing.
  list[0].runtime_id += 1000;
  list[2].phase = SessionPhase::completed;
  // Three seconds later the young room session is 5 seconds old and past its grace, so the single
  // attempt is its own; the first room's target no longer matches.
  EXPECT_TRUE(account_kills(list, targets, killed, now + 3'000).size() == 1u);
  EXPECT_EQ(list[0].killed_total, 1u);
  EXPECT_EQ(list[2].killed_total, 2u);
}

TEST(KillAccounting, ServiceHitsQualifyWithinThirtySecondsAndGiveTheLatest) {
  ActiveSession room = make_session("Room", 3600, {"game.exe"}, {});
  room.friend_focus_room_id = "room-1";
  const std::vector<ActiveSession> list{room};
  const uint64_t now = kSessionStart + 60'000;
  const auto requests = running_session_ids(list, now);
  ASSERT_EQ(requests.size(), 1u);
  using Hit = tallowen::records::BlockedStart;
  // The window leaves out its far edge: a hit exactly 30,000 ms old is too old, and one of 29,999
  // ms qualifies.
  EXPECT_EQ(attempts_from_service_hits(list, requests, std::vector<Hit>{{kSessionStart, now - 30'000}}, now).size(), 0u);
  const auto found = attempts_from_service_hits(
      list, requests, std::vector<Hit>{{kSessionStart, now - 29'999}, {kSessionStart, now - 5}, {kSessionStart, now + 1}},
      now);
  // Of the three hits the one at now + 1 lies in the future and is ignored, so the latest that
  // qualifies is now - 5. One attempt is given per session, however many hits it has.
  EXPECT_EQ(found, (std::vector<RoomAttempt>{{"room-1", kSessionStart, now - 5, AttemptKind::app}}));
  // The same start time with another runtime id stands for a record replaced since the service was
  // asked, and its hits must not be credited to the new one.
  const std::vector<std::pair<uint64_t, uint64_t>> stale{{kSessionStart, room.runtime_id + 1}};
  EXPECT_TRUE(attempts_from_service_hits(list, stale, std::vector<Hit>{{kSessionStart, now - 5}}, now).empty());
}

// The service ends most blocked starts before the application's pass sees them: its hits count as the session's
// kills, only those of the asked-about record and observed before its end. The wall clock may have stepped
// since the start: a hit read before the start or after this pass's reading still names the session.
TEST(KillAccounting, ServiceHitsRaiseTheKillsOfTheSessionTheyName) {
  ActiveSession plain = make_session("Plain", 3600, {"game.exe"}, {});
  ActiveSession other = make_session("Other", 3600, {"chat.exe"}, {}, kSessionStart + 1);
  // One below the largest value: the first of its three hits reaches the limit, and the other two
  // would wrap a plain sum round to 1.
  other.killed_total = std::numeric_limits<uint64_t>::max() - 1;
  std::vector<ActiveSession> list{plain, other};
  const uint64_t now = kSessionStart + 60'000;
  const auto requests = running_session_ids(list, now);
  ASSERT_EQ(requests.size(), 2u);
  using Hit = tallowen::records::BlockedStart;
  const std::vector<Hit> hits{{kSessionStart, now - 10},
                              {kSessionStart, kSessionStart},
                              {kSessionStart, kSessionStart - 3'597'160},  // the clock stepped back an hour
                              {kSessionStart, now + 1},                    // and forward again since
                              {kSessionStart, kSessionStart + 3'600'000},  // at the session's end: not counted
                              {kSessionStart + 1, now - 5},
                              {kSessionStart + 1, now - 4},
                              {kSessionStart + 1, now - 3}};
  credit_service_hits(list, requests, hits, now);
  // The first four hits count, even those outside the span from start to now; the fifth lies
  // exactly at the session's end and is left out.
  EXPECT_EQ(list[0].killed_total, 4u);
  EXPECT_EQ(list[1].killed_total, std::numeric_limits<uint64_t>::max());  // saturates

  // A record replaced meanwhile (another runtime id) or no longer running gets nothing.
  list[0].runtime_id += 1000;
  credit_service_hits(list, requests, hits, now);
  EXPECT_EQ(list[0].killed_total, 4u);
}

TEST(KillAccounting, RedirectsGiveOneWebsiteAttemptPerRoomSession) {
  ActiveSession room = make_session("Room", 3600, {}, {"example.com"});
  room.friend_focus_room_id = "room-1";
  ActiveSession plain = make_session("Plain", 3600, {}, {"example.com"}, kSessionStart + 1);
  const std::vector<ActiveSession> list{room, plain};
  const uint64_t now = kSessionStart + 10'000;
  const std::vector<tallowen::friction::RedirectRecord> records{{room.runtime_id, plain.runtime_id}, {room.runtime_id}};
  // The room session appears in both records but gives one attempt, stamped with the time of the
  // pass; the plain session has no room to report to.
  EXPECT_EQ(attempts_from_redirects(list, records, now),
            (std::vector<RoomAttempt>{{"room-1", kSessionStart, now, AttemptKind::website}}));
}

TEST(TickSchedule, TheNextTickFallsOnTheNextMultipleOfThePeriod) {
  using std::chrono::milliseconds;
  // Standing exactly on a multiple gives a whole period and not zero, so a tick is not repeated at
  // once. For 1,730 ms the next multiple is 2,000, which leaves 270.
  EXPECT_EQ(until_next_tick(milliseconds(0), milliseconds(500)), milliseconds(500));
  EXPECT_EQ(until_next_tick(milliseconds(120), milliseconds(500)), milliseconds(380));
  EXPECT_EQ(until_next_tick(milliseconds(1'730), milliseconds(500)), milliseconds(270));  // missed ticks dropped
}

}  // namespace
