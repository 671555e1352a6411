// Three desktop applications of three accounts in one study room, against one local account service and the
// real blocker service in a temporary system root: A creates, B and C join by code, each chooses a blocklist
// and gets ready, A starts; all three run the shared session over the same start and end; a blocked program
// started on B is ended by the service, B reports the attempt and C is alerted; C leaves and the others see
// it; the room ends and each desktop records its focus event.
//
// The three desktops run in this one test process, so the blocker service sees one sender uid for all of them
// and each SetApps replaces that uid's orders. The test keeps the orders apart by time and by id: B is the
// last to enter the running session, so the order in force while the blocked program runs is B's, and each
// session has its own id (the clock moves between the starts), which is what the service's enforcement hits
// are kept and asked for by.
#include <string>
#include <vector>

#include "e2e/blocker/blocker_harness.hpp"
#include "integration/rooms/room_desktops.hpp"
#include "rooms/attempts.hpp"
#include "session/commands.hpp"
#include "session/ipc.hpp"
#include "session/loops.hpp"
#include "session/peers.hpp"
#include "support/dummy_process.hpp"

namespace {

using nlohmann::json;
using tallowen::test::RoomDesktop;

class ThreeDesktops : public tallowen::test::RoomDesktops {
 protected:
  ThreeDesktops() {
    environment_.set("TALLOWEN_SYSROOT", sysroot_.root().string());
    // The shared session starts 10 s before the real time, so that the service's hits pass its start grace.
    clock_->set_wall_ms(tallowen::platform::SystemClock().wall_ms() - 10'000);
  }

  std::unique_ptr<RoomDesktop> desktop(const std::string& name, const std::string& blocked) {
    auto made = signed_in_desktop(name);
    made->app.manage(tallowen::session::kSessionPeersName,
                     tallowen::session::SessionPeers{nullptr, nullptr,
                                                    std::make_shared<tallowen::rooms::RoomReporter>()});
    store_blocklists(*made, json::array({{{"id", "mine"}, {"appIds", {blocked}}, {"sites", json::array()}}}));
    return made;
  }
  std::vector<std::string> member_names(RoomDesktop& desktop) {
    std::vector<std::string> names;
    const json refreshed = view(desktop, "friend_focus_refresh");
    for (const auto& member : refreshed.at("room").at("members"))
      names.push_back(member.at("displayName"));
    return names;
  }
  int64_t focus_events(RoomDesktop& desktop) {
    const auto lock = tallowen::store::lock_db(desktop.db());
    auto statement = tallowen::store::Statement::prepare(lock.connection(), "SELECT count(*) FROM focus_events");
    EXPECT_TRUE(statement && *statement->step());
    return *statement->column_i64(0);
  }
  tallowen::session::SessionState& sessions_of(RoomDesktop& desktop) {
    return *desktop.app.state<tallowen::session::SessionState>();
  }

  tallowen::test::BlockerSysroot sysroot_;
  tallowen::test::ForegroundBlocker blocker_{sysroot_};
};

TEST_F(ThreeDesktops, AttemptOnOneReachesAnotherAndTheRoomEndsForAll) {
  const std::string blocked_name = tallowen::test::DummyProcess::unique_name();
  auto a = desktop("ada", "game");
  auto b = desktop("bo", blocked_name);
  auto c = desktop("cy", "game");

  const json created = view(*a, "friend_focus_create",
                            {{"input", {{"name", "Maths"}, {"durationMinutes", 60}, {"hardLock", false},
                                        {"displayName", "Ada"}}}});
  const std::string room_id = created.at("room").at("id");
  const std::string code = created.at("room").at("inviteCode");
  view(*b, "friend_focus_join", {{"input", {{"code", code}, {"displayName", "Bo"}, {"acceptedHardLock", false}}}});
  view(*c, "friend_focus_join", {{"input", {{"code", code}, {"displayName", "Cy"}, {"acceptedHardLock", false}}}});
  for (RoomDesktop* each : {a.get(), b.get(), c.get()}) {
    view(*each, "friend_focus_select_blocklist", {{"blocklistId", "mine"}});
    view(*each, "friend_focus_ready", {{"ready", true}});
  }

  const json started = view(*a, "friend_focus_start");
  ASSERT_EQ(started.at("room").at("status"), "active");
  clock_->advance_ms(1);
  ASSERT_TRUE(view(*c, "friend_focus_refresh").at("localSessionId").is_number_unsigned());
  clock_->advance_ms(1);
  ASSERT_TRUE(view(*b, "friend_focus_refresh").at("localSessionId").is_number_unsigned());

  std::vector<std::optional<uint64_t>> ends;
  for (RoomDesktop* each : {a.get(), b.get(), c.get()}) {
    act_as(*each);
    const auto views = tallowen::session::list_sessions(each->app, sessions_of(*each));
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].friend_focus_room_id, room_id);
    ends.push_back(views[0].friend_focus_ends_at_ms);
  }
  EXPECT_EQ(ends[0], ends[1]);
  EXPECT_EQ(ends[1], ends[2]);
  view(*a, "friend_focus_refresh");  // A reads its baseline; C did when it entered the session

