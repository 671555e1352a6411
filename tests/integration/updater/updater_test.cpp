// The updater in a temporary root with the test clock, a real store, a recording shell, a scripted release
// feed and recorded install routes: status and back-off, the marker across restarts, the loop's timing and the
// install flow's outcomes.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "integration/session/session_env.hpp"
#include "platform/package_install.hpp"
#include "store/kv.hpp"
#include "session/session.hpp"
#include "updater/install_flow.hpp"
#include "updater/marker.hpp"
#include "updater/update_loop.hpp"
#include "updater/update_state.hpp"
#include "updater/updater.hpp"

namespace tallowen::updater {
namespace {

using tallowen::test::kSessionStart;
using tallowen::test::make_session;
using ::testing::ElementsAre;

constexpr std::string_view kPackage = "!<arch>\ndebian-binary   2.0\n";

// The feed as the test scripts it.
struct Feed {
  std::mutex mutex;
  std::optional<UpdateRecord> offered;
  std::optional<std::string> check_error;
  std::string payload = std::string(kPackage);
  std::optional<std::string> download_error;
  int checks = 0;
  int downloads = 0;
  std::function<void()> during_download;

  void reset() {
    std::lock_guard lock(mutex);
    offered.reset();
    check_error.reset();
    payload = std::string(kPackage);
    download_error.reset();
    checks = downloads = 0;
    during_download = nullptr;
  }
};

class ScriptedSource final : public UpdateSource {
 public:
  explicit ScriptedSource(std::shared_ptr<Feed> feed) : feed_(std::move(feed)) {}
  Result<std::optional<UpdateRecord>> check() override {
    std::lock_guard lock(feed_->mutex);
    ++feed_->checks;
    if (feed_->check_error) return tallowen::fail(*feed_->check_error);
    return feed_->offered;
  }
  Result<std::string> download(const UpdateRecord&) override {
    if (feed_->during_download) feed_->during_download();
    std::lock_guard lock(feed_->mutex);
    ++feed_->downloads;
    if (feed_->download_error) return tallowen::fail(*feed_->download_error);
    return feed_->payload;
  }

 private:
  std::shared_ptr<Feed> feed_;
};

class UpdaterTest : public tallowen::test::SessionTest {
 protected:
  UpdaterTest() {
    hooks_->make_source = [feed = feed_]() -> Result<std::unique_ptr<UpdateSource>> {
      return std::make_unique<ScriptedSource>(feed);
    };
    hooks_->routes.through_service = [this](const std::string& path, const std::string& signature) -> Status {
      service_requests_.push_back({path, signature});
      staged_bytes_ = tallowen::test::read_file(path);
      if (service_refusal_) return tallowen::fail(*service_refusal_);
      return {};
    };
    hooks_->routes.with_prompt = [this](const std::filesystem::path& package) -> Result<int> {
      prompted_.push_back(package);
      return prompt_exit_;
    };
    hooks_->pause = [this](std::chrono::milliseconds wait) {
      pauses_.push_back(wait);
      if (during_pause_) during_pause_();
      clock_->advance_ms(wait.count());
    };
    hooks_->main_window_visible = [] { return true; };
    hooks_->exit_application = [this] { ++exits_; };
    hooks_->relaunch_application = [this](const std::string& arguments) { relaunches_.push_back(arguments); };
  }

