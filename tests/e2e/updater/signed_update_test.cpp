// A signed update end to end in a temporary system root: the local account service offers 0.3.54 (a real
// Debian package signed by a key made for this run); the application, on the test clock, finds it while a
// session runs and waits; three idle minutes after the session ends it downloads, verifies and hands the
// package to the blocker service over the real socket; the service verifies it again, runs the test installer
// (dpkg-deb --extract into the root) and answers once it ended: the application asks to exit, and the service
// relaunches the extracted program with "--updated"; the post-update check of the new version reports the update
// done. A failing installer instead leaves the application running with the failure in its update status.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bin/tallowen-account-service/service.hpp"
#include "bin/tallowen-blocker/service.hpp"
#include "bin/tallowen-blocker/service_log.hpp"
#include "bin/tallowen-blocker/update_install.hpp"
#include "platform/child.hpp"
#include "platform/clock.hpp"
#include "platform/event.hpp"
#include "platform/http.hpp"
#include "platform/pipe.hpp"
#include "runtime/app.hpp"
#include "runtime/recording_shell.hpp"
#include "session/session.hpp"
#include "store/database.hpp"
#include "store/kv.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"
#include "support/update_signer.hpp"
#include "updater/marker.hpp"
#include "updater/update_loop.hpp"
#include "updater/updater.hpp"

