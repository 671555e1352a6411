// The weekly schedule runner over the real session engine: passes driven by the test clock, no sleeping.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "integration/session/engine_env.hpp"
#include "integration/store/db_test_support.hpp"
#include "runtime/recording_shell.hpp"
#include "session/commands.hpp"
#include "session/peers.hpp"
#include "platform/fake/process_table.hpp"
#include "session/schedule_runner.hpp"
#include "session/tick.hpp"
#include "store/kv.hpp"
#include "session/restore.hpp"
#include "support/scoped_env.hpp"

namespace {

using namespace tallowen::session;
using nlohmann::json;
using tallowen::platform::LogLevel;

constexpr int64_t kMonday = 1'715'558'400'000;  // Monday 13 May 2024, 00:00 UTC
constexpr int64_t kSecond = 1000;

// Gives milliseconds since the epoch. The parts are simply added, so a negative hour reaches into
// the day before: at(-1, 0, 0, day) is 23:00 UTC on the previous evening.
int64_t at(int hour, int minute, int second = 0, int64_t day = kMonday) {
  return day + ((hour * 60 + minute) * 60 + second) * kSecond;
}

// Fixture with a signed-in account, two blocklists and one runner that lives as long as the test.
// Tests write their schedule into the store, and each pass reads it at the time the clock shows.
class ScheduleRunnerTest : public tallowen::test::EngineTest {
 protected:
  ScheduleRunnerTest() {
    // With the offset fixed at zero, local time equals UTC and at(9, 0) is minute 540 of the local
    // day. Tests about time zones need a clock of their own.
    clock_->set_fixed_utc_offset(0);
    sign_in();
    // The first list has a name and an application, the second has a site and no name. The missing
    // name matters for the fallback to "Focus".
    store("blocklists", json::array({{{"id", "bl-1"}, {"name", "Games"}, {"appIds", {"game.exe"}}, {"sites", json::array()}},
                                     {{"id", "bl-2"}, {"appIds", json::array()}, {"sites", {"example.test"}}}}));
  }

  void store(const std::string& key, const json& value) {
    // The lock is held for this one write and released on return, before a pass needs the store.
    const tallowen::store::DbLock lock = tallowen::store::lock_db(db());
    ASSERT_TRUE(tallowen::store::kv_set_json(lock.connection(), key, value));
  }
  // One weekly block on Monday (day 1) unless told otherwise.
  static json block(std::string id, int start, int end, json extra = json::object()) {
    // Start and end are minutes since local midnight, so 540 to 600 is 09:00 to 10:00.
    json made = {{"id", id}, {"day", 1}, {"start", start}, {"end", end}, {"bl", "bl-1"}, {"hard", false}};
    // Values in extra replace the defaults of the same key, such as another day, and add keys that
    // are not there, such as a title.
    made.update(extra);
    return made;
  }
  // A fresh start of the day for the cases of a table: what the runners remembered is forgotten.
  void forget_started_blocks() { exec("DELETE FROM kv WHERE key = 'schedule_started'"); }
  void pass_at(int64_t wall_ms) {
    clock_->set_wall_ms(wall_ms);
    runner_.run_pass();
  }
  // The runner's own lines, which share the session engine's log target.
  std::vector<std::string> infos() const { return runner_lines(LogLevel::info); }
  std::vector<std::string> warnings() const { return runner_lines(LogLevel::warn); }
  std::vector<std::string> runner_lines(LogLevel level) const {
    std::vector<std::string> lines;
    for (std::string& line : log_.messages(level, "tallowen::session")) {
      if (line.starts_with("schedule: ")) lines.push_back(std::move(line));
    }
    return lines;
  }

