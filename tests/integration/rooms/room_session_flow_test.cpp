// Study rooms past joining, through the command router against the local account service: choosing a private
// blocklist, getting ready and the host's start (the same shared session on every ready desktop), the room
// refresh's event paging and departure sync under the service's overrides, and blocked-attempt reports.
#include <future>
#include <string>
#include <vector>

#include "integration/rooms/room_desktops.hpp"
#include "rooms/attempts.hpp"
#include "rooms/state_store.hpp"
#include "rooms/watcher.hpp"
#include "session/commands.hpp"

namespace {

using nlohmann::json;
using tallowen::test::RoomDesktop;
using tallowen::account_service::RouteOverride;

class RoomSessionFlow : public tallowen::test::RoomDesktops {
 protected:
  std::vector<tallowen::records::SessionView> sessions(RoomDesktop& desktop) {
    act_as(desktop);
    return tallowen::session::list_sessions(desktop.app, *desktop.app.state<tallowen::session::SessionState>());
  }
  // The study-room alerts the desktop showed (notifications are shown on the main thread).
  std::vector<std::string> notification_bodies(RoomDesktop& desktop) {
    desktop.shell.run_pending_main_work();
    std::vector<std::string> bodies;
    for (const auto& shown : desktop.shell.notifications())
      if (shown.title == "Study room") bodies.push_back(shown.body);
    return bodies;
  }
  // Attempts reported by the desktop's account, each under a new event id.
  void post_attempts(const RoomDesktop& desktop, const std::string& room_id, int count) {
    for (int i = 0; i < count; ++i)
      ASSERT_EQ(post_attempt(desktop, room_id, "evt-" + std::to_string(next_event_++)), 201);
  }
  int next_event_ = 1;
};

TEST_F(RoomSessionFlow, ChoosingGettingReadyAndStartingGiveEveryReadyDesktopTheSameSession) {
  auto a = signed_in_desktop("ada");
  auto b = signed_in_desktop("bo");
  const json created = view(*a, "friend_focus_create",
                            {{"input", {{"name", "Maths"}, {"durationMinutes", 60}, {"hardLock", false},
                                        {"displayName", "Ada"}}}});
  const std::string room_id = created.at("room").at("id");
  view(*b, "friend_focus_join",
       {{"input", {{"code", created.at("room").at("inviteCode")}, {"displayName", "Bo"}, {"acceptedHardLock", false}}}});

  EXPECT_EQ(refusal(*a, "friend_focus_select_blocklist", {{"blocklistId", "bl-1"}}),
            "This blocklist was removed. Choose another before getting ready.");
  const json blocklists = json::array({
      {{"id", "bl-1"}, {"appIds", {"Game", " game.exe ", ""}}, {"sites", json::array()}},
      {{"id", "bl-bad"}, {"appIds", "not a list"}, {"sites", {"not a host", 7}}},
  });
  store_blocklists(*a, blocklists);
  store_blocklists(*b, blocklists);
  EXPECT_EQ(refusal(*a, "friend_focus_ready", {{"ready", true}}), "Choose your private blocklist first.");
  EXPECT_EQ(refusal(*a, "friend_focus_select_blocklist", {{"blocklistId", "BL-1"}}),
            "This blocklist was removed. Choose another before getting ready.");
  EXPECT_EQ(refusal(*a, "friend_focus_select_blocklist", {{"blocklistId", "bl-bad"}}),
            "Choose a blocklist with at least one app or website.");
  EXPECT_FALSE(call(*a, "friend_focus_ready", {{"ready", "yes"}}));
  EXPECT_FALSE(call(*a, "friend_focus_select_blocklist", json::object()));

  EXPECT_EQ(view(*a, "friend_focus_select_blocklist", {{"blocklistId", "bl-1"}}).at("blocklistId"), "bl-1");
  const json ready = view(*a, "friend_focus_ready", {{"ready", true}});
  EXPECT_EQ(ready.at("room").at("me").at("ready"), true);
  ASSERT_TRUE(saved_state(*a).prepared);
  EXPECT_EQ(saved_state(*a).prepared->executables, (std::vector<std::string>{"game", "game.exe"}));
  EXPECT_TRUE(saved_state(*a).prepared->sites.empty());
  EXPECT_EQ(refusal(*a, "friend_focus_select_blocklist", {{"blocklistId", "bl-1"}}),
            "Choose Not ready before changing your blocklist.");
  EXPECT_EQ(refusal(*a, "friend_focus_start"), "Only the host can start after everyone is ready (2–4 people).");

  // Not ready in a waiting room drops the snapshot; ready again takes a new one.
  EXPECT_EQ(view(*a, "friend_focus_ready", {{"ready", false}}).at("room").at("me").at("ready"), false);
  EXPECT_FALSE(saved_state(*a).prepared);
  view(*a, "friend_focus_ready", {{"ready", true}});
  EXPECT_TRUE(saved_state(*a).prepared);

  view(*b, "friend_focus_select_blocklist", {{"blocklistId", "bl-1"}});
  view(*b, "friend_focus_ready", {{"ready", true}});
  EXPECT_EQ(refusal(*b, "friend_focus_start"), "Only the host can start after everyone is ready (2–4 people).");
  EXPECT_EQ(last_body("/friend-focus/rooms/" + room_id + "/ready"), R"({"ready":true})");

  const json started = view(*a, "friend_focus_start");
  EXPECT_EQ(started.at("room").at("status"), "active");
  EXPECT_EQ(started.at("error"), nullptr);
  ASSERT_TRUE(started.at("localSessionId").is_number_unsigned());
  clock_->advance_ms(1'000);
  const json joined = view(*b, "friend_focus_refresh");
  ASSERT_TRUE(joined.at("localSessionId").is_number_unsigned());

  const auto a_sessions = sessions(*a);
  const auto b_sessions = sessions(*b);
  ASSERT_EQ(a_sessions.size(), 1u);
  ASSERT_EQ(b_sessions.size(), 1u);
  EXPECT_EQ(a_sessions[0].friend_focus_room_id, room_id);
  EXPECT_EQ(b_sessions[0].friend_focus_room_id, room_id);
  EXPECT_EQ(a_sessions[0].friend_focus_ends_at_ms, b_sessions[0].friend_focus_ends_at_ms);
  EXPECT_EQ(a_sessions[0].name, "Maths");
  // Starting an active room only reconciles it: no second start request.
  const auto starts = targets_starting("/friend-focus/rooms/" + room_id + "/start").size();
  EXPECT_EQ(view(*a, "friend_focus_start").at("localSessionId"), started.at("localSessionId"));
  EXPECT_EQ(targets_starting("/friend-focus/rooms/" + room_id + "/start").size(), starts);

  // The room page's view works the room session out from the running sessions.
  EXPECT_EQ(view(*b, "friend_focus_state").at("localSessionId"), joined.at("localSessionId"));
}

TEST_F(RoomSessionFlow, EventPagesAreReadFourAtMostAndAlertOnTheNewestThree) {
  auto a = signed_in_desktop("ada");
  auto b = signed_in_desktop("bo");
  const std::string room_id = started_room({a.get(), b.get()});
  const std::string events = "/friend-focus/rooms/" + room_id + "/events";
  view(*b, "friend_focus_refresh");  // baseline: the cursor is set
  ASSERT_TRUE(saved_state(*b).alerts);
  const auto before = targets_starting(events).size();

  post_attempts(*a, room_id, 450);
  view(*b, "friend_focus_refresh");
  const auto read = targets_starting(events);
  EXPECT_EQ(std::vector<std::string>(read.begin() + static_cast<std::ptrdiff_t>(before), read.end()),
            (std::vector<std::string>{events + "?after=0", events + "?after=100", events + "?after=200",
                                      events + "?after=300"}));
  const auto alerts = saved_state(*b).alerts;
  ASSERT_TRUE(alerts);
  EXPECT_EQ(alerts->cursor, "400");
  EXPECT_TRUE(alerts->hasMore);
  EXPECT_EQ(alerts->seen.size(), 200u);
  EXPECT_EQ(notification_bodies(*b), std::vector<std::string>(3, "Ada was blocked from opening an app."));

  view(*b, "friend_focus_refresh");
  EXPECT_EQ(targets_starting(events).back(), events + "?after=400");
  EXPECT_FALSE(saved_state(*b).alerts->hasMore);
  EXPECT_EQ(notification_bodies(*b).size(), 6u);
}

TEST_F(RoomSessionFlow, AFailedEventReadPausesTheBatchAndLosesNothing) {
  auto a = signed_in_desktop("ada");
  auto b = signed_in_desktop("bo");
  const std::string room_id = started_room({a.get(), b.get()});
  const std::string events = "/friend-focus/rooms/" + room_id + "/events";
  view(*b, "friend_focus_refresh");

  struct Row {
    const char* what;
    RouteOverride answer;
  };
  const Row rows[] = {
      {"page missing", {404, R"({"error":"Not found.","code":"NOT_FOUND"})", {}, {}, false}},
      {"server error", {500, R"({"error":"Boom.","code":"INTERNAL"})", {}, {}, false}},
      {"not a page", {200, R"({"events":5,"nextCursor":"x","hasMore":false})", {}, {}, false}},
      {"a cursor that does not move", {200, R"({"events":[],"nextCursor":"{cursor}","hasMore":true})", {}, {}, false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto cursor = saved_state(*b).alerts->cursor;
    const auto shown = notification_bodies(*b).size();
    post_attempts(*a, room_id, 2);
    RouteOverride answer = row.answer;
    if (const auto at = answer.body.find("{cursor}"); at != std::string::npos)
      answer.body.replace(at, 8, cursor.value_or(""));
    service_.set_override("GET", events, answer);
    const json refreshed = view(*b, "friend_focus_refresh");
    EXPECT_EQ(refreshed.at("error"), nullptr);
    EXPECT_EQ(saved_state(*b).alerts->cursor, cursor);
    EXPECT_FALSE(saved_state(*b).alerts->hasMore);
    EXPECT_EQ(notification_bodies(*b).size(), shown);

    service_.clear_overrides();
    view(*b, "friend_focus_refresh");
    EXPECT_EQ(notification_bodies(*b).size(), shown + 2) << "the events of the failed read come on the next pass";
  }
}

TEST_F(RoomSessionFlow, TheTwoSecondBudgetEndsTheReads) {
  auto a = signed_in_desktop("ada");
  auto b = signed_in_desktop("bo");
  const std::string room_id = started_room({a.get(), b.get()});
  const std::string events = "/friend-focus/rooms/" + room_id + "/events";
  view(*b, "friend_focus_refresh");
  post_attempts(*a, room_id, 150);

  // The first page takes 2.1 s by the application's clock: no second page in this pass, more still wait.
  service_.set_override("GET", events, RouteOverride{std::nullopt, "", {}, {}, true});
  const auto before = targets_starting(events).size();
  auto refreshed = std::async(std::launch::async, [&] { return call(*b, "friend_focus_refresh", json::object()); });
  ASSERT_TRUE(service_.wait_until_held(1));
  clock_->advance_ms(2'100);
  service_.release_held();
  ASSERT_TRUE(refreshed.get());
  service_.clear_overrides();
  EXPECT_EQ(targets_starting(events).size(), before + 1);
  EXPECT_TRUE(saved_state(*b).alerts->hasMore);
  EXPECT_EQ(saved_state(*b).alerts->cursor, "100");
  EXPECT_EQ(notification_bodies(*b).size(), 3u);

  // A page slower than the time left is dropped unfinished: the batch pauses, nothing else changes.
  service_.set_override("GET", events, RouteOverride{std::nullopt, "", {}, std::chrono::milliseconds(2'500), false});
  EXPECT_EQ(view(*b, "friend_focus_refresh").at("error"), nullptr);
  EXPECT_EQ(saved_state(*b).alerts->cursor, "100");
  EXPECT_FALSE(saved_state(*b).alerts->hasMore);
}

TEST_F(RoomSessionFlow, ADepartureIsSentUntilTheServiceAcknowledgesExactlyIt) {
  auto a = signed_in_desktop("ada");
  const json created = view(*a, "friend_focus_create",
                            {{"input", {{"name", "Maths"}, {"durationMinutes", 60}, {"hardLock", false},
                                        {"displayName", "Ada"}}}});
  const std::string room_id = created.at("room").at("id");
  const std::string leave = "/friend-focus/rooms/" + room_id + "/leave/v2";

  struct Row {
    const char* what;
    RouteOverride answer;
    std::string error;  // the stored error starts with it
  };
  const Row rows[] = {
      {"version 1", {200, "", {}, {}, false}, "Your departure is waiting to sync: The server did not acknowledge"},
      {"server error", {500, R"({"error":"Boom.","code":"INTERNAL"})", {}, {}, false},
       "Your departure is waiting to sync: "},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto member = signed_in_desktop("member" + std::to_string(n++));
    const json joined = view(*member, "friend_focus_join",
                             {{"input", {{"code", created.at("room").at("inviteCode")}, {"displayName", "Bo"},
                                         {"acceptedHardLock", false}}}});
    std::string my_id;
    for (const auto& m : joined.at("room").at("members"))
      if (m.at("isMe") == true) my_id = m.at("id");
    RouteOverride answer = row.answer;
    if (answer.body.empty())
      answer.body = json{{"version", 1}, {"membershipId", my_id}, {"status", "left"}}.dump();
    service_.set_override("POST", leave, answer);
    const json pending = view(*member, "friend_focus_leave");
    EXPECT_EQ(pending.at("pendingLeave"), true);
    EXPECT_TRUE(pending.at("error").get<std::string>().starts_with(row.error)) << pending.at("error");
    EXPECT_EQ(refusal(*member, "friend_focus_ready", {{"ready", false}}),
              "Your departure is waiting to sync. Retry before changing this room.");

    service_.clear_overrides();
    const json left = view(*member, "friend_focus_refresh");
    EXPECT_EQ(left.at("room"), nullptr);
    EXPECT_EQ(left.at("pendingLeave"), false);
    EXPECT_EQ(left.at("accountId"), member->user_id);
    EXPECT_EQ(last_body(leave), json({{"expectedMemberId", my_id}}).dump());
    EXPECT_EQ(refusal(*member, "friend_focus_leave"), "No room is open.");
  }
}

TEST_F(RoomSessionFlow, AnAttemptIsReportedOnceAMinuteAndRetriedOnlyWhileItIsFresh) {
  auto a = signed_in_desktop("ada");
  auto b = signed_in_desktop("bo");
  const std::string room_id = started_room({a.get(), b.get()});
  const std::string attempts = "/friend-focus/rooms/" + room_id + "/attempts";
  view(*a, "friend_focus_refresh");  // baseline
  const uint64_t b_session = saved_state(*b).localSessionId.value_or(0);
  act_as(*b);
  const auto record = [&] {
    const uint64_t now = clock_->now_ms();
    tallowen::rooms::record_room_attempts(
        b->context(), tallowen::store::LOCAL_DATA_EPOCH.load(),
        {{room_id, b_session, now, tallowen::records::AttemptKind::website},
         {room_id, b_session, now, tallowen::records::AttemptKind::app}});
  };

  record();
  EXPECT_TRUE(tallowen::rooms::report_room_attempt(b->context()));
  EXPECT_FALSE(tallowen::rooms::report_room_attempt(b->context())) << "nothing else waits";
  view(*a, "friend_focus_refresh");
  EXPECT_EQ(notification_bodies(*a), std::vector<std::string>{"Bo was blocked from opening a website."});

  clock_->advance_ms(59'999);
  act_as(*b);
  record();
  EXPECT_FALSE(tallowen::rooms::report_room_attempt(b->context())) << "under a minute since the last";

  // A 503 is sent three times, 5 s apart, then dropped.
  service_.set_override("POST", attempts, RouteOverride{503, R"({"error":"Busy.","code":"BUSY"})", {}, {}, false});
  clock_->advance_ms(1);
  record();
  const auto sent = targets_starting(attempts).size();
  for (int second = 0; second <= 20; ++second) {
    tallowen::rooms::report_room_attempt(b->context());
    clock_->advance_ms(1'000);
  }
  EXPECT_EQ(targets_starting(attempts).size(), sent + 3);

  // A 404 is sent once.
  service_.set_override("POST", attempts, RouteOverride{404, R"({"error":"Room not found.","code":"ROOM_NOT_FOUND"})", {}, {}, false});
  clock_->advance_ms(60'000);
  record();
  for (int second = 0; second <= 10; ++second) {
    tallowen::rooms::report_room_attempt(b->context());
    clock_->advance_ms(1'000);
  }
  EXPECT_EQ(targets_starting(attempts).size(), sent + 4);
}

// A waiting room is read once for its cursor and not again while it waits: a first page that said more events
// wait leaves no more to read, so the watcher keeps its pace instead of coming back every 100 ms.
TEST_F(RoomSessionFlow, AWaitingRoomHoldingACursorKeepsTheWatchersPace) {
  using std::chrono::milliseconds;
  auto a = signed_in_desktop("ada");
  auto b = signed_in_desktop("bo");
  const std::string room_id = started_room({a.get(), b.get()}, false);
  const std::string events = "/friend-focus/rooms/" + room_id + "/events";
  act_as(*b);
  auto state = saved_state(*b);
  state.alerts.reset();  // no cursor yet: the next refresh reads the room's events
  ASSERT_TRUE(tallowen::rooms::save_room_state(b->db(), b->user_id, state));
  service_.set_override("GET", events,
                        RouteOverride{200, R"({"events":[],"nextCursor":"c1","hasMore":true})", {}, {}, false});
  const auto reads = targets_starting(events).size();

  tallowen::rooms::RoomWatcher watcher(b->context());
  for (int cycle = 0; cycle < 3; ++cycle) {
    EXPECT_EQ(watcher.run_cycle(), milliseconds(2'000)) << cycle;
    const auto alerts = saved_state(*b).alerts;
    ASSERT_TRUE(alerts);
    EXPECT_EQ(alerts->cursor, "c1");
    EXPECT_FALSE(alerts->hasMore);
  }
  EXPECT_EQ(targets_starting(events).size(), reads + 1) << "the waiting room's events are read once";
  EXPECT_EQ(saved_state(*b).room->status, "waiting");
}

TEST_F(RoomSessionFlow, TheWatcherBacksOffWhileRefreshesFailAndKeepsPaceWithTheRoom) {
  using std::chrono::milliseconds;
  auto a = signed_in_desktop("ada");
  auto b = signed_in_desktop("bo");
  act_as(*b);
  tallowen::rooms::RoomWatcher watcher(b->context());
  EXPECT_EQ(watcher.run_cycle(), milliseconds(2'000)) << "no room";

  const std::string room_id = started_room({a.get(), b.get()});
  act_as(*b);
  EXPECT_EQ(watcher.run_cycle(), milliseconds(5'000)) << "active room";

  service_.set_override("GET", "/friend-focus/rooms/" + room_id,
                        RouteOverride{500, R"({"error":"Boom.","code":"INTERNAL"})", {}, {}, false});
  EXPECT_EQ(watcher.run_cycle(), milliseconds(2'000));
  EXPECT_EQ(watcher.run_cycle(), milliseconds(4'000));
  EXPECT_EQ(watcher.run_cycle(), milliseconds(8'000));
  EXPECT_TRUE(saved_state(*b).error);

  // Signed out, the back-off pause stays; the first clean cycle ends it.
  b->keyring->fail_reads(true);
  EXPECT_EQ(watcher.run_cycle(), milliseconds(8'000));
  b->keyring->fail_reads(false);
  service_.clear_overrides();
  EXPECT_EQ(watcher.run_cycle(), milliseconds(5'000));
  EXPECT_EQ(watcher.failures(), 0u);
}

}  // namespace