  Updater updater() { return Updater{state_, hooks_}; }
  void offer(std::string version) {
    feed_->offered = UpdateRecord{version, "https://example.test/tallowen.deb", "c2lnbmF0dXJl"};
  }
  void running_session() { sessions_.lock()->sessions.push_back(make_session("Deep work", 3600, {"game"}, {})); }
  void end_sessions() {
    for (auto& session : sessions_.lock()->sessions) session.phase = records::SessionPhase::completed;
  }
  nlohmann::json marker() {
    const store::DbLock lock = store::lock_db(db());
    return store::kv_get_json(lock.connection(), kMarkerKey);
  }
  void set_marker(const nlohmann::json& value) {
    const store::DbLock lock = store::lock_db(db());
    ASSERT_TRUE(store::kv_set_json(lock.connection(), kMarkerKey, value));
  }
  std::string status() { return update_status(sessions_, updater()); }
  std::vector<std::string> events() {
    std::vector<std::string> payloads;
    for (const auto& event : shell_.events())
      if (event.name == kUpdateEvent) payloads.push_back(event.payload["stage"].get<std::string>() +
                                                         (event.payload["blocked_by_session"].get<bool>() ? "+blocked" : ""));
    return payloads;
  }
  uint64_t now() const { return clock_->now_ms(); }

