// The session and device heartbeats against the local account service, driven tick by tick on the test clock:
// when a session is reported and reported again, the end report, the service's force-stop (blocks lifted, the
// focus event written as not completed), the device heartbeat's period, and an unreachable service that
// changes nothing but debug lines.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "cloud/auth.hpp"
#include "cloud/request.hpp"
#include "integration/session/engine_env.hpp"
#include "session/heartbeats.hpp"
#include "support/account_client_env.hpp"

namespace {

using tallowen::records::ActiveSession;
using tallowen::session::SessionHeartbeat;
using tallowen::session::Ticker;
using tallowen::platform::LogLevel;
using tallowen::test::kSessionStart;
using tallowen::test::make_session;
using tallowen::account_service::RouteOverride;
namespace request = tallowen::records::request;

// Every test starts with one registered account and an empty request log, because the constructor
// signs a user up against a service on 127.0.0.1. heartbeat_ remembers between passes which
// sessions it has reported, so the passes of one test build on each other.
class Heartbeats : public tallowen::test::EngineTest {
 protected:
  Heartbeats() {
    cloud_.machine->guid = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    cloud_.machine->name = "DESK-1";
    // The service has to run before its base_url is handed to the cloud client, and the client has
    // to point at it before the user registers. Failures throw because gtest's ASSERT macros
    // cannot be used in a constructor.
    if (auto started = account_service_.start(); !started) throw std::runtime_error(started.error());
    tallowen::cloud::use_account_service(account_service_.base_url(), tallowen::test::loopback_http_client());
    auto user = tallowen::cloud::auth_register(db(), {{"email", "ada@example.test"},
                                                     {"password", tallowen::test::kPassword}});
    if (!user) throw std::runtime_error(user.error());
    user_id_ = nlohmann::json::parse(*user).at("id");
    // Registering is itself a request to the service, so the log is emptied last and the tests
    // count only their own traffic.
    account_service_.clear_requests();
  }

  // Moves the clock one second at a time for `seconds` and runs the pass on every tick of the period (the first
  // at once); answers the second of every pass after which the service had received a new request to `path`.
  std::vector<int> drive(std::chrono::seconds period, int seconds, const std::function<void()>& pass,
                         const std::string& path, int* at = nullptr) {
    std::vector<int> sent_at;
    Ticker ticker(period, clock_->monotonic_ns());
    // Both ends are included: 700 seconds give 701 steps, and the clock finally stands one second
    // past the last step.
    for (int second = 0; second <= seconds; ++second) {
      // Written before the pass runs, so that a pass can read which second it is in.
      if (at != nullptr) *at = second;
      if (ticker.take(clock_->monotonic_ns())) {
        // Counting before and after gives one entry for a pass however many requests it sent. This
        // relies on the request having arrived by the time pass() returns.
        const std::size_t before = requests_to(path);
        pass();
        if (requests_to(path) > before) sent_at.push_back(second);
      }
      clock_->advance_ms(1000);
    }
    return sent_at;
  }
  std::size_t requests_to(const std::string& path) const {
    std::size_t n = 0;
    // Adds 1 for an exact match of the whole target; a target with a query string would not count.
    for (const auto& request : account_service_.requests()) n += request.target == path;
    return n;
  }
  // Starts a second service only to learn an address, then stops it, so that nothing listens where
  // the client now points. account_service_ keeps running but no longer hears from the client.
  void network_down() {
    tallowen::account_service::AccountService gone;
    ASSERT_TRUE(gone.start());
    const std::string url = gone.base_url();
    gone.stop();
    tallowen::cloud::use_account_service(url, tallowen::test::loopback_http_client());
  }
  // The condition is pasted into the SQL as it stands, so pass only fixed text. A count(*) query
  // yields one row even when nothing matches, which is why step() is expected to find one.
  int64_t focus_events(const std::string& where) {
    const auto lock = tallowen::store::lock_db(db());
    auto statement =
        tallowen::store::Statement::prepare(lock.connection(), "SELECT count(*) FROM focus_events WHERE " + where);
    EXPECT_TRUE(statement && *statement->step());
    return *statement->column_i64(0);
  }

