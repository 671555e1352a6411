/*
 * Starts focus sessions through start_focus_session and checks what a refused and an accepted
 * start leave behind. The refusals are rows of a table that share one test body: it arranges the
 * engine, spoils an otherwise ordinary input or scope, and then expects the exact error text with
 * no trace of the attempt. The other tests sign in, start one or two sessions and compare the
 * returned record with the listed sessions, the session file, the history rows, the service
 * requests and the peers' records. The final test pins the timestamp format that invitations use.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "integration/session/engine_env.hpp"
#include "platform/rfc3339.hpp"
#include "store/statistics.hpp"

namespace {

using namespace tallowen::session;
using tallowen::records::ActiveSession;
using tallowen::records::AuthScope;
using tallowen::records::StartSessionInput;
using tallowen::test::kSessionStart;
using tallowen::test::make_session;

class Start : public tallowen::test::EngineTest {};

ActiveSession room_session() {
  ActiveSession session = make_session("Room", 3600, {"game.exe"}, {});
  session.friend_focus_room_id = "room-1";
  return session;
}

// Its event id differs from the "evt-2" that the refusal test gives a scheduled start, so a row
// seeding this session has another event's block in the way.
ActiveSession scheduled_session() {
  ActiveSession session = make_session("Block", 3600, {"game.exe"}, {}, kSessionStart - 5);
  session.origin_event_id = "evt-1";
  return session;
}

// One refusal: arrange runs on the fixture first, then change edits the input and scope, and error
// is compared as a whole string. With scheduled set, the body passes an empty scope, so a change
// that dereferences the scope belongs only in manual rows.
struct RefusedStart {
  const char* label;
  std::function<void(tallowen::test::EngineTest&)> arrange;
  bool scheduled;
  std::function<void(StartSessionInput&, std::optional<AuthScope>&)> change;
  std::string error;
};

const auto kNoChange = [](StartSessionInput&, std::optional<AuthScope>&) {};

const RefusedStart kRefusedStarts[] = {
    {"updating", [](tallowen::test::EngineTest& t) { t.sign_in(); t.state_.updating() = true; }, false, kNoChange,
     "Tallowen is updating. Please try again in a moment."},
    {"no account", [](tallowen::test::EngineTest&) {}, false, kNoChange, "not_authenticated"},
    {"stale generation", [](tallowen::test::EngineTest& t) { t.sign_in(); }, false,
     [](StartSessionInput&, std::optional<AuthScope>& scope) { scope->generation += 1; }, "account_changed"},
    {"other user", [](tallowen::test::EngineTest& t) { t.sign_in(); }, false,
     [](StartSessionInput&, std::optional<AuthScope>& scope) { scope->userId = "user-2"; }, "account_changed"},
    {"data of another account", [](tallowen::test::EngineTest& t) { t.sign_in("user-2"); }, false, kNoChange, "account_not_reconciled"},
    {"no data owner", [](tallowen::test::EngineTest& t) { t.sign_in(std::nullopt); }, false, kNoChange, "account_not_reconciled"},
    {"room running, manual", [](tallowen::test::EngineTest& t) { t.sign_in(); t.seed({room_session()}); }, false, kNoChange,
     "friend_focus_active"},
    {"room running, scheduled", [](tallowen::test::EngineTest& t) { t.sign_in(); t.seed({room_session()}); }, true, kNoChange, "busy"},
    {"other scheduled running", [](tallowen::test::EngineTest& t) { t.sign_in(); t.seed({scheduled_session()}); }, true, kNoChange, "busy"},
    {"total 0", [](tallowen::test::EngineTest& t) { t.sign_in(); }, false,
     [](StartSessionInput& input, std::optional<AuthScope>&) { input.total_seconds = 0; },
     "total_seconds must be > 0"},
    {"total 0 and no targets", [](tallowen::test::EngineTest& t) { t.sign_in(); }, false,
     [](StartSessionInput& input, std::optional<AuthScope>&) {
       input.total_seconds = 0;
       input.executables = {" "};
     },
     "total_seconds must be > 0"},
    {"no targets", [](tallowen::test::EngineTest& t) { t.sign_in(); }, false,
     [](StartSessionInput& input, std::optional<AuthScope>&) {
       // Neither list is empty, yet the start counts no target: blank program names and entries
       // without a usable host are dropped before the check.
       input.executables = {"  ", ""};
       input.sites = {"not a host", "http://"};
     },
     "no_targets"},
    {"hard-locked manual running",
     [](tallowen::test::EngineTest& t) {
       t.sign_in();
       ActiveSession locked = make_session("Locked", 3600, {"game.exe"}, {});
       // The flag is what makes the difference here: without it a manual start replaces the
       // running manual session instead of being refused.
       locked.hard_lock = true;
       t.seed({locked});
     },
     false, kNoChange, "locked_in"},
    {"hard-locked manual on a break",
     [](tallowen::test::EngineTest& t) {
       t.sign_in();
       ActiveSession locked = make_session("Locked", 3600, {"game.exe"}, {});
       locked.hard_lock = true;
       // A break does not lift the lock. This one lasts until 60 seconds after the session's
       // start, and the clock has not been moved, so the session is still on its break when the
       // new start is tried.
       locked.phase = tallowen::records::SessionPhase::on_break;
       locked.break_ends_at_ms = kSessionStart + 60'000;
       t.seed({locked});
     },
     false, kNoChange, "locked_in"},
};

class StartRefusal : public tallowen::test::EngineTest, public ::testing::WithParamInterface<RefusedStart> {};

TEST_P(StartRefusal, HasItsTextAndTouchesNeitherTheFileNorTheService) {
  const RefusedStart& row = GetParam();
  seed({});  // what is in force matches the list, so only the start itself could send anything
  row.arrange(*this);
  StartSessionInput start = input("Deep work", 1500, {"Discord.exe"}, {"reddit.com"});
  if (row.scheduled) start.origin_event_id = "evt-2";
  std::optional<AuthScope> scope_given;
  // The scope is read after arrange, so it belongs to the account the row signed in. Only then can
  // change make it stale, for example by raising the generation by one.
  if (!row.scheduled) scope_given = scope();
  row.change(start, scope_given);
  // Copied after arrange and right before the call, so the sessions a row seeded are part of the
  // comparison and must come through the refusal unchanged.
  const std::vector<ActiveSession> before = sessions();

  auto started = start_focus_session(app_, state_, start, scope_given);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), row.error);
  // Seeding alone writes no session file, so a file found here could only come from the refused
  // start.
  EXPECT_FALSE(std::filesystem::exists(session_file()));
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_EQ(sessions(), before);
  EXPECT_TRUE(shell_.notifications().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, StartRefusal, ::testing::ValuesIn(kRefusedStarts),
                         [](const ::testing::TestParamInfo<RefusedStart>& param) {
                           std::string name;
                           for (const char c : std::string_view(param.param.label)) {
                             // GoogleTest accepts no spaces or commas in parameter names, so "room
                             // running, manual" becomes "roomrunningmanual". Labels must still
                             // differ once only letters and digits are left. The cast matters
                             // because isalnum is undefined for negative char values.
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           }
                           return name;
                         });

TEST_F(Start, AFailedHistoryWriteKeepsTheOldSessionWithItsPendingEventAndRefuses) {
  sign_in();
  seed({make_session("Old", 3600, {"game.exe"}, {})});
  // The trigger makes just the inserts into focus_events fail, so the old session's history row
  // cannot be saved while the rest of the database keeps working.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON focus_events BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  clock_->advance_ms(60'000);

  auto started = start_focus_session(app_, state_, input("New", 600, {"x.exe"}), scope());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "Could not save the previous focus history. Retry after checking storage.");
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_TRUE(peers_->ended.empty());
  // The list is written first so that the pending event survives a restart.
  const std::vector<ActiveSession> stored = stored_sessions();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].name, "Old");
  EXPECT_FALSE(stored[0].recorded);
  ASSERT_TRUE(stored[0].pending_event.has_value());
  // The pending event keeps the moment of the attempted replacement, one minute into a one-hour
  // session, so a later retry can still write the real end and not the time of the retry.
  EXPECT_EQ(stored[0].pending_event->ended_at_ms, kSessionStart + 60'000);
  EXPECT_FALSE(stored[0].pending_event->completed);
}

TEST_F(Start, AManualStartReplacesTheRunningManualSessionAsNotCompleted) {
  sign_in();
  auto first = start_focus_session(app_, state_, input("First", 1500, {"Discord.exe"}), scope());
  ASSERT_TRUE(first.has_value()) << first.error();
  clock_->advance_ms(90'000);
  auto second = start_focus_session(app_, state_, input("Second", 900, {}, {"reddit.com"}), scope());
  ASSERT_TRUE(second.has_value()) << second.error();

  const auto rows = tallowen::store::recent_focus_events(db(), 10);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].name, "First");
  EXPECT_FALSE((*rows)[0].completed);
  // The old session ends at the moment the second one starts: 90 of its 1500 seconds had passed,
  // hence a history row that is not completed.
  EXPECT_EQ((*rows)[0].ended_at_ms, static_cast<int64_t>(kSessionStart + 90'000));
  EXPECT_EQ(peers_->ended, std::vector<uint64_t>{first->id});

  const std::vector<ActiveSession> list = sessions();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "Second");
  ASSERT_TRUE(list[0].event_identity.has_value());
  EXPECT_EQ(list[0].event_identity->owner, "user-1");
  const std::vector<ActiveSession> stored = stored_sessions();
  ASSERT_EQ(stored.size(), 1u);
  // A session's id is its start time in milliseconds, which is why the stored start can be
  // compared with the returned id.
  EXPECT_EQ(stored[0].started_at_ms, second->id);
  EXPECT_EQ(second->id, kSessionStart + 90'000);

  EXPECT_EQ(notification_titles(), (std::vector<std::string>{"Focus started", "Focus started"}));
  EXPECT_EQ(shell_.notifications().back().body, "“Second” is locked in.");
  // The second start put its site in force and sent both orders' successor.
  const auto requests = service_.requests();
  // The Apply order is searched for and not expected at a fixed place; only SetApps has a fixed
  // position, as the last request.
  EXPECT_NE(std::ranges::find(requests, tallowen::records::Request(
                                            tallowen::records::request::Apply{{"reddit.com"}})),
            requests.end());
  EXPECT_TRUE(std::holds_alternative<tallowen::records::request::SetApps>(requests.back()));
}

TEST_F(Start, StartsInOneMillisecondGetIdsOneApartAndManualSessionsAreListedFirst) {
  sign_in();
  StartSessionInput block = input("Block", 1200, {"game.exe"});
  block.origin_event_id = "evt-9";
  // A scheduled start carries an origin event and no scope. It does not block the manual start
  // that follows, and the two sessions run side by side.
  auto scheduled = start_focus_session(app_, state_, block, std::nullopt);
  ASSERT_TRUE(scheduled.has_value()) << scheduled.error();
  auto manual = start_focus_session(app_, state_, input("Manual", 600, {"x.exe"}), scope());
  ASSERT_TRUE(manual.has_value()) << manual.error();
  EXPECT_EQ(scheduled->id, kSessionStart);
  // The clock stands still between the two starts, so both would get the same id; the second moves
  // up by one millisecond to stay unique.
  EXPECT_EQ(manual->id, kSessionStart + 1);
  EXPECT_EQ(scheduled->kind, tallowen::records::SessionKind::scheduled);

  auto listed = get_sessions(app_, state_, nlohmann::json::object());
  ASSERT_TRUE(listed.has_value());
  const nlohmann::json views = nlohmann::json::parse(*listed);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0]["name"], "Manual");
  EXPECT_EQ(views[1]["name"], "Block");
  const auto info = log_.messages(tallowen::platform::LogLevel::info, kTarget);
  EXPECT_NE(std::ranges::find(info, "session started: 'Block' (1200s, 1 app targets, 0 sites, hard_lock=false, kind=scheduled)"),
            info.end());
}

// 90,000 seconds are 25 hours. The start succeeds with 86,400 seconds, so too long a duration is
// shortened and not refused, unlike a duration of zero.
TEST_F(Start, TheDurationIsCappedAtOneDay) {
  sign_in();
  auto started = start_focus_session(app_, state_, input("Long", 90'000, {"x.exe"}), scope());
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(started->total_seconds, 86'400u);
}

TEST_F(Start, InvitationsAreHandedOverAndManualTargetsRemembered) {
  sign_in();
  StartSessionInput start = input("Team", 1800, {"x.exe"});
  start.invite_device_ids = std::vector<std::string>{"dev-2"};
  auto started = start_focus_session(app_, state_, start, scope());
  ASSERT_TRUE(started.has_value()) << started.error();
  ASSERT_EQ(peers_->invites.size(), 1u);
  EXPECT_EQ(peers_->invites[0].session_id, std::to_string(kSessionStart));
  // The end is the start plus 1800 seconds, written in UTC with milliseconds; a start at 22:13:20
  // gives 22:43:20.
  EXPECT_EQ(peers_->invites[0].ends_at, "2023-11-14T22:43:20.000Z");
  EXPECT_EQ(peers_->notice_ids[0], "focus-send:" + std::to_string(kSessionStart));
  EXPECT_EQ(peers_->owners[0], "user-1");
  const tallowen::store::DbLock lock = tallowen::store::lock_db(db());
  EXPECT_EQ(tallowen::store::kv_get_json(lock.connection(), "invite_targets"), nlohmann::json({"dev-2"}));
}

TEST(Rfc3339, WritesMillisecondsInUtcAndRefusesYearsPast9999) {
  EXPECT_EQ(tallowen::platform::format_rfc3339(0), "1970-01-01T00:00:00.000Z");
  // A leap day in a century year, with a millisecond part that must survive. The two values after
  // it are the last millisecond of year 9999 and the one following, which no longer fits a
  // four-digit year and gives no text.
  EXPECT_EQ(tallowen::platform::format_rfc3339(951'782'400'123), "2000-02-29T00:00:00.123Z");
  EXPECT_EQ(tallowen::platform::format_rfc3339(253'402'300'799'999), "9999-12-31T23:59:59.999Z");
  EXPECT_EQ(tallowen::platform::format_rfc3339(253'402'300'800'000), std::nullopt);
}

}  // namespace