  // The engine's own start, with a hook that can refuse in its place.
  std::optional<std::string> refuse_with_;
  // The hook looks at refuse_with_ when it is called, so a test can change the answer between two
  // passes of the same runner. The runner stands last because its hook uses the member above.
  ScheduleRunner runner_{app_, state_, [this](tallowen::runtime::App& app, const SessionState& state,
                                              tallowen::records::StartSessionInput input) -> tallowen::Result<SessionView> {
                           if (refuse_with_) return tallowen::fail(*refuse_with_);
                           return start_focus_session(app, state, std::move(input), std::nullopt);
                         }};
};

TEST_F(ScheduleRunnerTest, ADueBlockStartsOnceForTheRestOfTheBlock) {
  struct Case {
    const char* label;
    int64_t first_pass;
    std::optional<uint64_t> total_seconds;
  };
  // The session gets what is left of the block: from 09:30:20 to 10:00 that is 29 minutes and 40
  // seconds, or 1780. Sixty seconds are still enough for a start, 59 are not.
  const Case cases[] = {
      {"at the block's start", at(9, 0), 3600},
      {"started inside the block", at(9, 30, 20), 1780},
      {"a minute before the end", at(9, 59), 60},
      {"59 seconds before the end", at(9, 59, 1), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    state_.lock()->sessions.clear();
    // The memory of started blocks is kept in the store, so a new runner alone would still treat
    // wk-1 as started by the case before.
    forget_started_blocks();
    // A runner also remembers during its run which blocks it has dealt with, so each case needs a
    // new one.
    ScheduleRunner runner(app_, state_, [](tallowen::runtime::App& app, const SessionState& state,
                                           tallowen::records::StartSessionInput input) {
      return start_focus_session(app, state, std::move(input), std::nullopt);
    });
    store("schedules", json::array({block("wk-1", 540, 600)}));
    clock_->set_wall_ms(c.first_pass);
    runner.run_pass();
    // The second pass must leave the session of the first alone. The total checked below is still
    // the one computed at the first pass.
    clock_->set_wall_ms(c.first_pass + 5 * kSecond);
    runner.run_pass();
    const auto list = sessions();
    ASSERT_EQ(list.size(), c.total_seconds ? 1u : 0u);
    if (c.total_seconds) {
      EXPECT_EQ(list[0].total_seconds, *c.total_seconds);
      EXPECT_EQ(list[0].name, "Games");
      EXPECT_EQ(list[0].origin_event_id, "wk-1");
    }
  }
}

TEST_F(ScheduleRunnerTest, TheHardBlockGoesFirstAndTheOtherRetriesWhileBusy) {
  // At 09:40 both blocks are due. The soft one is listed first and began half an hour earlier, yet
  // the hard one is started, for the 80 minutes up to 11:00, which are the 4800s in the log.
  store("schedules", json::array({block("soft", 540, 660), block("hard", 570, 660, {{"hard", true}})}));
  pass_at(at(9, 40));
  ASSERT_EQ(sessions().size(), 1u);
  EXPECT_EQ(sessions()[0].origin_event_id, "hard");
  EXPECT_TRUE(sessions()[0].hard_lock);
  pass_at(at(9, 40, 5));
  pass_at(at(9, 40, 10));
  EXPECT_EQ(sessions().size(), 1u);
  // Three passes leave one start and two retry lines. Both blocks appear as 'Games' because
  // neither has a title and they share a blocklist.
  EXPECT_EQ(infos(), (std::vector<std::string>{"schedule: auto-started 'Games' for 4800s (hard_lock=true)",
                                               "schedule: block 'Games' due but a session is running — will retry",
                                               "schedule: block 'Games' due but a session is running — will retry"}));
}

TEST_F(ScheduleRunnerTest, RefusalsForARunningSessionOrAnUpdateAreRetriedOthersEndTheDay) {
  store("schedules", json::array({block("wk-1", 540, 600)}));
  // These three answers mean that the moment is wrong and not the block, so the block stays due
  // and the pass at 09:01 can start it.
  for (const char* retried : {"busy", "locked_in", "Tallowen is updating. Please try again in a moment."}) {
    refuse_with_ = retried;
    pass_at(at(9, 0));
  }
  refuse_with_.reset();
  pass_at(at(9, 1));
  EXPECT_EQ(sessions().size(), 1u);

  state_.lock()->sessions.clear();
  // A new id and new times, 10:20 to 11:00, so nothing remembered about wk-1 touches this block.
  store("schedules", json::array({block("wk-2", 620, 660)}));
  refuse_with_ = "account_not_reconciled";
  pass_at(at(10, 20));
  refuse_with_.reset();
  // The refusal is gone by now, but the runner has finished with the block and does not ask again.
  pass_at(at(10, 21));
  EXPECT_TRUE(sessions().empty());
  // The log was not cleared in between, so this also shows that the three retried refusals gave no
  // warning.
  EXPECT_EQ(warnings(), std::vector<std::string>{"schedule: failed to auto-start 'Games': account_not_reconciled"});
}

TEST_F(ScheduleRunnerTest, TodaysOverrideReplacesTheWeekdaysBlocks) {
  store("schedules", json::array({block("wk-1", 540, 600)}));
  struct Case {
    const char* label;
    json override_value;
    std::optional<std::string> origin;  // of the started session; none: the override started it
    bool starts;
  };
  // Each case is tried at 09:10, minute 550, when the weekly block is due. An override for today
  // takes over even if its own window, 900 to 960, is not open yet: then nothing starts. One dated
  // yesterday, a null and an unreadable value are ignored, and the weekly block runs.
  const Case cases[] = {
      {"dated today, outside its window", {{"date", "2024-05-13"}, {"id", "ov"}, {"start", 900}, {"end", 960}, {"bl", "bl-1"}}, {}, false},
      {"dated today, due", {{"date", "2024-05-13"}, {"id", "ov"}, {"start", 500}, {"end", 700}, {"bl", "bl-1"}}, {}, true},
      {"dated yesterday", {{"date", "2024-05-12"}, {"id", "ov"}, {"start", 500}, {"end", 700}, {"bl", "bl-1"}}, "wk-1", true},
      {"null", nullptr, "wk-1", true},
      {"unreadable", "garbage", "wk-1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    state_.lock()->sessions.clear();
    forget_started_blocks();
    store("schedule_override", c.override_value);
    ScheduleRunner runner(app_, state_, [](tallowen::runtime::App& app, const SessionState& state,
                                           tallowen::records::StartSessionInput input) {
      return start_focus_session(app, state, std::move(input), std::nullopt);
    });
    clock_->set_wall_ms(at(9, 10));
    runner.run_pass();
    const auto list = sessions();
    ASSERT_EQ(list.size(), c.starts ? 1u : 0u);
    if (c.starts) {
      // A session started by the override carries no origin id, so an empty optional is the
      // expected value there.
      EXPECT_EQ(list[0].origin_event_id, c.origin);
    }
  }
}

TEST_F(ScheduleRunnerTest, NamesAndInvitationsFollowTheBlock) {
  store("invite_targets", json::array({"dev-2"}));
  // A title is used as it is, a blank one gives way to the blocklist's name, and a blocklist
  // without a name leaves "Focus". The three blocks follow each other without a gap, so one pass
  // at the start of each finds exactly one due.
  store("schedules", json::array({block("titled", 540, 560, {{"title", "Deep work"}, {"deviceIds", json::array()}}),
                                  block("blank", 560, 580, {{"title", "   "}}),
                                  block("unnamed", 580, 600, {{"bl", "bl-2"}})}));
  std::vector<std::string> names;
  for (int64_t minute : {0, 20, 40}) {
    // The previous session would still count as running and keep the next block waiting.
    state_.lock()->sessions.clear();
    pass_at(at(9, static_cast<int>(minute)));
    for (const auto& session : sessions()) names.push_back(session.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Deep work", "Games", "Focus"}));
  std::lock_guard lock(peers_->mutex);
  // An empty deviceIds list is a choice and overrides the stored invite targets. The two blocks
  // without the key fall back to them.
  ASSERT_EQ(peers_->invites.size(), 2u);  // the block with deviceIds [] invites nobody
  for (const auto& invite : peers_->invites)
    EXPECT_EQ(invite.target_device_ids, std::vector<std::string>{"dev-2"});
}

TEST_F(ScheduleRunnerTest, ABlockWithoutTargetsIsSkippedForTheDayAndWarnedOnce) {
  store("schedules", json::array({block("gone", 540, 600, {{"bl", "deleted"}, {"title", "Reading"}})}));
  pass_at(at(9, 0));
  // Five seconds later the block is still within its window, but the list of warnings does not
  // grow.
  pass_at(at(9, 0, 5));
  EXPECT_TRUE(sessions().empty());
  // One pass gives both lines: the missing blocklist leaves no targets, and a soft block without
  // targets is then skipped. The title names it, since there is no list to take a name from.
  EXPECT_EQ(warnings(), (std::vector<std::string>{
                            "schedule: blocklist 'deleted' not found — starting with no targets",
                            "schedule: soft block 'Reading' has no targets (blocklist missing/empty) — skipping"}));
}

TEST_F(ScheduleRunnerTest, NothingStartsWithSchedulesOffOrSignedOut) {
  store("schedules", json::array({block("wk-1", 540, 600)}));
  store("schedule_active", false);
  pass_at(at(9, 0));
  // The switch is turned on again before the account is removed, so one condition at a time is
  // broken.
  store("schedule_active", true);
  {
    const tallowen::store::DbLock lock = tallowen::store::lock_db(db());
    ASSERT_TRUE(tallowen::store::delete_account_row(lock.connection()));
  }
  pass_at(at(9, 0, 5));
  EXPECT_TRUE(sessions().empty());
}

TEST_F(ScheduleRunnerTest, MidnightForgetsTheStartedBlocksAndBlocksNeverSpanIt) {
  // The third block would run from 23:00 to 01:00. Its end lies before its start, and such a block
  // is not carried over into the next day.
  store("schedules", json::array({block("mon", 0, 30), block("tue", 0, 30, {{"day", 2}}),
                                  block("late", 1380, 60, {{"day", 2}})}));
  pass_at(at(0, 0));
  ASSERT_EQ(sessions().size(), 1u);
  state_.lock()->sessions.clear();
  pass_at(at(0, 0, 10, kMonday + 86'400'000));
  ASSERT_EQ(sessions().size(), 1u);
  EXPECT_EQ(sessions()[0].origin_event_id, "tue");
  state_.lock()->sessions.clear();
  // Inside the late block's hours if it were read as crossing midnight, and still nothing starts.
  pass_at(at(23, 30, 0, kMonday + 86'400'000));
  EXPECT_TRUE(sessions().empty());
}

// One launch of the application over the same data: its own store connection, the sessions restored from the
// session file, and a fresh schedule runner.
struct Launch {
  // Failure is thrown because gtest's fatal assertions return from the function and cannot be used
  // in a constructor. The store and the peers are registered before the restore, which works
  // through the app.
  Launch(const std::filesystem::path& store_folder, const std::shared_ptr<tallowen::test::RecordingPeers>& peers) {
    auto db = tallowen::store::open_db_in(store_folder);
    if (!db) throw std::runtime_error(db.error());
    app.manage("Db", *db);
    app.manage("SessionPeers", SessionPeers{.remote_end = peers, .invites = peers, .rooms = peers});
    restore_sessions(app, state);
  }
  std::vector<SessionView> sessions() { return list_sessions(app, state); }

  tallowen::runtime::RecordingShell shell;
  // Members are built in the order they are declared, so the app and the state exist before the
  // runner that is made from them.
  tallowen::runtime::App app{shell, {}};
  SessionState state = new_session_state();
  std::optional<std::string> refuse_with;  // the start's answer in place of the engine's
  // The hook captures this, so a Launch has to stay where it was built and must not be copied or
  // moved.
  ScheduleRunner runner{app, state,
                        [this](tallowen::runtime::App& runner_app, const SessionState& sessions,
                               tallowen::records::StartSessionInput input) -> tallowen::Result<SessionView> {
                          if (refuse_with) return tallowen::fail(*refuse_with);
                          return start_focus_session(runner_app, sessions, std::move(input), std::nullopt);
                        }};
};

TEST_F(ScheduleRunnerTest, ABlockTheUserEndedStaysEndedThroughRestartsAndStartsOnceTheNextDay) {
  const int64_t tuesday = kMonday + 86'400'000;
  // Both days use the same id and the same times, 14:30 to 15:30, so the date alone can tell
  // Tuesday's block from Monday's.
  store("schedules", json::array({block("wk-1", 870, 930), block("wk-1", 870, 930, {{"day", 2}})}));
  const auto pass = [&](Launch& launch, int64_t wall_ms) {
    clock_->set_wall_ms(wall_ms);
    launch.runner.run_pass();
  };
  // A failed assertion in here leaves this lambda and not the test that called it.
  const auto end_by_user = [&](Launch& launch) {
    const auto running = launch.sessions();
    ASSERT_EQ(running.size(), 1u);
    ASSERT_TRUE(stop_session(launch.app, launch.state, {{"id", running[0].id}}));
    ASSERT_TRUE(launch.sessions().empty());
  };

  {
    // Opens the folder behind the fixture's own store, so the schedule written above is visible to
    // the launch.
    Launch first(root() / "store", peers_);
    pass(first, at(14, 30));
    ASSERT_EQ(first.sessions().size(), 1u);
    EXPECT_EQ(first.sessions()[0].origin_event_id, "wk-1");
    clock_->set_wall_ms(at(14, 33));
    end_by_user(first);
    pass(first, at(14, 33, 5));
    EXPECT_TRUE(first.sessions().empty());
  }
  // The three times all lie inside the block. Each launch has a new runner with nothing in its own
  // memory, so only the entry on disk can keep the block from starting again.
  for (const int64_t restart : {at(14, 39), at(14, 40), at(15, 20)}) {
    SCOPED_TRACE(restart);
    Launch again(root() / "store", peers_);
    pass(again, restart);
    pass(again, restart + 5 * kSecond);
    EXPECT_TRUE(again.sessions().empty());
  }

  Launch next_day(root() / "store", peers_);
  pass(next_day, at(14, 30, 0, tuesday));
  ASSERT_EQ(next_day.sessions().size(), 1u);
  EXPECT_EQ(next_day.sessions()[0].total_seconds, 3600u);
  end_by_user(next_day);
  pass(next_day, at(14, 31, 0, tuesday));
  EXPECT_TRUE(next_day.sessions().empty());
  // The launches share one log: two starts in all, one for each day, over five launches.
  EXPECT_EQ(infos(), (std::vector<std::string>{"schedule: auto-started 'Games' for 3600s (hard_lock=false)",
                                               "schedule: auto-started 'Games' for 3600s (hard_lock=false)"}));
}

// Only a start is remembered on disk: a block whose start failed, or that was passed over for want of targets or
// of time, is left alone for the rest of the run and tried again by the next one.
TEST_F(ScheduleRunnerTest, ABlockThatDidNotStartIsTriedAgainAfterARestartOnly) {
  const json games = {{"id", "bl-1"}, {"name", "Games"}, {"appIds", {"game.exe"}}, {"sites", json::array()}};
  struct Case {
    const char* label;
    json block;
    std::optional<std::string> refusal;  // the start's answer in the first run
    int64_t first_pass;
    int64_t restart;
    std::optional<uint64_t> total_seconds;  // of the session the restart starts; none: nothing starts
  };
  // A restart at 09:10 leaves 50 minutes of the block, hence 3000 seconds. In the last case 30
  // seconds are left at the restart, again under the minimum of 60, so trying again changes
  // nothing.
  const Case cases[] = {
      {"its start failed", block("wk-1", 540, 600), "account_not_reconciled", at(9, 0), at(9, 10), 3000},
      {"its blocklist was missing", block("wk-1", 540, 600, {{"bl", "later"}}), std::nullopt, at(9, 0), at(9, 10),
       3000},
      {"it was seen in its last 59 seconds", block("wk-1", 540, 600), std::nullopt, at(9, 59, 1), at(9, 59, 30),
       std::nullopt},
  };
  const auto pass = [&](Launch& launch, int64_t wall_ms) {
    clock_->set_wall_ms(wall_ms);
    launch.runner.run_pass();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    forget_started_blocks();
    // Resets the lists for each case, so the blocklist "later" is missing again until the middle
    // of the first run.
    store("blocklists", json::array({games}));
    store("schedules", json::array({c.block}));
    {
      Launch first(root() / "store", peers_);
      first.refuse_with = c.refusal;
      pass(first, c.first_pass);
      // Mended meanwhile: a start would succeed now, but this run has dealt with the block.
      first.refuse_with.reset();
      json later = games;
      later["id"] = "later";
      store("blocklists", json::array({games, later}));
      pass(first, c.first_pass + 5 * kSecond);
      EXPECT_TRUE(first.sessions().empty());
      const tallowen::store::DbLock lock = tallowen::store::lock_db(db());
      // The first run has dealt with the block in its own memory, but nothing may reach the store,
      // or the restart could not try again.
      EXPECT_TRUE(tallowen::store::load_started_blocks(lock.connection(), "user-1", "2024-05-13").empty());
    }
    Launch again(root() / "store", peers_);
    pass(again, c.restart);
    const auto started = again.sessions();
    ASSERT_EQ(started.size(), c.total_seconds ? 1u : 0u);
    // Nothing was started, so there is no session to stop and no start to be remembered.
    if (!c.total_seconds) continue;
    EXPECT_EQ(started[0].total_seconds, *c.total_seconds);
    // Started now, and so remembered through the next restart.
    ASSERT_TRUE(stop_session(again.app, again.state, {{"id", started[0].id}}));
    Launch third(root() / "store", peers_);
    pass(third, c.restart + 5 * kSecond);
    // The session was stopped before this launch, so the block stays quiet because its start was
    // remembered and not because a session is in the way.
    EXPECT_TRUE(third.sessions().empty());
  }
}

TEST_F(ScheduleRunnerTest, TheMemoryBelongsToTheAccountAndTheDay) {
  store("schedules", json::array({block("wk-1", 540, 600)}));
  pass_at(at(9, 0));
  ASSERT_EQ(sessions().size(), 1u);
  state_.lock()->sessions.clear();

  // Another account signed in on this computer the same day has its own memory.
  {
    const tallowen::store::DbLock lock = tallowen::store::lock_db(db());
    // The account row and the owner of the data change under one lock, so no pass can see one
    // without the other.
    ASSERT_TRUE(tallowen::store::save_account_row(lock.connection(), "user-2", "two@example.test"));
    ASSERT_TRUE(tallowen::store::store_data_owner(lock.connection(), "user-2"));
  }
  // The same block on the same day starts again, since the entry made at 09:00 belongs to user-1.
  pass_at(at(9, 10));
  ASSERT_EQ(sessions().size(), 1u);
  state_.lock()->sessions.clear();

  const tallowen::store::DbLock lock = tallowen::store::lock_db(db());
  // An entry joins the block's id with its start and end minute.
  EXPECT_EQ(tallowen::store::load_started_blocks(lock.connection(), "user-1", "2024-05-13"),
            std::vector<std::string>{"wk-1#540#600"});
  EXPECT_EQ(tallowen::store::load_started_blocks(lock.connection(), "user-2", "2024-05-13"),
            std::vector<std::string>{"wk-1#540#600"});
  EXPECT_TRUE(tallowen::store::load_started_blocks(lock.connection(), "user-1", "2024-05-14").empty());
  // A later day's memory drops the other days' entries.
  ASSERT_TRUE(tallowen::store::remember_started_block(lock.connection(), "user-1", "2024-05-14", "wk-9#0#60"));
  // The comparison covers the whole stored value, so user-2's entry for the 13th is gone too,
  // although the new entry was made for user-1.
  EXPECT_EQ(tallowen::store::kv_get_json(lock.connection(), "schedule_started"),
            json({{"user-1", {{"day", "2024-05-14"}, {"blocks", {"wk-9#0#60"}}}}}));
}

constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kParisSpring = 1'806'192'000'000;    // Sunday 28 March 2027, 00:00 UTC: 02:00 CET is 03:00 CEST
constexpr int64_t kParisAutumn = 1'824'940'800'000;    // Sunday 31 October 2027, 00:00 UTC: 03:00 CEST is 02:00 CET
constexpr int64_t kNewYorkSpring = 1'804'982'400'000;  // Sunday 14 March 2027, 00:00 UTC: 02:00 EST is 03:00 EDT
constexpr int64_t kNewYorkAutumn = 1'825'545'600'000;  // Sunday 7 November 2027, 00:00 UTC: 02:00 EDT is 01:00 EST

// A block lasts until the wall clock shows its end, on the days the clocks change too: longer or shorter than
// its minutes say, and through the repeated autumn hour.
TEST_F(ScheduleRunnerTest, ABlockEndsWhenTheWallClockShowsItsEndOnDaylightSavingDays) {
  // A time in the skipped hour counts as the moment of the change. In Paris a start at 02:30
  // becomes 03:00, so a block to 03:30 lasts 30 minutes, and a block from 01:30 to 02:30 ends
  // after 30 minutes when the clock jumps.
  struct Case {
    const char* label;
    const char* zone;
    int start;  // minutes since local midnight
    int end;
    int64_t first_pass;  // UTC
    // Real seconds, which differ from the minutes between start and end when the block crosses a
    // change.
    uint32_t total_seconds;
  };
  // In Paris 01:00 to 04:00 runs from 00:00 to 02:00 UTC in spring, two hours, and from 23:00 to
  // 03:00 UTC in autumn, four hours. An end within the repeated hour counts at its first showing:
  // 01:30 to 02:30 is one hour. A block that lies inside the repeated hour can start in either
  // showing and lasts its 30 minutes from there.
  const Case cases[] = {
      {"Paris spring, before the change", "Europe/Paris", 0, 90, at(-1, 0, 0, kParisSpring), 90 * 60},
      {"Paris spring, across the change", "Europe/Paris", 60, 240, at(0, 0, 0, kParisSpring), 2 * 3600},
      {"Paris spring, starting in the skipped hour: 03:00 to 03:30", "Europe/Paris", 150, 210,
       at(1, 0, 0, kParisSpring), 30 * 60},
      {"Paris spring, ending in the skipped hour: at the change", "Europe/Paris", 90, 150, at(0, 30, 0, kParisSpring),
       30 * 60},
      {"Paris spring, after the change", "Europe/Paris", 180, 240, at(1, 0, 0, kParisSpring), 3600},
      {"Paris autumn, across the change", "Europe/Paris", 60, 240, at(-1, 0, 0, kParisAutumn), 4 * 3600},
      {"Paris autumn, through the repeated hour", "Europe/Paris", 120, 180, at(0, 0, 0, kParisAutumn), 2 * 3600},
      {"Paris autumn, inside the repeated hour, its first time", "Europe/Paris", 135, 165,
       at(0, 15, 0, kParisAutumn), 30 * 60},
      {"Paris autumn, inside the repeated hour, its second time", "Europe/Paris", 135, 165,
       at(1, 15, 0, kParisAutumn), 30 * 60},
      {"Paris autumn, ending in the repeated hour", "Europe/Paris", 90, 150, at(-1, 30, 0, kParisAutumn), 3600},
      {"Paris autumn, after the change", "Europe/Paris", 180, 240, at(2, 0, 0, kParisAutumn), 3600},
      {"New York spring, across the change", "America/New_York", 60, 240, at(6, 0, 0, kNewYorkSpring), 2 * 3600},
      {"New York spring, starting in the skipped hour", "America/New_York", 150, 210, at(7, 0, 0, kNewYorkSpring),
       30 * 60},
      {"New York spring, before the change", "America/New_York", 0, 90, at(5, 0, 0, kNewYorkSpring), 90 * 60},
      {"New York autumn, across the change", "America/New_York", 60, 240, at(5, 0, 0, kNewYorkAutumn), 4 * 3600},
      {"New York autumn, through the repeated hour", "America/New_York", 60, 120, at(5, 0, 0, kNewYorkAutumn),
       2 * 3600},
      {"New York autumn, inside the repeated hour, its second time", "America/New_York", 75, 105,
       at(6, 15, 0, kNewYorkAutumn), 30 * 60},
      {"New York autumn, after the change", "America/New_York", 120, 180, at(7, 0, 0, kNewYorkAutumn), 3600},
  };
  tallowen::test::ScopedEnvironment environment;
  // The fixture's clock has its offset fixed at zero and would ignore the zone. This one has no
  // fixed offset, so its local time follows TZ.
  clock_ = std::make_shared<tallowen::platform::TestClock>(0);
  const tallowen::test::ScopedClock clock_guard(clock_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    environment.set("TZ", c.zone);
    state_.lock()->sessions.clear();
    forget_started_blocks();
    ScheduleRunner runner(app_, state_, [](tallowen::runtime::App& app, const SessionState& state,
                                           tallowen::records::StartSessionInput input) {
      return start_focus_session(app, state, std::move(input), std::nullopt);
    });
    // Day 0 is Sunday. It is matched against the local date, so a first pass at 23:00 UTC on
    // Saturday already falls on the Paris Sunday.
    store("schedules", json::array({block("sun", c.start, c.end, {{"day", 0}})}));
    clock_->set_wall_ms(c.first_pass);
    runner.run_pass();
    const auto list = sessions();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].total_seconds, c.total_seconds);
    // The stored end must agree with the length, so that the session stops at the right moment and
    // not just shows the right total.
    EXPECT_EQ(list[0].ends_at_ms, static_cast<uint64_t>(c.first_pass) + c.total_seconds * 1000ull);
  }
}

// The block 01:00-04:00 in Paris, through the engine's own passes: it still blocks at 03:59:59 on the wall clock
// and has ended at 04:00, on both days the clocks change.
TEST_F(ScheduleRunnerTest, TheParisBlockFromOneToFourEndsAtFourOnBothChangeDays) {
  const tallowen::store::test::ScopedTimeZone zone("Europe/Paris");
  clock_ = std::make_shared<tallowen::platform::TestClock>(0);
  const tallowen::test::ScopedClock clock_guard(clock_);
  tallowen::platform::FakeProcessTable processes;
  // The ticker works on an empty process table and an empty list of redirects, which leaves the
  // passing of time as the one thing that can change the session.
  SessionTicker ticker(app_, state_, processes, [] { return std::vector<tallowen::friction::RedirectRecord>{}; });
  store("schedules", json::array({block("sun", 60, 240, {{"day", 0}, {"hard", true}})}));
  // The same hours on the wall clock span two real hours in March and four in October.
  const struct {
    const char* label;
    int64_t one_o_clock;   // 01:00 local, UTC
    int64_t four_o_clock;  // 04:00 local, UTC
  } days[] = {
      {"28 March 2027, 02:00 CET is 03:00 CEST", at(0, 0, 0, kParisSpring), at(2, 0, 0, kParisSpring)},
      {"31 October 2027, 03:00 CEST is 02:00 CET", at(-1, 0, 0, kParisAutumn), at(3, 0, 0, kParisAutumn)},
  };
  for (const auto& day : days) {
    SCOPED_TRACE(day.label);
    // The started blocks need not be forgotten here, because the two days have different dates.
    state_.lock()->sessions.clear();
    pass_at(day.one_o_clock);
    ASSERT_EQ(sessions().size(), 1u);
    // Every five minutes of the block the runner and the tick pass; the session runs throughout, never twice.
    for (int64_t wall = day.one_o_clock; wall < day.four_o_clock; wall += 5 * kMinute) {
      pass_at(wall);
      clock_->set_wall_ms(wall);
      ticker.run_pass();
      ASSERT_EQ(sessions().size(), 1u);
      ASSERT_EQ(sessions()[0].phase, SessionPhase::running) << "at " << wall;
    }
    clock_->set_wall_ms(day.four_o_clock - kSecond);
    ticker.run_pass();
    EXPECT_EQ(sessions()[0].phase, SessionPhase::running);
    // Checks the premise of the test: the instant one second before the end really reads 03:59:59
    // in Paris.
    const tallowen::platform::LocalTime last_second = clock_->local_time(day.four_o_clock - kSecond);
    EXPECT_EQ(std::make_tuple(last_second.hour, last_second.minute, last_second.second), std::make_tuple(3, 59, 59));
    clock_->set_wall_ms(day.four_o_clock);
    ticker.run_pass();
    EXPECT_NE(sessions()[0].phase, SessionPhase::running);
    EXPECT_EQ(sessions()[0].ends_at_ms, static_cast<uint64_t>(day.four_o_clock));
    const tallowen::platform::LocalTime end = clock_->local_time(day.four_o_clock);
    EXPECT_EQ(std::make_tuple(end.hour, end.minute), std::make_tuple(4, 0));
    // The runner gets one more pass after the end and must not open the block again.
    pass_at(day.four_o_clock + 5 * kSecond);
    for (const auto& session : sessions()) EXPECT_NE(session.phase, SessionPhase::running);
  }
}

// The system's zone changes under the running engine (Paris to Tokyo, as an automatic time zone does): the
// block due in the new zone starts at the next pass, without a restart.
TEST_F(ScheduleRunnerTest, AZoneChangedWhileRunningCountsAtTheNextPass) {
  tallowen::test::ScopedEnvironment environment;
  environment.set("TZ", "Europe/Paris");
  clock_ = std::make_shared<tallowen::platform::TestClock>(0);
  const tallowen::test::ScopedClock clock_guard(clock_);
  // Friday 18:00-19:30 in the zone of the day; Friday 17 May 2024 09:00 UTC is 11:00 in Paris, 18:00 in Tokyo.
  store("schedules", json::array({block("fri", 18 * 60, 19 * 60 + 30, {{"day", 5}})}));
  // Four days after Monday is Friday.
  const int64_t friday_nine = at(9, 0, 0, kMonday + 4 * 24 * kHour);
  // It is 11:00 in Paris, seven hours before the block, so the runner passes without starting or
  // marking it.
  pass_at(friday_nine);
  EXPECT_TRUE(sessions().empty());
  environment.set("TZ", "Asia/Tokyo");  // no one reads the zone again on the program's behalf
  // The same runner goes on, so a zone or offset kept from the first pass would still say 11:00
  // and start nothing.
  pass_at(friday_nine + 5 * kSecond);
  const auto list = sessions();
  ASSERT_EQ(list.size(), 1u);
  // The pass comes at 18:00:05 in Tokyo, so five seconds of the 90 minutes are gone: 5395 are
  // left.
  EXPECT_EQ(list[0].total_seconds, 90 * 60 - 5);
}

TEST_F(ScheduleRunnerTest, LocalWallTimeDecidesOnADaylightSavingDay) {
  const tallowen::store::test::ScopedTimeZone zone("Europe/Paris");
  clock_ = std::make_shared<tallowen::platform::TestClock>(0);
  const tallowen::test::ScopedClock clock_guard(clock_);
  // Sunday 31 March 2024: 02:00 CET becomes 03:00 CEST (01:00 UTC).
  store("schedules", json::array({block("sun", 180, 240, {{"day", 0}})}));
  // The very instant of the change. With the offset of a second earlier it would be 02:00 and the
  // block not yet due; with the new one it is 03:00 and the full hour lies ahead.
  pass_at(1'711'846'800'000);  // 01:00 UTC = 03:00 CEST
  ASSERT_EQ(sessions().size(), 1u);
  EXPECT_EQ(sessions()[0].total_seconds, 3600u);
}

}  // namespace
