// The focus-event upload against the local account service, on a store file and the test clock: a backlog
// recorded while the service is down goes out exactly once, a process killed between the upload and the marking
// leaves one copy on the service, a rejected token ends the sign-in and keeps the events for the next one, an
// unreadable row is skipped and reported, another account's events never go out with this account's token, and
// a refused batch is isolated down to its bad event.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cloud/auth.hpp"
#include "cloud/event_upload.hpp"
#include "cloud/request.hpp"
#include "store/database.hpp"
#include "store/focus_event_sync.hpp"
#include "store/focus_events.hpp"
#include "support/account_client_env.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace {

using tallowen::cloud::EventUploader;
using tallowen::platform::LogLevel;
using tallowen::test::kPassword;
using tallowen::test::parsed;
using tallowen::account_service::RouteOverride;

constexpr int64_t kUploadNow = 1'700'000'000'000;
constexpr int64_t kTwoHoursMs = 7'200'000;

tallowen::store::Db open_store(const std::filesystem::path& folder) {
  auto db = tallowen::store::open_db_in(folder);
  if (!db) throw std::runtime_error(db.error());
  return std::move(*db);
}

class EventUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.start());
    service_up();
    user_id = sign_in("ada@example.test", "/auth/register");
    device_id = tallowen::cloud::device_identity(db);
  }
  // No wake permit is left to the next test.
  void TearDown() override {
    (void)tallowen::store::FOCUS_EVENT_SYNC_WAKE.wait_for(std::chrono::milliseconds(0));
  }

  std::string sign_in(const std::string& email, const std::string& path) {
    const nlohmann::json args = {{"email", email}, {"password", kPassword}};
    return parsed(path == "/auth/register" ? tallowen::cloud::auth_register(db, args)
                                           : tallowen::cloud::auth_login(db, args))
        .at("id");
  }
  void service_up() { tallowen::cloud::use_account_service(service.base_url(), tallowen::test::loopback_http_client()); }
  // Nothing listens at this address: every request fails without an answer.
  void service_down() {
    tallowen::account_service::AccountService gone;
    ASSERT_TRUE(gone.start());
    const std::string url = gone.base_url();
    gone.stop();
    tallowen::cloud::use_account_service(url, tallowen::test::loopback_http_client());
  }

  std::vector<std::string> enqueue(int count, const std::string& owner, const std::string& prefix = "ev") {
    std::vector<std::string> ids;
    const auto lock = tallowen::store::lock_db(db);
    auto transaction = tallowen::store::Transaction::begin(lock.connection());
    EXPECT_TRUE(transaction);
    for (int i = 0; i < count; ++i) {
      tallowen::records::FocusEventInput event;
      event.name = fmt::format("Session {}", i);
      event.started_at_ms = kUploadNow - 3'600'000 + i;
      event.ended_at_ms = kUploadNow - 600'000 + i;
      event.planned_seconds = 3'000;
      event.actual_seconds = 2'990;
      event.completed = i % 3 != 0;
      ids.push_back(fmt::format("{}-{:04}", prefix, i));
      EXPECT_TRUE(tallowen::store::enqueue_focus_event(lock.connection(), {owner, device_id, ids.back()}, event));
    }
    EXPECT_TRUE(transaction->commit());
    return ids;
  }
  void sql(const std::string& text) { tallowen::test::run_sql(db, text); }
  int64_t count(const std::string& where) {
    const auto lock = tallowen::store::lock_db(db);
    auto statement =
        tallowen::store::Statement::prepare(lock.connection(), "SELECT count(*) FROM focus_events WHERE " + where);
    EXPECT_TRUE(statement && *statement->step());
    return *statement->column_i64(0);
  }
  // The client event ids the service holds for this account, in arrival order.
  std::vector<std::string> stored_on_service(const std::string& user) const {
    std::vector<std::string> ids;
    for (const nlohmann::json& event : service.activity().events(user)) ids.push_back(event.at("clientEventId"));
    return ids;
  }
  std::size_t requests_to(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& request : service.requests()) n += request.method == "POST" && request.target == path;
    return n;
  }
  // Passes until one finds nothing due (at most `limit`); answers how many ran.
  int drain(int limit = 30) {
    for (int pass = 1; pass <= limit; ++pass) {
      const int64_t before = count("synced = 1");
      EXPECT_TRUE(uploader.run_pass());
      if (count("synced = 1") == before) return pass;
    }
    return limit;
  }

  tallowen::test::ScopedClock clock{kUploadNow};
  tallowen::test::LogCapture log;
  tallowen::test::CloudTestEnv cloud;
  tallowen::test::TempDir folder;
  tallowen::store::Db db = open_store(folder.path());
  tallowen::account_service::AccountService service{tallowen::account_service::ServiceOptions{"127.0.0.1", 0, 5, {}}};
  EventUploader uploader{db};
  std::string user_id;
  std::string device_id;
};