  tallowen::test::CloudTestEnv cloud_;
  tallowen::account_service::AccountService account_service_{
      tallowen::account_service::ServiceOptions{"127.0.0.1", 0, 5, {}}};
  std::string user_id_;
  SessionHeartbeat heartbeat_{app_, state_};
};

TEST_F(Heartbeats, NewSessionIsReportedWithinThirtySecondsThenEveryFiveMinutes) {
  // The session starts five seconds after the loop.
  int second = 0;
  const auto pass = [&] {
    // The pass at second 0 finds no session. The next one, at second 30, is the first at or after
    // second 5; it seeds the session and reports it at once. The empty() check keeps later passes
    // from seeding again.
    if (second >= 5 && sessions().empty()) {
      seed({make_session("Deep work", 3600, {"game.exe"}, {"example.com"}, kSessionStart + 5'000)});
    }
    heartbeat_.run_pass();
  };
  // Passes run every 30 s, yet only three of them send: after a report the session is not due
  // again for 300 s.
  EXPECT_EQ(drive(tallowen::session::kSessionHeartbeatPeriod, 700, pass, "/sessions/heartbeat", &second),
            (std::vector<int>{30, 330, 630}));

  const auto live = account_service_.activity().live_sessions(user_id_);
  ASSERT_EQ(live.size(), 1u);
  const nlohmann::json& body = live.begin()->second;
  EXPECT_EQ(body.at("sessionId"), std::to_string(kSessionStart + 5'000));
  // The service holds the body of the last report, made at second 630. The session began at second
  // 5, so 625 of its 3600 seconds are gone and 2975 remain, although the clock has moved on to
  // 701.
  EXPECT_EQ(body.at("remainSeconds"), 3600 - 625);
  EXPECT_EQ(body.at("phase"), "running");
  EXPECT_EQ(body.at("deviceName"), "DESK-1");
  EXPECT_EQ(body.at("platform"), "linux");
  EXPECT_EQ(body.at("appsCount"), 1);
  EXPECT_EQ(body.at("sitesCount"), 1);
  EXPECT_FALSE(body.contains("originEventId"));
}

TEST_F(Heartbeats, EachSessionIsReportedApartAndAnEndedOneIsReportedEnded) {
  ActiveSession manual = make_session("Manual", 3600, {"game.exe"}, {});
  // A session's id is its start time in milliseconds, so one millisecond is enough to keep the two
  // apart.
  ActiveSession scheduled = make_session("Planned", 1800, {}, {"example.com"}, kSessionStart + 1);
  scheduled.origin_event_id = "block-7";
  scheduled.phase = tallowen::records::SessionPhase::on_break;
  scheduled.frozen_remain_seconds = 900;
  scheduled.break_ends_at_ms = kSessionStart + 60'000;
  seed({manual, scheduled});
  heartbeat_.run_pass();
  auto live = account_service_.activity().live_sessions(user_id_);
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live.at(std::to_string(kSessionStart + 1)).at("originEventId"), "block-7");
  EXPECT_EQ(live.at(std::to_string(kSessionStart + 1)).at("phase"), "break");
  EXPECT_EQ(heartbeat_.reported().size(), 2u);

  {
    // The inner block frees the state lock before the next pass, which works on the same state.
    // Erasing the entry directly leaves its absence as the only sign from which the heartbeat can
    // tell that the session ended.
    auto guard = state_.lock();
    guard->sessions.erase(guard->sessions.begin());
  }
  clock_->advance_ms(30'000);
  heartbeat_.run_pass();
  EXPECT_EQ(account_service_.activity().ended_sessions(user_id_),
            std::vector<std::string>{std::to_string(kSessionStart)});
  EXPECT_EQ(heartbeat_.reported().size(), 1u);
  EXPECT_EQ(requests_to("/sessions/heartbeat"), 2u);  // the other one is not due again yet
}

TEST_F(Heartbeats, ForceEndAnswerStopsEvenAHardLockedSession) {
  ActiveSession locked = make_session("Locked in", 3600, {"game.exe"}, {"example.com"});
  locked.hard_lock = true;
  seed({locked, make_session("Other", 3600, {}, {"news.example"}, kSessionStart + 1)});
  // The order is placed before the first report, so the answer to that very heartbeat carries it.
  account_service_.activity().force_end_session(user_id_, std::to_string(kSessionStart));
  // Drops what seeding sent to the blocker service, so that the loop below sees only the messages
  // caused by the stop.
  service_.forget_requests();
  clock_->advance_ms(60'000);

  heartbeat_.run_pass();
  const auto left = sessions();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].name, "Other");
  EXPECT_EQ(focus_events("completed = 0 AND name = 'Locked in'"), 1);
  EXPECT_EQ(stored_sessions().size(), 1u);
  EXPECT_EQ(account_service_.activity().ended_sessions(user_id_),
            std::vector<std::string>{std::to_string(kSessionStart)});
  // An id that stayed in reported() without a live session would look like an ended one to a later
  // pass.
  EXPECT_FALSE(heartbeat_.reported().contains(kSessionStart));

  // The blocker service was told: the locked session's site is no longer applied and its order is gone.
  bool applied_without_site = false;
  bool orders_without_session = false;
  // Each matching message overwrites its flag, so the last Apply and the last SetApps decide the
  // outcome. The remaining session blocks no apps but still has its own entry.
  for (const auto& sent : service_.requests()) {
    if (const auto* apply = std::get_if<request::Apply>(&sent)) {
      applied_without_site =
          std::find(apply->domains.begin(), apply->domains.end(), "example.com") == apply->domains.end();
    }
    if (const auto* orders = std::get_if<request::SetApps>(&sent)) {
      orders_without_session = orders->entries.size() == 1 && orders->entries[0].id == kSessionStart + 1;
    }
  }
  EXPECT_TRUE(applied_without_site);
  EXPECT_TRUE(orders_without_session);
  const auto info = log_.messages(LogLevel::info, "tallowen::session");
  const auto requested = std::find(info.begin(), info.end(),
                                   "admin requested force-end — stopping session " + std::to_string(kSessionStart));
  EXPECT_NE(requested, info.end());
  // The search starts at the first message, so this also proves the order: the request is logged
  // before the stop.
  EXPECT_NE(std::find(requested, info.end(), "session 'Locked in' force-stopped by admin"), info.end());
}

TEST_F(Heartbeats, OnlyTheJsonTrueEndsASession) {
  seed({make_session("Deep work", 3600, {"game.exe"}, {})});
  // A string, a number, a missing key and a body that is not an object: none may be taken for a
  // force-end.
  for (const char* reply : {R"({"forceEnd":"yes"})", R"({"forceEnd":1})", R"({})", R"([true])"}) {
    account_service_.set_override("POST", "/sessions/heartbeat", RouteOverride{200, reply, {}, {}, false});
    // 300 s make the session due again in each round. Four rounds take 1200 s, well inside its
    // 3600 s.
    clock_->advance_ms(300'000);
    heartbeat_.run_pass();
    EXPECT_EQ(sessions().size(), 1u) << reply;
  }
  // Proves that each reply was really fetched; without a heartbeat the checks in the loop would
  // pass for nothing.
  EXPECT_EQ(requests_to("/sessions/heartbeat"), 4u);
}

TEST_F(Heartbeats, DeviceHeartbeatEveryFiveMinutesWithMissedTicksDropped) {
  const tallowen::store::Db& store = db();
  const auto pass = [&] { tallowen::session::device_heartbeat_pass(store); };
  EXPECT_EQ(drive(tallowen::session::kDeviceHeartbeatPeriod, 900, pass, "/devices/heartbeat"),
            (std::vector<int>{0, 300, 600, 900}));

  Ticker ticker(tallowen::session::kDeviceHeartbeatPeriod, 0);
  EXPECT_TRUE(ticker.take(0));
  EXPECT_FALSE(ticker.take(299'999'999'999));
  EXPECT_TRUE(ticker.take(1'000'000'000'000));  // three ticks missed: one pass
  // The ticks at 300, 600 and 900 s collapse into one, and the next stays on the original grid at
  // 1200 s instead of 300 s after the late pass, which would be 1300 s.
  EXPECT_EQ(ticker.next_ns(), 1'200'000'000'000);
  // A failed device heartbeat leaves a debug line, so an empty list means that the passes
  // succeeded.
  EXPECT_TRUE(log_.messages(LogLevel::debug, "tallowen::cloud").empty());
}

TEST_F(Heartbeats, UnreachableServiceChangesNothingButDebugLines) {
  seed({make_session("Deep work", 7200, {"game.exe"}, {"example.com"})});
  // One report has to succeed while the service is up, so that there is a reported session to keep
  // through the outage.
  heartbeat_.run_pass();
  ASSERT_EQ(heartbeat_.reported().size(), 1u);
  const auto before = sessions();
  const std::size_t earlier_records = log_.records().size();
  network_down();
  service_.forget_requests();

  const tallowen::store::Db& store = db();
  // No request goes to "/none", so the empty result says nothing about the heartbeat; drive()
  // serves here only to move the clock and run the passes. The session lasts 7200 s and outlives
  // both drives.
  EXPECT_EQ(drive(tallowen::session::kSessionHeartbeatPeriod, 3600, [&] { heartbeat_.run_pass(); }, "/none").size(), 0u);
  const auto device_pass = [&] { tallowen::session::device_heartbeat_pass(store); };
  EXPECT_EQ(drive(tallowen::session::kDeviceHeartbeatPeriod, 600, device_pass, "/none").size(), 0u);

  // The reported session was tried every 300 s; the device every 300 s; nothing else was logged.
  const auto debug = log_.messages(LogLevel::debug, "tallowen::cloud");
  const auto lines_starting = [&](std::string_view start) {
    return std::count_if(debug.begin(), debug.end(), [&](const std::string& line) { return line.starts_with(start); });
  };
  const auto failed = lines_starting("session heartbeat failed (0): network error");
  const auto skipped = lines_starting("device heartbeat skipped (0): network error");
  // The successful report was at second 0, so the tries fall at 300, 600 and so on up to 3600,
  // twelve in all. A failed try also starts the 300 s wait; retrying on each 30 s pass would give
  // 111 lines.
  EXPECT_EQ(failed, 12);
  // The device passes run at 0, 300 and 600 s of the second drive.
  EXPECT_EQ(skipped, 3);
  const auto records = log_.records();
  for (std::size_t i = earlier_records; i < records.size(); ++i) {
    EXPECT_EQ(records[i].level, LogLevel::debug) << records[i].message;
  }
  EXPECT_EQ(sessions().size(), before.size());
  EXPECT_EQ(sessions()[0].phase, before[0].phase);
  EXPECT_EQ(heartbeat_.reported().size(), 1u);
  // An outage must not lift or change a block, so the blocker service hears nothing.
  EXPECT_TRUE(service_.requests().empty());
}

}  // namespace
