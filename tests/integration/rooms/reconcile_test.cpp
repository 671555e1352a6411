// The reconcile of a room the service returned, over the states a room goes through on this computer: what is
// saved, what is sent, and whether the shared session of kind "friend_focus" starts.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "integration/rooms/room_env.hpp"
#include "platform/rfc3339.hpp"
#include "session/views.hpp"

namespace {

using tallowen::records::Room;
using tallowen::records::RoomState;
using tallowen::records::SessionKind;
using tallowen::records::Targets;
using tallowen::test::kMemberId;
using tallowen::test::kRoomId;
using tallowen::test::kSessionStart;
using tallowen::test::make_session;
using tallowen::test::RoomTest;

// Drives reconcile_room against the fixture's database, fake HTTP service and settable clock. Each
// table row changes a freshly loaded state, supplies the room the service is said to have
// returned, and then judges three things: the record left in the database, the number of sessions
// tied to a room, and the number of requests sent. Separate tests cover what one call cannot show,
// such as a foreign account and a repeated call. The helpers are public because the rows are
// lambdas outside the class that work on the fixture by reference.
class Reconcile : public RoomTest {
 public:
  // Carries no friend_focus_room_id, so it occupies the computer without being counted as a room
  // session.
  tallowen::records::ActiveSession manual_session() { return make_session("Manual", 3600, {"game.exe"}, {}); }
};

struct Case {
  const char* label;
  // Runs between loading and reconciling. Its changes to the state stay in memory, so whatever the
  // database holds afterwards was written by reconcile_room.
  std::function<void(Reconcile&, RoomState&)> arrange;
  // A function, so the room is built while its test runs and not when the static table is
  // initialized.
  std::function<Room()> room;
  std::optional<std::string> error;  // none: succeeds
  // What follows: the saved state (none: nothing saved), room sessions in the list, requests sent.
  std::function<void(Reconcile&, const RoomState& saved)> check;
  // Sessions without a room id are left out: a row with just a manual session running expects 0.
  std::size_t room_sessions;
  std::size_t requests;
};

// googletest finds this by argument lookup and prints the label on a failure; otherwise it would
// dump the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

// Its row also passes a room that is not ready, yet expects the error about preparation: that is
// checked before readiness.
const auto kNothing = [](Reconcile&, RoomState&) {};
// Gives the state the local targets that a start requires; an active room without them is refused.
const auto kPrepared = [](Reconcile&, RoomState& state) { state.prepared = Targets{{"game.exe"}, {}}; };

const Case kCases[] = {
    {"signed out: nothing saved",
     [](Reconcile& t, RoomState&) { t.cloud_.secrets->delete_secret(tallowen::config::kIdentifier, "cloud-jwt"); },
     [] { return RoomTest::room("waiting"); }, "Sign in to focus with friends.",
     [](Reconcile& t, const RoomState&) { EXPECT_EQ(t.stored_state(), "[]"); }, 0, 0},
    {"waiting room, this PC not ready: stored, error cleared",
     [](Reconcile&, RoomState& state) { state.error = "old"; }, [] { return RoomTest::room("waiting", false); },
     std::nullopt,
     [](Reconcile&, const RoomState& saved) {
       // ASSERT leaves only this lambda, which protects the dereference below; the test body still
       // goes on to compare the counts.
       ASSERT_TRUE(saved.room);
       EXPECT_EQ(saved.room->id, kRoomId);
       EXPECT_FALSE(saved.error);
       EXPECT_FALSE(saved.consumed);
     },
     0, 0},
    {"waiting room, ready, only a manual session running: readiness withdrawn",
     [](Reconcile& t, RoomState& state) {
       kPrepared(t, state);
       t.seed({t.manual_session()});
       // Queued beforehand, because reconcile_room itself sends the request that withdraws
       // readiness and needs an answer to it.
       t.cloud_.http->reply(200, RoomTest::room_reply(RoomTest::room("waiting", false)));
     },
     [] { return RoomTest::room("waiting"); }, std::nullopt,
     [](Reconcile& t, const RoomState& saved) {
       // The call succeeds although it saves an error: the text is kept for the user, while the
       // caller sees no failure.
       EXPECT_EQ(saved.error, "Another focus started on this computer. Finish it before getting ready again.");
       EXPECT_FALSE(saved.prepared);
       ASSERT_TRUE(saved.room);
       // The room passed in was ready, so this value can only come from the reply to the
       // withdrawal.
       EXPECT_FALSE(saved.room->me.ready);
       const auto sent = t.cloud_.http->requests();
       ASSERT_EQ(sent.size(), 1u);
       EXPECT_EQ(sent[0].url, std::string(tallowen::test::kFakeServiceUrl) + "/friend-focus/rooms/" + kRoomId + "/ready");
       EXPECT_EQ(sent[0].body, R"({"ready":false})");
     },
     0, 1},
    {"active, this PC ready and prepared: the shared session starts", kPrepared,
     [] { return RoomTest::room("active"); }, std::nullopt,
     [](Reconcile& t, const RoomState& saved) {
       EXPECT_TRUE(saved.consumed);
       ASSERT_TRUE(saved.localSessionId);
       const auto sessions = t.sessions();
       ASSERT_EQ(sessions.size(), 1u);
       // The start time in milliseconds doubles as the session's id, which is how the saved room
       // state finds its session again.
       EXPECT_EQ(sessions[0].started_at_ms, *saved.localSessionId);
       EXPECT_EQ(tallowen::session::session_kind(sessions[0]), SessionKind::friend_focus);
       EXPECT_EQ(sessions[0].name, "Maths");
       // 3,540,000 ms is 59 minutes. The room's end and the session's own end must agree, or the
       // shared timer would differ from the local one.
       EXPECT_EQ(sessions[0].friend_focus_ends_at_ms, kSessionStart + 3'540'000);
       EXPECT_EQ(sessions[0].ends_at_ms, kSessionStart + 3'540'000);
       EXPECT_TRUE(sessions[0].event_identity);
       EXPECT_EQ(t.notification_titles(), (std::vector<std::string>{"Study room started"}));
     },
     1, 0},
    {"waiting, ready, a manual session running, the reply already active: prepared kept, nothing started",
     [](Reconcile& t, RoomState& state) {
       kPrepared(t, state);
       t.seed({t.manual_session()});
       // The room starts while readiness is being withdrawn, so the answer is already active
       // although the call was made with a waiting room.
       t.cloud_.http->reply(200, RoomTest::room_reply(RoomTest::room("active")));
     },
     [] { return RoomTest::room("waiting"); }, std::nullopt,
     [](Reconcile&, const RoomState& saved) {
       EXPECT_EQ(saved.error, std::string(tallowen::rooms::kUnreadyText));
       // Unlike in a plain withdrawal, the targets are kept, since a running room cannot be
       // started here without them.
       EXPECT_TRUE(saved.prepared);
       ASSERT_TRUE(saved.room);
       EXPECT_EQ(saved.room->status, "active");
       EXPECT_FALSE(saved.consumed);
     },
     0, 1},
    {"active, started with nStart switched off: no notification",
     [](Reconcile& t, RoomState& state) {
       kPrepared(t, state);
       // The setting silences the notification only; the row still expects one room session and a
       // consumed state.
       t.settings({{"nStart", false}});
     },
     [] { return RoomTest::room("active"); }, std::nullopt,
     [](Reconcile& t, const RoomState& saved) {
       EXPECT_TRUE(saved.consumed);
       EXPECT_TRUE(t.notification_titles().empty());
     },
     1, 0},
    {"consumed, both membership ids unreadable: no departure, the room stored",
     [](Reconcile&, RoomState& state) {
       state.room = RoomTest::room("waiting", false);
       // The two ids differ, but neither is a valid object id. Differing text alone must not pass
       // for a changed membership, or this computer would leave a room it still belongs to.
       state.room->members[0].id = "not-an-object-id";
       state.consumed = true;
     },
     [] {
       Room renamed = RoomTest::room("waiting", false);
       renamed.members[0].id = "still-not-one";
       renamed.name = "Renamed";
       return renamed;
     },
     std::nullopt,
     [](Reconcile&, const RoomState& saved) {
       EXPECT_FALSE(saved.pendingLeave);
       ASSERT_TRUE(saved.room);
       // The new name shows that the returned room replaced the old one, which does not happen
       // when a departure is recorded for a changed membership.
       EXPECT_EQ(saved.room->name, "Renamed");
     },
     0, 0},
    {"active, session of the room already running: adopted, nothing started twice",
     [](Reconcile& t, RoomState& state) {
       kPrepared(t, state);
       auto running = make_session("Maths", 3540, {"game.exe"}, {});
       // The room id is what marks this session as belonging to the room; without it the row would
       // end as busy, like a manual session.
       running.friend_focus_room_id = kRoomId;
       running.friend_focus_ends_at_ms = kSessionStart + 3'540'000;
       t.seed({running});
     },
     [] { return RoomTest::room("active"); }, std::nullopt,
     [](Reconcile& t, const RoomState& saved) {
       // The state takes over the start time of the running session instead of creating its own.
       EXPECT_EQ(saved.localSessionId, kSessionStart);
       EXPECT_TRUE(saved.consumed);
       EXPECT_FALSE(saved.pendingLeave);
       EXPECT_TRUE(t.notification_titles().empty());
     },
     1, 0},
    {"active but this PC not ready", kPrepared, [] { return RoomTest::room("active", false); },
     "This computer was not ready when the room started.",
     [](Reconcile&, const RoomState& saved) {
       // An error does not mean that nothing was written: the room is saved even though the start
       // was refused.
       EXPECT_TRUE(saved.room);
       EXPECT_FALSE(saved.consumed);
     },
     0, 0},
    {"active, nothing prepared", kNothing, [] { return RoomTest::room("active", false); },
     "This computer was not prepared for this room. Leave and start a new room with your local blocklist.",
     [](Reconcile&, const RoomState& saved) { EXPECT_TRUE(saved.room); }, 0, 0},
    {"active while a manual session runs: busy",
     [](Reconcile& t, RoomState& state) {
       kPrepared(t, state);
       // The same session in a waiting room leads to a request withdrawing readiness. Once the
       // room is active nothing is sent, and the caller gets "busy".
       t.seed({t.manual_session()});
     },
     [] { return RoomTest::room("active"); }, "busy",
     [](Reconcile&, const RoomState& saved) { EXPECT_FALSE(saved.consumed); }, 0, 0},
    {"active but this PC's clock is before the start", kPrepared,
     [] {
       Room early = RoomTest::room("active");
       // The start lies one minute after kSessionStart, ahead of this computer's clock, so the
       // session must wait.
       early.startsAt = tallowen::platform::format_rfc3339(kSessionStart + 60'000);
       return early;
     },
     "friend_focus_not_started", [](Reconcile&, const RoomState& saved) { EXPECT_FALSE(saved.consumed); }, 0, 0},
    {"active after its end: only stored, even consumed without a session",
     [](Reconcile&, RoomState& state) { state.consumed = true; },
     [] {
       Room over = RoomTest::room("active");
       // The end is already reached at kSessionStart. This is tested before the missing session,
       // which in a room still running would cause a departure, as in the next row.
       over.endsAt = tallowen::platform::format_rfc3339(kSessionStart);
       return over;
     },
     std::nullopt, [](Reconcile&, const RoomState& saved) { EXPECT_FALSE(saved.pendingLeave); }, 0, 0},
    {"active, consumed, the session gone: departure",
     [](Reconcile& t, RoomState& state) {
       kPrepared(t, state);
       state.room = RoomTest::room("active");
       state.consumed = true;
     },
     [] { return RoomTest::room("active"); }, std::nullopt,
     [](Reconcile&, const RoomState& saved) {
       // The departure is only recorded: the row expects no request, so sending it is left to a
       // later step.
       EXPECT_TRUE(saved.pendingLeave);
       EXPECT_EQ(saved.pendingLeaveMemberId, std::string(kMemberId));
     },
     0, 0},
    {"consumed and the membership changed: departure, old room kept",
     [](Reconcile&, RoomState& state) {
       state.room = RoomTest::room("active");
       state.consumed = true;
     },
     [] {
       Room moved = RoomTest::room("active");
       // A valid object id, unlike in the unreadable row, so it does prove that the membership is
       // a different one.
       moved.members[0].id = "65f0c0ffee0000000000cccc";
       moved.name = "Renamed";
       return moved;
     },
     std::nullopt,
     [](Reconcile&, const RoomState& saved) {
       EXPECT_TRUE(saved.pendingLeave);
       // The id to leave is the old membership, the one that was consumed, and the old room stays
       // with it so that both still match.
       EXPECT_EQ(saved.pendingLeaveMemberId, std::string(kMemberId));
       ASSERT_TRUE(saved.room);
       EXPECT_EQ(saved.room->name, "Maths");
     },
     0, 0},
    {"ended room: only stored", kPrepared, [] { return RoomTest::room("ended"); }, std::nullopt,
     [](Reconcile&, const RoomState& saved) {
       ASSERT_TRUE(saved.room);
       EXPECT_EQ(saved.room->status, "ended");
     },
     0, 0},
    {"stale generation: refused, nothing saved", [](Reconcile&, RoomState& state) { state.generation += 1; },
     [] { return RoomTest::room("waiting"); }, "Your account changed. Reopen the room.",
     [](Reconcile& t, const RoomState&) { EXPECT_EQ(t.stored_state(), "[]"); }, 0, 0},
};

// Reconcile already is a test fixture, so only the parameter interface is added. The plain tests
// below can use Reconcile without a parameter.
class ReconcileTable : public Reconcile, public ::testing::WithParamInterface<Case> {};

TEST_P(ReconcileTable, SavesAndActsAsTheStateAsks) {
  const Case& c = GetParam();
  // Carries the generation that reconcile_room compares. The stale row raises it by one here and
  // is therefore refused before anything is saved.
  RoomState state = loaded();
  c.arrange(*this, state);
  const auto result = tallowen::rooms::reconcile_room(context(), "user-1", state, c.room());
  if (c.error) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), *c.error);
  } else {
    ASSERT_TRUE(result) << result.error();
  }
  // Read back from the database and not from `state`, so a change made only in memory does not
  // pass as saved.
  const std::string stored = stored_state();
  RoomState saved;
  // "[]" stands for no record. `saved` then keeps its defaults, so rows expecting that compare
  // stored_state() themselves.
  if (stored != "[]") saved = *tallowen::records::room_state_from_value(nlohmann::json::parse(stored));
  c.check(*this, saved);
  std::size_t room_sessions = 0;
  for (const auto& session : sessions()) room_sessions += session.friend_focus_room_id ? 1 : 0;
  // Checked for refused rows too, so an error that still started a session or sent a request is
  // caught.
  EXPECT_EQ(room_sessions, c.room_sessions);
  EXPECT_EQ(cloud_.http->requests().size(), c.requests);
}