TEST_F(EventUpload, BacklogRecordedWhileTheServiceIsDownGoesOutExactlyOnce) {
  const std::vector<std::string> ids = enqueue(500, user_id);
  service_down();
  // Ten passes at one instant each fail the next 50; later ones retry the earliest first.
  for (int pass = 0; pass < 14; ++pass) {
    const auto outcome = uploader.run_pass();
    EXPECT_TRUE(outcome) << outcome.error();
    if (pass >= 10) clock.clock().advance_ms(15'000);
  }
  EXPECT_EQ(count("sync_attempts >= 1"), 500);
  EXPECT_EQ(count("synced = 1"), 0);
  EXPECT_TRUE(stored_on_service(user_id).empty());

  service_up();
  clock.clock().advance_ms(kTwoHoursMs);
  drain();
  EXPECT_EQ(count("synced = 1 AND credited IS NOT NULL"), 500);
  EXPECT_EQ(requests_to("/sync/events/v2"), 10u);  // 50 a batch, none sent twice
  const std::vector<std::string> stored = stored_on_service(user_id);
  EXPECT_EQ(stored.size(), 500u);
  EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()), std::set<std::string>(ids.begin(), ids.end()));
  EXPECT_EQ(count("credited = 1"), count("completed = 1"));
}

TEST_F(EventUpload, ProcessKilledBetweenUploadAndMarkingSendsAgainAndTheServiceKeepsOneCopy) {
  const std::vector<std::string> ids = enqueue(20, user_id);
  std::promise<void> stored;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  service.activity().after_store([&stored, released] {
    stored.set_value();
    released.wait();
  });

  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // The uploader of a second run of the program on the same store file, killed before it marks anything.
    tallowen::store::Db own = open_store(folder.path());
    tallowen::cloud::use_account_service(service.base_url(), tallowen::test::loopback_http_client());
    EventUploader(own).run_pass();
    ::_exit(0);
  }
  const bool arrived = stored.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  service.activity().after_store({});
  release.set_value();
  ASSERT_TRUE(arrived);
  EXPECT_TRUE(WIFSIGNALED(status));

  EXPECT_EQ(stored_on_service(user_id).size(), 20u);
  EXPECT_EQ(count("synced = 0 AND sync_attempts IS NULL"), 20);
  ASSERT_TRUE(uploader.run_pass());
  EXPECT_EQ(count("synced = 1"), 20);
  EXPECT_EQ(stored_on_service(user_id), ids);
  EXPECT_EQ(service.activity().upload_requests(user_id), 2u);
}

// The upload never ends a sign-in: a refused token counts as a failure with the 300 s base, and the events go
// out once the service takes the token again.
TEST_F(EventUpload, RejectedTokenKeepsTheSignInAndTheEventsForLater) {
  enqueue(3, user_id);
  service.set_override("POST", "/sync/events/v2",
                       RouteOverride{401, R"({"error":"Invalid or expired token.","code":"UNAUTHORIZED"})", {}, {},
                                     false});
  ASSERT_TRUE(uploader.run_pass());
  EXPECT_TRUE(tallowen::cloud::load_cloud_token());
  EXPECT_EQ(count("synced = 0 AND sync_attempts = 1 AND sync_error = 'retry'"), 3);
  EXPECT_EQ(count(fmt::format("next_attempt_ms BETWEEN {} AND {}", kUploadNow + 300'000, kUploadNow + 306'000)), 3);

  // Not due yet: nothing is sent.
  service.clear_overrides();
  ASSERT_TRUE(uploader.run_pass());
  EXPECT_EQ(requests_to("/sync/events/v2"), 1u);

  clock.clock().advance_ms(306'000);
  ASSERT_TRUE(uploader.run_pass());
  EXPECT_EQ(count("synced = 1"), 3);
  EXPECT_EQ(stored_on_service(user_id).size(), 3u);
}

TEST_F(EventUpload, UnreadableRowIsSkippedAndReportedOnceWhileTheRestGo) {
  const std::vector<std::string> ids = enqueue(4, user_id);
  sql("UPDATE focus_events SET actual_seconds = NULL WHERE client_event_id = '" + ids[1] + "'");
  ASSERT_TRUE(uploader.run_pass());
  EXPECT_EQ(stored_on_service(user_id), (std::vector<std::string>{ids[0], ids[2], ids[3]}));
  ASSERT_TRUE(uploader.run_pass());
  const auto warnings = log.messages(LogLevel::warn, "tallowen::cloud");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("actual_seconds"), std::string::npos) << warnings[0];
  EXPECT_EQ(count("synced = 0"), 1);
}