namespace tallowen::updater {
namespace {

using tallowen::test::TempDir;
using tallowen::test::write_file;

constexpr int64_t kStart = 1'800'000'000'000;

bool appears(const std::filesystem::path& path) {
  for (int i = 0; i < 1000; ++i) {
    if (std::filesystem::exists(path) && std::filesystem::file_size(path) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void write_program(const std::filesystem::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec);
}

// tallowen_0.3.54_amd64.deb whose /usr/bin/tallowen records the arguments it was started with.
std::string build_package(const std::filesystem::path& work) {
  const auto tree = work / "tree";
  write_file(tree / "DEBIAN" / "control",
             "Package: tallowen\nVersion: 0.3.54\nArchitecture: amd64\nMaintainer: Tests <tests@example.test>\n"
             "Description: test release\n");
  write_program(tree / "usr" / "bin" / "tallowen", "echo \"$@\" > \"$(dirname \"$0\")/relaunched\"\n");
  const auto package = work / "tallowen_0.3.54_amd64.deb";
  tallowen::platform::ChildRequest request;
  request.argv = {"dpkg-deb", "--root-owner-group", "--build", tree.string(), package.string()};
  auto built = tallowen::platform::run_child(request);
  EXPECT_TRUE(built && built->exit_code == 0) << (built ? built->stderr_bytes : built.error());
  return tallowen::test::read_file(package);
}

class SignedUpdate : public ::testing::Test {
 protected:
  SignedUpdate() {
    environment_.set("TALLOWEN_SYSROOT", root_.path().string());
    environment_.set("ProgramData", (root_.path() / "var" / "lib" / "tallowen").string());
    environment_.set("XDG_DATA_HOME", (root_.path() / "home" / "data").string());
    environment_.set("TMPDIR", (root_.path() / "tmp").string());
    std::filesystem::create_directories(root_.path() / "var" / "lib" / "tallowen");
    std::filesystem::create_directories(root_.path() / "tmp");
    write_file(root_.path() / "etc" / "hosts", "127.0.0.1 localhost\n");
    write_file(root_.path() / "run" / "systemd" / "seats" / "seat0", fmt::format("ACTIVE=c1\nACTIVE_UID={}\n", ::getuid()));
    auto db = store::open_db_in(root_.path() / "store");
    if (!db) throw std::runtime_error(db.error());
    app_.manage("Db", *db);
  }
  ~SignedUpdate() override {
    stop_service();
    tallowen::blocker::set_install_settings(tallowen::blocker::default_install_settings());
  }

  void start_service() {
    stop_ = std::make_unique<tallowen::platform::Event>();
    serving_ = std::jthread([this] {
      tallowen::blocker::ServeOptions options;
      options.socket_path = tallowen::platform::blocker_pipe_path();
      served_ = tallowen::blocker::serve(*stop_, options);
    });
    for (int i = 0; i < 500 && !std::filesystem::exists(tallowen::platform::blocker_pipe_path()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  void stop_service() {
    if (!stop_) return;
    stop_->set();
    if (serving_.joinable()) serving_.join();
    stop_.reset();
  }

  void tick() { update_tick(app_, sessions_, updater_, clock_->now_ms()); }

  // The release on the local feed; the service with its key, version and this installer script; the
  // application's updater with the real feed client and blocker client, time and exit being the test's.
  void install_with(const std::string& installer_script, const std::filesystem::path& program_folder) {
    const std::string package = build_package(work_.path());
    feed_service_.update_feed().publish("0.3.54", package, signer_.signature_base64(package, "0.3.54"));
    ASSERT_TRUE(feed_service_.start().has_value());
    write_program(work_.path() / "installer", installer_script);
    tallowen::blocker::InstallSettings settings{signer_.public_key_base64(), "0.3.53",
                                                {(work_.path() / "installer").string()}, program_folder};
    settings.requester_exit_limit = std::chrono::milliseconds(0);
    tallowen::blocker::set_install_settings(settings);
    start_service();

    auto hooks = std::make_shared<UpdaterHooks>();
    const std::string base = feed_service_.base_url();
    const std::string key = signer_.public_key_base64();
    hooks->make_source = [base, key]() -> Result<std::unique_ptr<UpdateSource>> {
      auto http = tallowen::platform::make_http_client({std::chrono::seconds(30), std::nullopt});
      if (!http) return tallowen::fail(http.error());
      return make_feed_source(FeedConfig{base + "/updates/{{target}}/{{arch}}/stable/{{current_version}}", key, "0.3.53"},
                              std::shared_ptr<tallowen::platform::HttpClient>(std::move(*http)));
    };
    hooks->routes = system_install_routes();
    hooks->routes.with_prompt = [](const std::filesystem::path&) -> Result<int> {
      ADD_FAILURE() << "the prompt route was taken";
      return 1;
    };
    hooks->pause = [this](std::chrono::milliseconds wait) { clock_->advance_ms(wait.count()); };
    hooks->main_window_visible = [] { return false; };
    hooks->exit_application = [this] { ++exits_; };
    hooks->relaunch_application = [](const std::string&) { ADD_FAILURE() << "the application relaunched itself"; };
    updater_ = Updater{new_update_state(), hooks};
  }

  // Idle minutes until the loop installs: three after idleness began, one more for the install.
  void idle_until_installed() {
    for (int i = 0; i < 3; ++i) {
      clock_->advance_ms(60'000);
      tick();
      EXPECT_EQ(exits_, 0);
    }
    clock_->advance_ms(60'000);
    tick();
  }

  tallowen::test::ScopedEnvironment environment_;
  TempDir root_;
  TempDir work_;
  std::shared_ptr<tallowen::platform::TestClock> clock_ = std::make_shared<tallowen::platform::TestClock>(kStart);
  tallowen::test::LogCapture log_;
  runtime::RecordingShell shell_;
  runtime::App app_{shell_, {}};
  session::SessionState sessions_ = session::new_session_state();
  Updater updater_;
  tallowen::test::UpdateSigner signer_;
  tallowen::account_service::AccountService feed_service_;
  std::unique_ptr<tallowen::platform::Event> stop_;
  std::jthread serving_;
  tallowen::Status served_;
  int exits_ = 0;
  tallowen::test::ScopedClock clock_guard_{clock_};
};

TEST_F(SignedUpdate, FoundDuringASessionInstalledAfterItAndRelaunched) {
  const auto installed = root_.path() / "opt" / "tallowen";
  install_with(fmt::format("mkdir -p '{0}' && dpkg-deb --extract \"$1\" '{0}' 2>'{1}' && echo \"$@\" > '{2}'\n",
                           installed.string(), (work_.path() / "installer-errors").string(),
                           (work_.path() / "installer-ran").string()),
               installed / "usr" / "bin");

  // A session runs: the manual check finds 0.3.54, the loop waits.
  records::StartSessionInput input;
  input.name = "Deep work";
  input.total_seconds = 1500;
  input.executables = {"game"};
  sessions_.lock()->sessions.push_back(session::new_active_session(std::move(input), kStart));
  EXPECT_EQ(check_for_updates(app_, sessions_, updater_),
            R"({"current":"0.3.53","stage":"available","available":"0.3.54","error":null,"blocked_by_session":true})");
  for (int i = 0; i < 5; ++i) {
    clock_->advance_ms(60'000);
    tick();
  }
  EXPECT_FALSE(std::filesystem::exists(work_.path() / "installer-ran"));

  // The session ends; three idle minutes later the update is installed, and the service answers once the
  // installer has ended.
  for (auto& one : sessions_.lock()->sessions) one.phase = records::SessionPhase::completed;
  idle_until_installed();
  EXPECT_EQ(exits_, 1) << update_status(sessions_, updater_);
  ASSERT_TRUE(std::filesystem::exists(work_.path() / "installer-ran"))
      << tallowen::test::read_file(tallowen::blocker::log_file_path()) << "\n"
      << (std::filesystem::exists(work_.path() / "installer-errors") ? tallowen::test::read_file(work_.path() / "installer-errors") : "");
  EXPECT_EQ(tallowen::test::read_file(work_.path() / "installer-ran"),
            (root_.path() / "var" / "lib" / "tallowen" / "pending-update.deb").string() + "\n");

  // Nothing restarted the service: it relaunches the installed program itself once the requesting application
  // has ended (here the test, which does not end: the settings wait no time for it).
  ASSERT_TRUE(appears(installed / "usr" / "bin" / "relaunched"));
  EXPECT_EQ(tallowen::test::read_file(installed / "usr" / "bin" / "relaunched"), "--updated\n");
  EXPECT_FALSE(std::filesystem::exists(tallowen::blocker::update_marker_path()));

  // The new version's start confirms the update.
  clock_->advance_ms(30'000);
  runtime::App relaunched(shell_, {"--updated"});
  relaunched.manage("Db", *app_.state<store::Db>());
  EXPECT_EQ(check_previous_update(relaunched, "0.3.54"), std::optional<bool>(false));
  const store::DbLock lock = store::lock_db(*app_.state<store::Db>());
  EXPECT_EQ(store::kv_get_json(lock.connection(), kMarkerKey).dump(), R"({"fails":0,"stage":"done"})");
}

// The package installer fails (here as dpkg does while another installer holds its lock): the service answers
// the failure, and the application stays, shows it in its update status and lets sessions start again; the
// package is not tried again behind a password prompt.
TEST_F(SignedUpdate, AFailingInstallerLeavesTheApplicationRunningWithTheErrorShown) {
  install_with("echo 'dpkg: error: dpkg frontend lock was locked by another process with pid 4242' >&2\nexit 2\n",
               work_.path());
  EXPECT_EQ(check_for_updates(app_, sessions_, updater_),
            R"({"current":"0.3.53","stage":"available","available":"0.3.54","error":null,"blocked_by_session":false})");
  idle_until_installed();

  EXPECT_EQ(exits_, 0);
  EXPECT_EQ(update_status(sessions_, updater_),
            R"({"current":"0.3.53","stage":"error","available":"0.3.54","error":"installer failed: exit code 2: )"
            R"(dpkg: error: dpkg frontend lock was locked by another process with pid 4242","blocked_by_session":false})");
  EXPECT_FALSE(sessions_.updating().load());
  EXPECT_FALSE(std::filesystem::exists(tallowen::blocker::update_marker_path()));
  const store::DbLock lock = store::lock_db(*app_.state<store::Db>());
  EXPECT_EQ(store::kv_get_json(lock.connection(), kMarkerKey)["stage"], "failed");
}

}  // namespace
}  // namespace tallowen::updater
