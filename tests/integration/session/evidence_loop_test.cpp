// The study-room evidence pass against the scripted service on the temporary socket: who is asked about, the
// outage logged once per run of failures, hits dropped across a change of the local account data, and fresh
// hits handed to the reporter.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "store/kv.hpp"
#include "integration/session/engine_env.hpp"
#include "session/ipc.hpp"
#include "session/loops.hpp"

namespace {

using namespace tallowen::session;
using tallowen::records::ActiveSession;
using tallowen::records::SessionPhase;
using tallowen::test::FakeBlockerService;
using tallowen::test::kSessionStart;
using tallowen::test::make_session;
namespace request = tallowen::records::request;
namespace response = tallowen::records::response;

class EvidenceLoop : public tallowen::test::EngineTest {
 public:
  EvidenceLoop() { clock_->set_wall_ms(kSessionStart + 60'000); }

  static ActiveSession room_session(std::string room) {
    ActiveSession session = make_session("Room", 3600, {"game.exe"}, {});
    session.friend_focus_room_id = std::move(room);
    return session;
  }
  // The service answers every observation with these hits.
  void answer_hits(std::vector<tallowen::records::BlockedStart> hits) {
    service_.script([hits](const tallowen::records::Request&) {
      return FakeBlockerService::raw(tallowen::records::serialize_response(response::BlockedStarts{hits}) + "\n");
    });
  }
  std::vector<std::string> debug_lines() const {
    return log_.messages(tallowen::platform::LogLevel::debug, "tallowen::session");
  }

  EvidenceCollector collector_{app_, state_, [](std::span<const uint64_t> ids) {
                                 return tallowen::session::take_enforcement_hits(ids);
                               }};
};

TEST_F(EvidenceLoop, OnlyRunningSessionsAreAskedAbout) {
  ActiveSession on_break = room_session("room-2");
  on_break.started_at_ms = kSessionStart + 1;
  on_break.phase = SessionPhase::on_break;
  seed({on_break});
  EXPECT_FALSE(collector_.run_pass());
  EXPECT_TRUE(service_.requests().empty());

  ActiveSession plain = make_session("Plain", 3600, {"game.exe"}, {}, kSessionStart + 2);
  seed({room_session("room-1"), on_break, plain});
  answer_hits({});
  EXPECT_TRUE(collector_.run_pass());
  EXPECT_EQ(service_.requests(), (std::vector<tallowen::records::Request>{
                                     request::TakeBlockedStarts{{kSessionStart, kSessionStart + 2}}}));
}

TEST_F(EvidenceLoop, ASessionThatBlocksNoProgramCostsNoExchange) {
  seed({make_session("Sites only", 3600, {}, {"example.test"}),
        make_session("Blank names", 3600, {"  "}, {"example.test"}, kSessionStart + 1)});
  EXPECT_FALSE(collector_.run_pass());
  EXPECT_TRUE(service_.requests().empty());

  seed({make_session("Sites only", 3600, {}, {"example.test"}),
        make_session("Apps", 3600, {"game.exe"}, {}, kSessionStart + 2)});
  answer_hits({});
  EXPECT_TRUE(collector_.run_pass());
  EXPECT_EQ(service_.requests(),
            (std::vector<tallowen::records::Request>{request::TakeBlockedStarts{{kSessionStart + 2}}}));
}

TEST_F(EvidenceLoop, TheServicesKillsCountForTheSessionAndOnlyRoomsGetAttempts) {
  seed({make_session("Plain", 3600, {"game.exe"}, {})});
  const uint64_t now = kSessionStart + 60'000;
  answer_hits({{kSessionStart, now - 2'000}, {kSessionStart, now - 1'000}});
  collector_.run_pass();
  EXPECT_EQ(sessions().at(0).killed_total, 2u);
  EXPECT_TRUE(peers_->room_attempts.empty());
}

// The wall clock steps back an hour after the session started (an NTP step): the blocked starts the service
// ends meanwhile still count, each once.
TEST_F(EvidenceLoop, KillsAfterTheClockSteppedBackStillCount) {
  seed({make_session("Plain", 3600, {"game.exe"}, {})});
  answer_hits({{kSessionStart, kSessionStart + 2'000}, {kSessionStart, kSessionStart + 3'000}});
  clock_->set_wall_ms(kSessionStart + 4'000);
  collector_.run_pass();
  clock_->set_wall_ms(kSessionStart + 5'000 - 3'600'000);
  answer_hits({{kSessionStart, kSessionStart + 2'840 - 3'600'000}, {kSessionStart, kSessionStart + 4'500 - 3'600'000}});
  collector_.run_pass();
  EXPECT_EQ(sessions().at(0).killed_total, 4u);
  answer_hits({});
  collector_.run_pass();
  EXPECT_EQ(sessions().at(0).killed_total, 4u);
}

TEST_F(EvidenceLoop, AnOutageIsLoggedOncePerRunOfFailures) {
  seed({room_session("room-1")});
  service_.script([](const tallowen::records::Request&) { return FakeBlockerService::err("busy"); });
  collector_.run_pass();
  collector_.run_pass();
  EXPECT_EQ(debug_lines(), std::vector<std::string>{std::string(kEvidenceUnavailable)});
  answer_hits({});
  collector_.run_pass();
  EXPECT_FALSE(collector_.unavailable_logged());
  service_.script([](const tallowen::records::Request&) { return FakeBlockerService::err("busy"); });
  collector_.run_pass();
  EXPECT_EQ(debug_lines().size(), 2u);
}

TEST_F(EvidenceLoop, ACollectorThatThrowsCountsAsAnOutage) {
  seed({room_session("room-1")});
  EvidenceCollector collector(app_, state_, [](std::span<const uint64_t>) -> tallowen::Result<
                                                                              std::vector<tallowen::records::BlockedStart>> {
    throw std::runtime_error("worker gone");
  });
  EXPECT_TRUE(collector.run_pass());
  EXPECT_TRUE(collector.unavailable_logged());
  EXPECT_EQ(debug_lines(), std::vector<std::string>{std::string(kEvidenceUnavailable)});
}

TEST_F(EvidenceLoop, FreshHitsReachTheReporterAndStaleOnesDoNot) {
  seed({room_session("room-1")});
  const uint64_t now = kSessionStart + 60'000;
  answer_hits({{kSessionStart, now - 31'000}});
  collector_.run_pass();
  EXPECT_TRUE(peers_->room_attempts.empty());

  answer_hits({{kSessionStart, now - 2'000}});
  collector_.run_pass();
  EXPECT_EQ(peers_->room_attempts, (std::vector<RoomAttempt>{{"room-1", kSessionStart, now - 2'000, AttemptKind::app}}));
}

TEST_F(EvidenceLoop, HitsGatheredAcrossAnAccountChangeAreDropped) {
  seed({room_session("room-1")});
  EvidenceCollector collector(app_, state_, [](std::span<const uint64_t>) {
    tallowen::store::LOCAL_DATA_EPOCH.fetch_add(1);  // a sign-out while the exchange runs
    return tallowen::Result<std::vector<tallowen::records::BlockedStart>>(
        std::vector<tallowen::records::BlockedStart>{{kSessionStart, kSessionStart + 59'000}});
  });
  EXPECT_TRUE(collector.run_pass());
  EXPECT_TRUE(peers_->room_attempts.empty());
}

}  // namespace