  session::SessionState sessions_ = session::new_session_state();
  UpdateHandle state_ = new_update_state();
  std::shared_ptr<Feed> feed_ = std::make_shared<Feed>();
  std::shared_ptr<UpdaterHooks> hooks_ = std::make_shared<UpdaterHooks>();
  std::vector<std::pair<std::string, std::string>> service_requests_;
  std::string staged_bytes_;
  std::optional<std::string> service_refusal_;
  std::vector<std::filesystem::path> prompted_;
  Result<int> prompt_exit_ = 0;
  std::vector<std::chrono::milliseconds> pauses_;
  std::function<void()> during_pause_;
  int exits_ = 0;
  std::vector<std::string> relaunches_;
};

TEST_F(UpdaterTest, StatusJsonKeepsItsKeysAndNulls) {
  EXPECT_EQ(status(), R"({"current":"0.3.53","stage":"idle","available":null,"error":null,"blocked_by_session":false})");
  running_session();
  EXPECT_EQ(status(), R"({"current":"0.3.53","stage":"idle","available":null,"error":null,"blocked_by_session":true})");
  EXPECT_EQ(update_status_to_json(UpdateStatus{"0.3.53", "error", "0.3.54", "boom \"x\"", false}),
            R"({"current":"0.3.53","stage":"error","available":"0.3.54","error":"boom \"x\"","blocked_by_session":false})");
}

TEST_F(UpdaterTest, FailureBackoffGrowsWithTheStoredCount) {
  struct Case {
    std::optional<uint64_t> stored;
    uint64_t pause;
  };
  for (const Case& c : {Case{std::nullopt, 120'000}, Case{1, 240'000}, Case{8, 30'720'000}, Case{9, 43'200'000},
                        Case{24, 43'200'000}}) {
    SCOPED_TRACE(c.stored.value_or(0));
    if (c.stored) set_marker({{"stage", "failed"}, {"fails", *c.stored}, {"last_fail_ms", 1}});
    else set_marker(nlohmann::json::array());
    state_->change([](UpdateFields& fields) { fields.available = "0.3.54"; });
    fail_update(app_, *state_, "boom");
    const UpdateFields fields = state_->copy();
    EXPECT_EQ(fields.not_before_ms, now() + c.pause);
    EXPECT_EQ(fields.stage, UpdateStage::error);
    EXPECT_EQ(fields.available, "0.3.54");
    EXPECT_EQ(marker(), (nlohmann::json{{"stage", "failed"}, {"fails", c.stored.value_or(0) + 1}, {"last_fail_ms", now()}}));
  }
}

TEST_F(UpdaterTest, FailureCountReadsOnlyWholeNumbers) {
  for (const nlohmann::json& fails : {nlohmann::json("3"), nlohmann::json(-1), nlohmann::json(2.5)}) {
    set_marker({{"stage", "failed"}, {"fails", fails}});
    EXPECT_EQ(record_update_failure(app_, "x"), 1u) << fails.dump();
  }
  set_marker({{"stage", "failed"}, {"fails", 3}});
  EXPECT_EQ(record_update_failure(app_, "x"), 4u);
}

class PreviousUpdate : public UpdaterTest {
 protected:
  std::optional<bool> check(std::vector<std::string> arguments) {
    runtime::App app(shell_, std::move(arguments));
    app.manage("Db", db());
    return check_previous_update(app);
  }
};

TEST_F(PreviousUpdate, AFinishedUpdateIsConfirmedOnce) {
  const nlohmann::json installing = {{"stage", "installing"}, {"from", "0.3.52"}, {"to", "0.3.53"},
                                     {"was_visible", false}, {"at_ms", now()}, {"fails", 2}};
  set_marker(installing);
  EXPECT_EQ(check({"--updated"}), std::optional<bool>(false));
  EXPECT_EQ(marker().dump(), R"({"fails":0,"stage":"done"})");
  ASSERT_EQ(shell_.notifications().size(), 1u);
  EXPECT_EQ(shell_.notifications()[0].title, "Tallowen updated");
  EXPECT_EQ(shell_.notifications()[0].body, "You're now on version 0.3.53.");
  EXPECT_EQ(check({"--updated"}), std::nullopt);  // "done" is not judged again

  set_marker(installing);
  EXPECT_EQ(check({}), std::nullopt);
  EXPECT_EQ(marker().dump(), R"({"fails":0,"stage":"done"})");
  nlohmann::json without_visibility = installing;
  without_visibility.erase("was_visible");
  set_marker(without_visibility);
  EXPECT_EQ(check({"--updated"}), std::nullopt);
}

TEST_F(PreviousUpdate, AnUpdateThatDidNotTakeIsJudgedAfterTenMinutes) {
  const nlohmann::json installing = {{"stage", "installing"}, {"from", "0.3.53"}, {"to", "0.3.54"},
                                     {"was_visible", true}, {"at_ms", now() - 599'999}, {"fails", 2}};
  set_marker(installing);
  EXPECT_EQ(check({"--updated"}), std::nullopt);
  EXPECT_EQ(marker(), installing);
  clock_->advance_ms(1);
  EXPECT_EQ(check({"--updated"}), std::nullopt);
  EXPECT_EQ(marker(), (nlohmann::json{{"stage", "failed"}, {"fails", 3}, {"last_fail_ms", now()}}));
  EXPECT_TRUE(shell_.notifications().empty());
}

TEST_F(UpdaterTest, LoopWaitsForTheSessionThenInstallsAfterThreeIdleMinutes) {
  offer("0.3.54");
  running_session();
  EXPECT_EQ(first_wait_ms(1'000'319), 299'000u);  // 60 s + (ms mod 240) s
  EXPECT_EQ(first_wait_ms(1'000'080), 60'000u);
  update_tick(app_, sessions_, updater(), now());
  EXPECT_EQ(feed_->checks, 0);  // never while a session runs

  end_sessions();
  clock_->advance_ms(60'000);
  update_tick(app_, sessions_, updater(), now());  // idleness begins: checks at once
  EXPECT_EQ(feed_->checks, 1);
  EXPECT_EQ(state_->copy().stage, UpdateStage::available);
  for (int tick = 0; tick < 2; ++tick) {
    clock_->advance_ms(60'000);
    update_tick(app_, sessions_, updater(), now());
  }
  EXPECT_EQ(feed_->downloads, 0);  // 120 s of idleness: not yet
  clock_->advance_ms(60'000);
  update_tick(app_, sessions_, updater(), now());
  EXPECT_EQ(feed_->downloads, 1);
  EXPECT_THAT(pauses_, ElementsAre(std::chrono::milliseconds(10'000)));
  ASSERT_EQ(service_requests_.size(), 1u);
  EXPECT_EQ(staged_bytes_, kPackage);
  EXPECT_TRUE(service_requests_[0].first.ends_with("/tallowen_0.3.54_amd64.deb"));
  EXPECT_EQ(service_requests_[0].second, "c2lnbmF0dXJl");
  EXPECT_EQ(exits_, 1);
  EXPECT_TRUE(sessions_.updating().load());
  EXPECT_TRUE(state_->copy().installing);
  EXPECT_EQ(marker()["stage"], "installing");
  EXPECT_EQ(marker()["to"], "0.3.54");
  EXPECT_EQ(marker()["was_visible"], true);
  EXPECT_THAT(events(), ElementsAre("checking", "available", "downloading", "installing"));
  EXPECT_EQ(shell_.notifications().at(0).title, "Updating Tallowen to 0.3.54");

  clock_->advance_ms(60'000);
  update_tick(app_, sessions_, updater(), now());  // installing: the loop stays out
  EXPECT_EQ(feed_->checks, 2);                       // (the flow's own re-check)
}

TEST_F(UpdaterTest, ASessionStartedDuringTheWaitDefersWithoutDownloading) {
  offer("0.3.54");
  state_->change([](UpdateFields& fields) {
    fields.stage = UpdateStage::available;
    fields.available = "0.3.54";
  });
  during_pause_ = [this] { running_session(); };
  install_available_update(app_, sessions_, updater());
  EXPECT_EQ(feed_->downloads, 0);
  EXPECT_EQ(status(), R"({"current":"0.3.53","stage":"available","available":"0.3.54","error":null,"blocked_by_session":true})");
  EXPECT_THAT(events(), ElementsAre("available+blocked"));
  EXPECT_FALSE(sessions_.updating().load());
}

TEST_F(UpdaterTest, ASessionStartedDuringTheDownloadDiscardsThePackage) {
  offer("0.3.54");
  feed_->during_download = [this] { running_session(); };
  install_available_update(app_, sessions_, updater());
  EXPECT_EQ(feed_->downloads, 1);
  EXPECT_TRUE(service_requests_.empty());
  EXPECT_EQ(state_->copy().stage, UpdateStage::available);
  EXPECT_FALSE(sessions_.updating().load());
}

TEST_F(UpdaterTest, FailuresOfTheFlowCarryTheirText) {
  struct Case {
    const char* label;
    std::function<void()> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"re-check fails", [this] { feed_->check_error = "offline"; }, "re-check failed: offline"},
      {"download fails", [this] { feed_->download_error = "Download request failed with status: 404"; },
       "download/verify failed: Download request failed with status: 404"},
      {"not a package", [this] { feed_->payload = "MZ..."; }, "downloaded payload is not a Debian package"},
      {"service refuses, prompt declined", [this] {
         service_refusal_ = "blocker service unreachable: gone";
         prompt_exit_ = tallowen::platform::kPromptDeclinedExitCode;
       }, "update postponed (permission declined)"},
      {"service refuses, installer fails", [this] {
         service_refusal_ = "signature does not match — refusing to install";
         prompt_exit_ = 2;
       }, "could not start the installer (error 2)"},
      // The service's installer ran and failed: the same package is not tried again behind a prompt.
      {"the service's installer fails", [this] {
         service_refusal_ = "installer failed: exit code 2: dpkg: error: dpkg frontend lock was locked by another process";
       }, "installer failed: exit code 2: dpkg: error: dpkg frontend lock was locked by another process"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    feed_->reset();
    service_refusal_.reset();
    prompt_exit_ = 0;
    prompted_.clear();
    offer("0.3.54");
    c.arrange();
    install_available_update(app_, sessions_, updater());
    const UpdateFields fields = state_->copy();
    EXPECT_EQ(fields.stage, UpdateStage::error);
    EXPECT_EQ(fields.error, c.error);
    EXPECT_FALSE(fields.installing);
    EXPECT_FALSE(sessions_.updating().load());
    EXPECT_EQ(marker()["stage"], "failed");
    for (const auto& package : prompted_) EXPECT_FALSE(std::filesystem::exists(package));
    if (service_refusal_ && service_refusal_->starts_with("installer failed: ")) {
      EXPECT_TRUE(prompted_.empty());
      ASSERT_EQ(service_requests_.size(), 1u);
      EXPECT_FALSE(std::filesystem::exists(service_requests_[0].first));
    }
    service_requests_.clear();
  }
  EXPECT_EQ(exits_, 0);
  EXPECT_TRUE(relaunches_.empty());
}

// Nothing restarts the application after the prompted route's install: it relaunches itself, with the
// arguments it was started with ("--updated", and "--autostart" when it had it), instead of only exiting.
TEST_F(UpdaterTest, ThePromptedRouteRelaunchesTheApplication) {
  service_refusal_ = "blocker service unreachable: gone";
  for (const bool autostart : {false, true}) {
    SCOPED_TRACE(autostart ? "started with --autostart" : "started by hand");
    feed_->reset();
    offer("0.3.54");
    relaunches_.clear();
    runtime::App app(shell_, autostart ? std::vector<std::string>{"--autostart"} : std::vector<std::string>{});
    app.manage("Db", db());
    sessions_.updating().store(false);
    state_->change([](UpdateFields& fields) { fields.installing = false; });
    install_available_update(app, sessions_, updater());
    ASSERT_EQ(prompted_.size(), 1u);
    prompted_.clear();
    EXPECT_THAT(relaunches_, ElementsAre(autostart ? "--updated --autostart" : "--updated"));
    EXPECT_EQ(exits_, 0);
    EXPECT_EQ(marker()["stage"], "installing");
  }
}

TEST_F(UpdaterTest, ManualCheckClearsTheBackoffAndReportsTheSession) {
  offer("0.3.54");
  running_session();
  state_->change([this](UpdateFields& fields) { fields.not_before_ms = now() + 1'000'000; });
  EXPECT_EQ(check_for_updates(app_, sessions_, updater()),
            R"({"current":"0.3.53","stage":"available","available":"0.3.54","error":null,"blocked_by_session":true})");
  EXPECT_EQ(state_->copy().not_before_ms, 0u);
  feed_->check_error = "offline";
  EXPECT_EQ(check_for_updates(app_, sessions_, updater()),
            R"({"current":"0.3.53","stage":"error","available":"0.3.54","error":"offline","blocked_by_session":true})");
}

TEST_F(UpdaterTest, ABuildWithoutAnUpdateKeyIsNotSetUpAndNeverChecks) {
  offer("0.3.54");
  UpdaterHooks hooks = *hooks_;
  hooks.set_up = false;
  const Updater unkeyed = new_updater(std::move(hooks));
  // Before any check, after a manual one and after the loop's ticks: the stage says so, no error, no feed asked.
  EXPECT_EQ(update_status(sessions_, unkeyed),
            R"({"current":"0.3.53","stage":"not_set_up","available":null,"error":null,"blocked_by_session":false})");
  EXPECT_EQ(check_for_updates(app_, sessions_, unkeyed),
            R"({"current":"0.3.53","stage":"not_set_up","available":null,"error":null,"blocked_by_session":false})");
  for (int tick = 0; tick < 3; ++tick) {
    clock_->advance_ms(kCheckIntervalMs);
    update_tick(app_, sessions_, unkeyed, now());
  }
  EXPECT_EQ(feed_->checks, 0);
  EXPECT_EQ(unkeyed.state->copy().stage, UpdateStage::not_set_up);
  EXPECT_THAT(events(), ::testing::Each(std::string("not_set_up")));
}

TEST_F(UpdaterTest, OnlyAnEmptyKeyMeansNotSetUp) {
  EXPECT_FALSE(updates_set_up(FeedConfig{"https://example.test/{{target}}", "", "0.3.53"}));
  EXPECT_TRUE(updates_set_up(FeedConfig{"https://example.test/{{target}}", "bm90IGEga2V5", "0.3.53"}));
  // A key that is there but unreadable is a fault of the build, reported as an error by the feed.
  EXPECT_FALSE(make_feed_source(FeedConfig{"https://example.test/{{target}}", "bm90IGEga2V5", "0.3.53"}, nullptr));
}

}  // namespace
}  // namespace tallowen::updater