  // The blocked program on B is ended by the service under B's order. The service charges the hit to the order,
  // then logs the kill: the hit can be taken once the line is there, not as soon as the program has ended.
  tallowen::test::TempDir programs;
  tallowen::test::DummyProcess program(programs.path(), blocked_name);
  ASSERT_TRUE(tallowen::test::eventually([&] { return program.ended(); })) << "the blocked program still runs";
  const auto charged = [&] {
    for (const std::string& line : sysroot_.log_messages()) {
      if (line.starts_with("killed ") && line.find("\"" + blocked_name + "\"") != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(tallowen::test::eventually(charged)) << "the service never logged the kill";

  // B's evidence pass hands the service's hit to its reporter, whose next tick sends it.
  clock_->set_wall_ms(tallowen::platform::SystemClock().wall_ms());
  act_as(*b);
  tallowen::session::EvidenceCollector evidence(b->app, sessions_of(*b), [](std::span<const uint64_t> ids) {
    return tallowen::session::take_enforcement_hits(ids);
  });
  ASSERT_TRUE(evidence.run_pass());
  EXPECT_FALSE(evidence.unavailable_logged());
  ASSERT_TRUE(tallowen::rooms::report_room_attempt(b->context()));

  // C gets the alert on its next refresh (the watcher's 5 s pace), as a notification and a room event.
  clock_->advance_ms(5'000);
  view(*c, "friend_focus_refresh");
  c->shell.run_pending_main_work();  // notifications are shown on the main thread
  std::vector<std::string> alerts;
  for (const auto& shown : c->shell.notifications())
    if (shown.title == "Study room") alerts.push_back(shown.body);
  EXPECT_EQ(alerts, std::vector<std::string>{"Bo was blocked from opening an app."});
  EXPECT_EQ(saved_state(*c).alerts->seen.size(), 1u);

  // C leaves: its session stops and records its focus event; the others see the departure.
  const json left = view(*c, "friend_focus_leave");
  EXPECT_EQ(left.at("room"), nullptr);
  EXPECT_EQ(left.at("pendingLeave"), false);
  EXPECT_EQ(focus_events(*c), 1);
  EXPECT_EQ(member_names(*a), (std::vector<std::string>{"Ada", "Bo"}));
  EXPECT_EQ(member_names(*b), (std::vector<std::string>{"Ada", "Bo"}));

  // The room ends: each remaining desktop's session completes and records its focus event.
  clock_->set_wall_ms(static_cast<int64_t>(*ends[0]) + 1'000);
  for (RoomDesktop* each : {a.get(), b.get()}) {
    EXPECT_EQ(view(*each, "friend_focus_refresh").at("room").at("status"), "ended");
    act_as(*each);
    const auto views = tallowen::session::list_sessions(each->app, sessions_of(*each));
    for (const auto& session : views) EXPECT_FALSE(session.active);
    EXPECT_EQ(focus_events(*each), 1);
  }
}

}  // namespace