TEST_F(EventUpload, AnotherAccountsEventsNeverGoOutWithThisAccount) {
  const std::vector<std::string> ada = enqueue(3, user_id, "ada");
  const std::string bob = sign_in("bob@example.test", "/auth/register");
  const std::vector<std::string> bobs = enqueue(2, bob, "bob");
  enqueue(2, "someone-else", "other");

  ASSERT_TRUE(uploader.run_pass());
  EXPECT_EQ(stored_on_service(bob), bobs);
  EXPECT_TRUE(stored_on_service(user_id).empty());
  for (const auto& request : service.requests()) {
    EXPECT_EQ(request.raw.find("ada-"), std::string::npos);
    EXPECT_EQ(request.raw.find("other-"), std::string::npos);
  }
  EXPECT_EQ(count("synced = 0"), 5);

  EXPECT_EQ(sign_in("ada@example.test", "/auth/login"), user_id);
  ASSERT_TRUE(uploader.run_pass());
  EXPECT_EQ(stored_on_service(user_id), ada);
  EXPECT_EQ(count("synced = 0 AND owner_user_id = 'someone-else'"), 2);
}

TEST_F(EventUpload, RefusedBatchIsIsolatedDownToTheConflictingEvent) {
  const std::vector<std::string> ids = enqueue(5, user_id);
  // The service already holds another event under the third id.
  nlohmann::json clash = {{"actualSeconds", 1}, {"clientEventId", ids[2]}, {"completed", true}, {"deviceId", "x"},
                          {"emergencyUsed", false}, {"endedAt", 2}, {"hardLock", false}, {"killedTotal", 0},
                          {"name", "Else"}, {"plannedSeconds", 1}, {"platform", "windows"}, {"startedAt", 1}};
  const nlohmann::json earlier = {{"eventVersion", 2}, {"events", nlohmann::json::array({clash})}};
  ASSERT_EQ(service.activity().upload_events(user_id, earlier).status, 200);

  ASSERT_TRUE(uploader.run_pass());
  EXPECT_TRUE(uploader.isolation());
  EXPECT_EQ(count("sync_attempts IS NULL AND synced = 0"), 5);  // nothing recorded
  EXPECT_TRUE(tallowen::store::FOCUS_EVENT_SYNC_WAKE.wait_for(std::chrono::milliseconds(0)));

  for (int pass = 0; pass < 5; ++pass) ASSERT_TRUE(uploader.run_pass());
  EXPECT_EQ(count("synced = 1"), 4);
  EXPECT_EQ(count("sync_error = 'id_conflict'"), 1);
  EXPECT_EQ(count(fmt::format("sync_error = 'id_conflict' AND client_event_id = '{}'", ids[2])), 1);
  EXPECT_TRUE(uploader.isolation());
  ASSERT_TRUE(uploader.run_pass());
  EXPECT_FALSE(uploader.isolation());
  EXPECT_EQ(requests_to("/sync/events/v2"), 6u);
}

TEST_F(EventUpload, EachSourceDeviceIsRegisteredBeforeTheEventsAndARefusalDefersTheBatch) {
  enqueue(2, user_id);
  {
    const auto lock = tallowen::store::lock_db(db);
    tallowen::records::FocusEventInput event;
    event.name = "Elsewhere";
    event.started_at_ms = kUploadNow - 1000;
    event.ended_at_ms = kUploadNow;
    event.actual_seconds = 1;
    ASSERT_TRUE(tallowen::store::enqueue_focus_event(lock.connection(), {user_id, "other-device", "far-1"}, event));
  }
  service.clear_requests();
  ASSERT_TRUE(uploader.run_pass());
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/devices");
  EXPECT_EQ(requests[1].target, "/devices");
  EXPECT_EQ(requests[2].target, "/sync/events/v2");
  EXPECT_NE(requests[2].raw.find("X-Tallowen-Device-Id: " + device_id), std::string::npos);
  EXPECT_EQ(count("synced = 1"), 3);

  enqueue(1, user_id, "late");
  service.set_override("POST", "/devices",
                       RouteOverride{409, R"({"error":"limit","code":"DEVICE_LIMIT_REACHED"})", {}, {}, false});
  service.clear_requests();
  ASSERT_TRUE(uploader.run_pass());
  EXPECT_EQ(requests_to("/sync/events/v2"), 0u);
  EXPECT_EQ(count("sync_error = 'retry' AND sync_attempts = 1"), 1);
}

}  // namespace