// Tests are named by their index because labels contain spaces and commas, which googletest does
// not allow in names. A row inserted in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(States, ReconcileTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) { return std::to_string(param.index); });

TEST_F(Reconcile, AnotherAccountsRoomIsRefused) {
  RoomState state = loaded();
  // The state was loaded for user-1, so the account passed in contradicts it.
  const auto result = tallowen::rooms::reconcile_room(context(), "user-2", state, room("waiting"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Your account changed.");
  EXPECT_EQ(stored_state(), "[]");
  // A saved record of another account is refused when loaded.
  {
    // The block releases the lock before load_room_state goes to the same database.
    const tallowen::store::DbLock lock = tallowen::store::lock_db(db());
    // The key belongs to user-1 but the content names user-2, so the key alone is not enough to
    // accept a record.
    ASSERT_TRUE(tallowen::store::kv_set_json(lock.connection(), tallowen::rooms::room_state_key("user-1"),
                                         {{"accountId", "user-2"}}));
  }
  EXPECT_EQ(tallowen::rooms::load_room_state(db(), "user-1").error(), "Saved room belongs to another account.");
}

TEST_F(Reconcile, TwoCallersInARowStartOneSession) {
  RoomState state = loaded();
  state.prepared = Targets{{"game.exe"}, {}};
  ASSERT_TRUE(tallowen::rooms::reconcile_room(context(), "user-1", state, room("active")));
  // Loaded afresh, as a second caller would see it: the first call must have saved enough to
  // prevent another start.
  RoomState again = loaded();
  // Ids are start times, so after five seconds a second session would get another id and the
  // comparison below would show it.
  clock_->advance_ms(5'000);
  ASSERT_TRUE(tallowen::rooms::reconcile_room(context(), "user-1", again, room("active")));
  EXPECT_EQ(sessions().size(), 1u);
  EXPECT_EQ(again.localSessionId, state.localSessionId);
  EXPECT_EQ(notification_titles().size(), 1u);
}

TEST(RoomTitle, BlankNamesGiveTheDefault) {
  using tallowen::rooms::default_room_title;
  using tallowen::rooms::non_blank;
  EXPECT_EQ(default_room_title(non_blank(std::nullopt)), "Focus with friends");
  EXPECT_EQ(default_room_title(non_blank(" \t\u00a0")), "Focus with friends");
  // The spaces around a real name survive: the check decides whether to use the name and does not
  // trim it.
  EXPECT_EQ(default_room_title(non_blank("  Maths ")), "  Maths ");
}

}  // namespace
