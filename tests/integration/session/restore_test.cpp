/*
 * Runs the session restore against a real session file, a test clock, a database and a fake
 * blocker service. The tests put sessions or raw text into the file, set the wall clock to the
 * moment of the start, restore, and then look at four results: the session list in the state, the
 * requests the service received, the log lines and the file itself. Damaged input is covered at
 * length: what can be read comes back, the damaged file is kept as a copy, and a readable one
 * takes its place. Order matters in the tests, since file and clock must be set before the restore
 * reads them.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <filesystem>
#include <string>
#include <vector>

#include "integration/session/session_env.hpp"
#include "store/statistics.hpp"
#include "support/fake_blocker_service.hpp"
#include "session/session_file.hpp"
#include "session/restore.hpp"

namespace {

using namespace tallowen::session;
using tallowen::records::AppEnforceEntry;
using tallowen::records::serialize_session_list;
using tallowen::records::Request;
using tallowen::platform::LogLevel;
using tallowen::test::FakeBlockerService;
using tallowen::test::kSessionStart;
using tallowen::test::make_session;
namespace request = tallowen::records::request;

// Fixture that holds one session state and one fake service for a whole test. The service is
// created in the constructor, so it is there to receive the orders of the first restore.
class Restore : public tallowen::test::SessionTest {
 protected:
  Restore() { service_.emplace(tallowen::platform::blocker_pipe_path()); }

  // Goes through the engine's own writer, so the file has the form a real run leaves behind. Text
  // that this writer would not produce has to go in through store_text.
  void store(const std::vector<ActiveSession>& sessions) { persist_sessions(sessions); }
  void store_text(const std::string& text) { tallowen::test::write_file(session_file(), text); }
  // Returns a copy of the list taken under the state's lock. The lock is released on return, so a
  // test can lock the state again at once. Repeated calls use the same state: each restore
  // replaces the list left by the one before and does not add to it.
  std::vector<ActiveSession> restore() {
    restore_sessions(app_, state_);
    auto guard = state_.lock();
    return guard->sessions;
  }
  std::vector<std::string> info() const { return log_.messages(LogLevel::info, kTarget); }
  // The copies of damaged session files kept beside it (session.json.bad-<UTC time>), oldest first.
  std::vector<std::filesystem::path> damaged_copies() const {
    std::vector<std::filesystem::path> copies;
    for (const auto& entry : std::filesystem::directory_iterator(session_file().parent_path())) {
      if (entry.path().filename().string().starts_with("session.json.bad-")) copies.push_back(entry.path());
    }
    // Shorter names sort first, because a plain comparison would put a copy ending in -10 before
    // one ending in -2. The folder and the time stamp have the same length in every name, so the
    // length differs by the suffix alone.
    std::ranges::sort(copies, [](const std::filesystem::path& a, const std::filesystem::path& b) {
      return a.string().size() != b.string().size() ? a.string().size() < b.string().size() : a < b;
    });
    return copies;
  }
  // The newest copy.
  std::filesystem::path damaged_copy() const {
    const std::vector<std::filesystem::path> copies = damaged_copies();
    // With no copy at all the path "none" comes back, since back() on an empty vector is
    // undefined. A comparison with the expected name then fails with a readable value.
    return copies.empty() ? std::filesystem::path("none") : copies.back();
  }
  std::vector<std::string> warnings() const { return log_.messages(LogLevel::warn, kTarget); }

  SessionState state_ = new_session_state();
  std::optional<FakeBlockerService> service_;
};

TEST_F(Restore, NoFileClearsTheBlockAndSendsNoOrders) {
  EXPECT_TRUE(restore().empty());
  // Even with nothing to restore two requests go out: a Clear for the sites and a SetApps with an
  // empty list.
  EXPECT_EQ(service_->requests(), (std::vector<Request>{request::Clear{}, request::SetApps{}}));
  EXPECT_TRUE(warnings().empty());
  EXPECT_TRUE(state_.lock()->applied_sites.empty());
}

TEST_F(Restore, ALiveSessionIsPutInForceAgain) {
  ActiveSession live = make_session("Live", 1500, {"Steam.EXE"}, {"youtube.com"});
  live.killed_total = 4;
  store({live});
  // The session ends 1,500,000 ms after its start, so 899,500 ms are left here. The log below
  // shows 900s, which proves that the remaining time is rounded up to whole seconds.
  clock_->set_wall_ms(static_cast<int64_t>(kSessionStart + 600'500));

  const std::vector<ActiveSession> restored = restore();
  ASSERT_EQ(restored.size(), 1u);
  // The set used for matching holds the name in lower case, while the order sent to the service
  // further down keeps the spelling "Steam.EXE".
  EXPECT_TRUE(restored[0].exe_set.contains("steam.exe"));
  // The runtime id belongs to one run of the application, so a restored session must not keep the
  // stored one.
  EXPECT_NE(restored[0].runtime_id, live.runtime_id);
  // The grace period counts from the restore, 3,000 ms after the clock's reading, and not from the
  // start of the session.
  EXPECT_EQ(restored[0].attempt_grace_until_ms, kSessionStart + 600'500 + 3'000);
  EXPECT_EQ(restored[0].killed_total, 4u);
  EXPECT_EQ(info(), (std::vector<std::string>{"restored session 'Live' (phase running, 900s remaining)",
                                              "site block: 1 domain(s) blocked (union)"}));
  // The order carries the absolute start and end of the session and not the time left, so the half
  // second lost to rounding in the log has no effect on it. The last value is the hard lock.
  EXPECT_EQ(service_->requests(),
            (std::vector<Request>{
                request::Apply{{"youtube.com"}},
                request::SetApps{{AppEnforceEntry{
                    {"Steam.EXE"}, {"youtube.com"}, 0, kSessionStart + 1'500'000, kSessionStart, false}}}}));
  EXPECT_TRUE(shell_.events().empty());
}

TEST_F(Restore, ASessionThatEndedWhileAwayIsCompletedAndRecordedQuietly) {
  store({make_session("Expired", 1500, {"x.exe"}, {"youtube.com"})});
  // Two and a half hours after the start, long past the end at 25 minutes.
  clock_->set_wall_ms(static_cast<int64_t>(kSessionStart + 9'000'000));

  const std::vector<ActiveSession> restored = restore();
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0].phase, SessionPhase::completed);
  EXPECT_TRUE(restored[0].recorded);
  auto rows = tallowen::store::recent_focus_events(db(), 10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  // The row carries the session's own end and not the time of the restore, so the statistics show
  // 25 minutes of focus instead of two and a half hours.
  EXPECT_EQ((*rows)[0].ended_at_ms, static_cast<int64_t>(kSessionStart + 1'500'000));
  EXPECT_TRUE((*rows)[0].completed);
  EXPECT_TRUE(shell_.events().empty());
  EXPECT_TRUE(shell_.notifications().empty());
  EXPECT_EQ(info().front(), "restored session 'Expired': expired while away");
  // Completed sessions block nothing: the block is cleared and no order is sent for it.
  EXPECT_EQ(service_->requests(), (std::vector<Request>{request::Clear{}, request::SetApps{}}));
}

// The file learns of the record at once; and a kill before it did (the same file read again) records nothing
// more: with an identity or without, one row per session.
TEST_F(Restore, ASessionThatEndedWhileAwayIsRecordedOnceWhateverTheKill) {
  // Starting one millisecond later gives the two rows a fixed order: the most recent comes first,
  // so "Identified" is expected ahead of "Local" at the end.
  ActiveSession identified = make_session("Identified", 1500, {"x.exe"}, {}, kSessionStart + 1);
  identified.event_identity = tallowen::records::EventIdentity{"user-1", "device-1", "win-1"};
  const std::vector<ActiveSession> stored = {make_session("Local", 1500, {"x.exe"}, {}), identified};
  store(stored);
  clock_->set_wall_ms(static_cast<int64_t>(kSessionStart + 9'000'000));

  ASSERT_EQ(restore().size(), 2u);
  // Reads the file back straight after the restore, with nothing else having written to it in
  // between, so the recorded marks must come from the restore itself.
  const SessionFileContent written = read_session_file_text(tallowen::test::read_file(session_file()));
  ASSERT_EQ(written.sessions.size(), 2u);
  EXPECT_TRUE(written.sessions[0].recorded);
  EXPECT_TRUE(written.sessions[1].recorded);

  // Killed between the insert and the write: the next start reads the file as it was before.
  for (int start = 0; start < 3; ++start) {
    // Puts back the file without the recorded marks. With a fresh state as well, only the rows
    // already in the database can tell the restore that both sessions have been recorded.
    store(stored);
    SessionState again = new_session_state();
    restore_sessions(app_, again);
  }
  auto rows = tallowen::store::recent_focus_events(db(), 10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].name, "Identified");
  EXPECT_EQ((*rows)[1].name, "Local");
}

TEST_F(Restore, ABreakThatEndedWhileAwayResumesFromTheRestore) {
  ActiveSession paused = make_session("Paused", 1500, {"x.exe"}, {"reddit.com"});
  paused.phase = SessionPhase::on_break;
  paused.frozen_remain_seconds = 700;
  // The break ended 100 seconds after the start and the restore comes at 5,000 seconds. The
  // session's planned end at 1,500 seconds has passed too, yet it must not count as expired,
  // because its remaining time was frozen when the break began.
  paused.break_ends_at_ms = kSessionStart + 100'000;
  store({paused});
  const uint64_t now = kSessionStart + 5'000'000;
  clock_->set_wall_ms(static_cast<int64_t>(now));

  const std::vector<ActiveSession> restored = restore();
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0].phase, SessionPhase::running);
  // The frozen 700 seconds start to run at the restore. Counted from the end of the break they
  // would have been used up already.
  EXPECT_EQ(restored[0].ends_at_ms, now + 700'000);
  EXPECT_EQ(restored[0].break_ends_at_ms, 0u);
  EXPECT_EQ(info().front(), "restored session 'Paused' (phase running, 700s remaining)");
}

TEST_F(Restore, AStudyRoomSessionComesBackRunningUntilTheRoomsEnd) {
  ActiveSession room = make_session("Room", 1500, {"x.exe"}, {});
  room.friend_focus_room_id = "r1";
  // The room ends 1,200 seconds after the start. At the restore, 600 seconds in, the stored break
  // still has 300 seconds to go and 900 seconds are frozen.
  room.friend_focus_ends_at_ms = kSessionStart + 1'200'000;
  room.phase = SessionPhase::on_break;
  room.frozen_remain_seconds = 900;
  room.break_ends_at_ms = kSessionStart + 900'000;
  room.breaks_on = true;
  store({room});
  clock_->set_wall_ms(static_cast<int64_t>(kSessionStart + 600'000));

  const std::vector<ActiveSession> restored = restore();
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0].phase, SessionPhase::running);
  // The room's end wins over the frozen time: 600 + 900 seconds would give 1,500, but the session
  // ends with the room at 1,200. The break is dropped and further breaks are turned off.
  EXPECT_EQ(restored[0].ends_at_ms, kSessionStart + 1'200'000);
  EXPECT_FALSE(restored[0].breaks_on);
}

TEST_F(Restore, AHardLockedBreakIsCappedAtAnHour) {
  ActiveSession locked = make_session("Locked", 1500, {"x.exe"}, {});
  locked.hard_lock = true;
  locked.break_len_seconds = 5000;
  // The session without a hard lock has the same break length and keeps it, which shows that the
  // cap of 3,600 seconds depends on the lock.
  ActiveSession open = make_session("Open", 1500, {"x.exe"}, {}, kSessionStart + 1);
  open.break_len_seconds = 5000;
  store({locked, open});
  const std::vector<ActiveSession> restored = restore();
  ASSERT_EQ(restored.size(), 2u);
  EXPECT_EQ(restored[0].break_len_seconds, 3600u);
  EXPECT_EQ(restored[1].break_len_seconds, 5000u);
}

TEST_F(Restore, TheOlderSingleObjectFileReadsAsOneSession) {
  store_text(tallowen::test::read_file(tallowen::test::fixture_path("records/session_single.json")));
  // The remaining time is counted from this reading, so the clock is pinned to keep the 2700s in
  // the log the same on every run.
  clock_->set_wall_ms(1'690'000'000'000);
  const std::vector<ActiveSession> restored = restore();
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0].name, "Reading");
  EXPECT_EQ(restored[0].phase, SessionPhase::running);
  EXPECT_EQ(info().front(), "restored session 'Reading' (phase running, 2700s remaining)");
}

TEST_F(Restore, AFileWithNothingReadableIsKeptAsBadAndReplaced) {
  const std::string prefix = "left out of " + session_file().string() + ": ";
  // Each reason pins the exact position in the text. In the third row the value 1 is the tenth
  // character, hence column 10, and "session 1" counts the elements from one. The first row is a
  // lone object, which is read as the older form of the file, so its error names a field and no
  // session number.
  const struct {
    std::string text;
    std::string reason;
  } table[] = {
      {"{}", "missing field `name` at line 1 column 2"},
      {"not json", "expected value at line 1 column 2"},
      {"[{\"name\":1}]", "session 1: invalid type: integer `1`, expected a string at line 1 column 10"},
      {"7", "invalid type: integer `7`, expected a sequence at line 1 column 1"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.text);
    log_.clear();
    store_text(row.text);
    EXPECT_TRUE(restore().empty());
    // The clock stands still, so the copies share one time stamp. damaged_copy() finds the one
    // from this row because the numbered suffix sorts it last.
    EXPECT_EQ(tallowen::test::read_file(damaged_copy()), row.text);
    // The replacement is a valid empty list, so the same damage is not reported again at the next
    // start.
    EXPECT_EQ(tallowen::test::read_file(session_file()), "[]");
    EXPECT_EQ(warnings(), (std::vector<std::string>{prefix + row.reason, "kept the damaged " + session_file().string() +
                                                                             " as " + damaged_copy().string()}));
  }
  // Each damaged file has a copy of its own, named by its time: none replaced another.
  const std::vector<std::filesystem::path> copies = damaged_copies();
  ASSERT_EQ(copies.size(), std::size(table));
  EXPECT_EQ(copies[0].filename(), "session.json.bad-20231114T221320Z");  // the clock's time, kSessionStart
  // A copy made within the same second gets a number, starting at 2, instead of overwriting the
  // earlier one.
  EXPECT_EQ(copies[1].filename(), "session.json.bad-20231114T221320Z-2");
  for (std::size_t i = 0; i < copies.size(); ++i) EXPECT_EQ(tallowen::test::read_file(copies[i]), table[i].text);
}

// One damaged session among good ones: the good ones, a running hard lock among them, come back and are put in
// force; the log names the damaged one's position and the real error; the file is kept as .bad and replaced.
TEST_F(Restore, EveryReadableSessionSurvivesABadOne) {
  ActiveSession locked = make_session("Locked", 1500, {"game.exe"}, {"video.test"});
  locked.hard_lock = true;
  const ActiveSession later = make_session("Later", 1500, {}, {"news.com"}, kSessionStart + 2);
  // Serializes a list of one and cuts off its brackets, which leaves the bare object for joining
  // by hand.
  const auto element = [](const ActiveSession& session) {
    const std::string list = serialize_session_list({session});
    return list.substr(1, list.size() - 2);
  };
  std::string damaged = element(make_session("Damaged", 1500, {"x.exe"}, {}, kSessionStart + 1));
  // The 20 characters replaced are the quoted key, the colon and the four digits. The result is
  // still valid JSON with a wrong type in one field, so the sessions around it can be parsed.
  damaged.replace(damaged.find("\"total_seconds\":1500"), 20, "\"total_seconds\":\"1500\"");
  const std::string text = "[" + element(locked) + ",\n" + damaged + ",\n" + element(later) + "]";
  store_text(text);

  const std::vector<ActiveSession> restored = restore();
  ASSERT_EQ(restored.size(), 2u);
  EXPECT_EQ(restored[0].name, "Locked");
  EXPECT_TRUE(restored[0].hard_lock);
  EXPECT_EQ(restored[0].phase, SessionPhase::running);
  EXPECT_EQ(restored[1].name, "Later");
  EXPECT_EQ(service_->requests().back(),
            Request(request::SetApps{{AppEnforceEntry{{"game.exe"}, {"video.test"}, 0, kSessionStart + 1'500'000,
                                                      kSessionStart, true},
                                      AppEnforceEntry{{}, {"news.com"}, 0, kSessionStart + 2 + 1'500'000,
                                                      kSessionStart + 2, false}}}));

  // find() counts from zero and the quoted value is six characters long, so adding 6 gives the
  // column, counted from one, of its closing quote.
  const std::size_t column = damaged.find("\"1500\"") + 6;
  EXPECT_EQ(warnings(), (std::vector<std::string>{
                            "left out of " + session_file().string() +
                                ": session 2: invalid type: string \"1500\", expected u32 at line 2 column " +
                                std::to_string(column),
                            "kept the damaged " + session_file().string() + " as " + damaged_copy().string()}));
  EXPECT_EQ(tallowen::test::read_file(damaged_copy()), text);
  // The new file holds the two sessions as restored, while the copy checked above keeps the
  // original text byte for byte, the good sessions included.
  EXPECT_EQ(tallowen::test::read_file(session_file()), serialize_session_list(restored));

  // The next start finds a sound file.
  log_.clear();
  SessionState again = new_session_state();
  restore_sessions(app_, again);
  EXPECT_EQ(again.lock()->sessions.size(), 2u);
  EXPECT_TRUE(warnings().empty());
}

// A byte changed in the name of a key the file always holds: the session is left out (and kept in the copy),
// never read with that key's default, here a session recorded read as one still to record.
TEST_F(Restore, ASessionWithADamagedKeyIsLeftOutNotReadWithADefault) {
  ActiveSession recorded = make_session("Recorded", 1500, {"x.exe"}, {});
  recorded.phase = SessionPhase::completed;
  recorded.recorded = true;
  std::string text = serialize_session_list({recorded, make_session("Live", 1500, {"y.exe"}, {}, kSessionStart + 1)});
  // Both strings are 11 characters long, so one byte of the key changes and the rest of the text
  // stays where it was. The search finds the first session, the one already recorded.
  text.replace(text.find("\"recorded\":true"), 11, "\"recorde!\":");
  store_text(text);

  const std::vector<ActiveSession> restored = restore();
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0].name, "Live");
  ASSERT_EQ(warnings().size(), 2u);
  EXPECT_THAT(warnings()[0], ::testing::StartsWith("left out of " + session_file().string() +
                                                   ": session 1: missing field `recorded` beside the unknown field "
                                                   "\"recorde!\": a damaged key at line 1 column "));
  EXPECT_EQ(tallowen::test::read_file(damaged_copy()), text);
  // A completed session read as not yet recorded would have added a row here.
  EXPECT_EQ(tallowen::store::recent_focus_events(db(), 10)->size(), 0u);
}

// A store in memory does not last: a session that ended while the application was away is recorded into it for
// this run, and stays pending in the session file (even once the window dismissed it), so that the next start
// with a store that lasts records it, once.
TEST_F(Restore, ASessionRecordedIntoAStoreInMemoryIsRecordedOnceByTheNextStartWithAStoreThatLasts) {
  store({make_session("Away", 1500, {"x.exe"}, {"youtube.com"})});
  clock_->set_wall_ms(static_cast<int64_t>(kSessionStart + 9'000'000));
  {
    auto memory = tallowen::store::open_memory_store();
    ASSERT_TRUE(memory) << memory.error();
    tallowen::runtime::App in_memory{shell_, {}};
    // Registered under the same name as the lasting store, so the restore records into this one
    // without being told of any difference.
    in_memory.manage("Db", *memory);
    SessionState first = new_session_state();
    restore_sessions(in_memory, first);
    auto guard = first.lock();
    ASSERT_EQ(guard->sessions.size(), 1u);
    EXPECT_TRUE(guard->sessions[0].recorded);  // for this run: its statistics show it
    EXPECT_EQ(tallowen::store::recent_focus_events(*memory, 10)->size(), 1u);
    // Emptying the list and clearing the file is what dismissing the session amounts to. The file
    // must still hold the pending one afterwards.
    guard->sessions.clear();
    clear_persisted_sessions();
  }
  const SessionFileContent waiting = read_session_file_text(tallowen::test::read_file(session_file()));
  ASSERT_EQ(waiting.sessions.size(), 1u);
  EXPECT_EQ(waiting.sessions[0].phase, SessionPhase::completed);
  EXPECT_FALSE(waiting.sessions[0].recorded);
  ASSERT_TRUE(waiting.sessions[0].pending_event);
  // The pending event keeps the true end of the session, so a later start can record it with the
  // right time however late that start comes.
  EXPECT_EQ(waiting.sessions[0].pending_event->ended_at_ms, kSessionStart + 1'500'000);

  // Two starts with the store that lasts: the first records it at its first phase step, the second finds it done.
  for (int start = 0; start < 2; ++start) {
    SessionState next = new_session_state();
    restore_sessions(app_, next);
    auto guard = next.lock();
    // The restore alone is not enough here: the pending record is written by a phase step, and
    // persist_sessions then puts the recorded mark into the file for the second round.
    advance_all_sessions(app_, *guard, kSessionStart + 9'000'500);
    persist_sessions(guard->sessions);
  }
  const auto rows = tallowen::store::recent_focus_events(db(), 10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].name, "Away");
  EXPECT_EQ((*rows)[0].ended_at_ms, static_cast<int64_t>(kSessionStart + 1'500'000));
  const SessionFileContent done = read_session_file_text(tallowen::test::read_file(session_file()));
  ASSERT_EQ(done.sessions.size(), 1u);
  EXPECT_TRUE(done.sessions[0].recorded);
}

// A list cut short keeps the sessions before the cut; the log says where the file ends and how many sessions
// were read, and names a session left out only where one was.
TEST_F(Restore, ACutShortListKeepsTheSessionsBeforeTheCut) {
  const std::string whole =
      serialize_session_list({make_session("First", 1500, {"a.exe"}, {}), make_session("Second", 1500, {"b.exe"}, {},
                                                                                            kSessionStart + 1)});
  // The first cut falls 25 characters past the 15 of the second session's name field, still inside
  // that object. The second removes the closing bracket alone, so both sessions are whole and none
  // is left out. The third stops after the first two letters of "First".
  const struct {
    const char* name;
    std::string cut;
    std::vector<std::string> restored;
    std::string summary;  // after "it ends early, at byte N, "
    bool one_left_out;  // the session the cut falls in
  } table[] = {
      {"inside the second session", whole.substr(0, whole.find("\"name\":\"Second\"") + 40), {"First"},
       "and what followed the last session read is lost: 1 session(s) read, 1 unreadable", true},
      {"after the last session", whole.substr(0, whole.size() - 1), {"First", "Second"},
       "and what followed the last session read is lost: 2 session(s) read, 0 unreadable", false},
      {"inside the first session", whole.substr(0, whole.find("\"name\":\"First\"") + 10), {},
       "before any session could be read: 0 session(s) read, 1 unreadable", true},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    log_.clear();
    store_text(row.cut);
    // Copies of earlier rows are removed so that the copy found below belongs to this row. The
    // list is complete before the loop starts, so deleting does not disturb the directory scan.
    for (const std::filesystem::path& copy : damaged_copies()) std::filesystem::remove(copy);
    std::vector<std::string> names;
    for (const ActiveSession& session : restore()) names.push_back(session.name);
    EXPECT_EQ(names, row.restored);
    const std::vector<std::string> lines = warnings();
    // The summary comes first and the notice about the kept copy last. A line for a session left
    // out stands between them where the cut falls inside a session.
    ASSERT_EQ(lines.size(), row.one_left_out ? 3u : 2u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(lines[0].starts_with("session file " + session_file().string() + " is damaged (EOF while parsing "))
        << lines[0];
    EXPECT_TRUE(lines[0].ends_with("): it ends early, at byte " + std::to_string(row.cut.size()) + ", " + row.summary))
        << lines[0];
    if (lines.size() == 3) {
      EXPECT_TRUE(lines[1].starts_with("left out of " + session_file().string() + ": session ")) << lines[1];
    }
    EXPECT_EQ(lines.back(), "kept the damaged " + session_file().string() + " as " + damaged_copy().string());
    EXPECT_EQ(tallowen::test::read_file(damaged_copy()), row.cut);
  }
}

TEST_F(Restore, SessionsThatBlockNothingAreDropped) {
  // Names that are blank or empty do not count as applications, so the first session has neither
  // an application nor a site to block.
  store({make_session("Empty", 1500, {" ", ""}, {}), make_session("Kept", 1500, {}, {"news.com"}, kSessionStart + 1)});
  const std::vector<ActiveSession> restored = restore();
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0].name, "Kept");
  EXPECT_EQ(warnings(), std::vector<std::string>{"dropping restored session 'Empty': nothing to block"});
}

TEST_F(Restore, ABusyOrUpdatingStateDefersTheRestore) {
  store({make_session("Live", 1500, {"x.exe"}, {})});
  {
    // The lock is held by the same thread that calls the restore, so the restore must give up when
    // it cannot get the lock. Waiting for it would hang the test.
    auto held = state_.lock();
    restore_sessions(app_, state_);
  }
  state_.updating().store(true);
  restore_sessions(app_, state_);
  EXPECT_EQ(warnings(), (std::vector<std::string>{"session restore deferred: session state busy during restore",
                                                  "session restore deferred: Tallowen is updating. Please try again "
                                                  "in a moment."}));
  EXPECT_TRUE(state_.lock()->sessions.empty());
  // A deferred restore sends nothing, not even the Clear that goes out when there is no session
  // file, so whatever the service enforces stays as it is.
  EXPECT_TRUE(service_->requests().empty());
}

}  // namespace
