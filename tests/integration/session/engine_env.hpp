// The session engine's entry points under test: the session test environment (temporary root, test clock,
// recording shell, real store) with a signed-in account that owns the local data, a scripted blocker service
// on the temporary socket, a session state, and peers that record what the engine handed them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cloud/request.hpp"
#include "store/kv.hpp"
#include "integration/session/session_env.hpp"
#include "platform/pipe.hpp"
#include "records/account.hpp"
#include "records/session.hpp"
#include "session/session.hpp"
#include "session/commands.hpp"
#include "session/peers.hpp"
#include "support/fake_blocker_service.hpp"

namespace tallowen::test {

class RecordingPeers final : public app_lib::session::RemoteSessionEnd,
                             public app_lib::session::FocusInviteStarter,
                             public app_lib::session::RoomAttemptReporter {
 public:
  void spawn_remote_session_end(app_lib::app::App&, uint64_t id) override {
    std::lock_guard lock(mutex);
    ended.push_back(id);
  }
  void start_focus_invites(app_lib::app::App&, app_lib::records::FocusInviteSendInput input, std::string notice_id,
                           std::optional<std::string> owner) override {
    std::lock_guard lock(mutex);
    invites.push_back(input);
    notice_ids.push_back(notice_id);
    owners.push_back(owner);
  }
  void record_room_attempts(app_lib::app::App&, uint64_t, std::vector<app_lib::session::RoomAttempt> attempts) override {
    std::lock_guard lock(mutex);
    room_attempts.insert(room_attempts.end(), attempts.begin(), attempts.end());
  }

  std::mutex mutex;
  std::vector<uint64_t> ended;
  std::vector<app_lib::records::FocusInviteSendInput> invites;
  std::vector<std::string> notice_ids;
  std::vector<std::optional<std::string>> owners;
  std::vector<app_lib::session::RoomAttempt> room_attempts;
};

class EngineTest : public SessionTest {
 public:
  EngineTest() {
    peers_ = std::make_shared<RecordingPeers>();
    app_.manage("SessionPeers", app_lib::session::SessionPeers{.remote_end = peers_, .invites = peers_,
                                                               .rooms = peers_});
  }

  // The signed-in account "user-1" owning the local data (or another owner).
  void sign_in(const std::optional<std::string>& owner = std::string("user-1")) {
    const app_lib::db::DbLock lock = app_lib::db::lock_db(db());
    ASSERT_TRUE(app_lib::db::save_account_row(lock.connection(), "user-1", "one@example.test"));
    if (owner) {
      ASSERT_TRUE(app_lib::db::store_data_owner(lock.connection(), *owner));
    }
  }
  app_lib::records::AuthScope scope() const {
    return app_lib::records::AuthScope{"user-1", app_lib::cloud::AUTH_GENERATION.load()};
  }
  void settings(const nlohmann::json& value) {
    const app_lib::db::DbLock lock = app_lib::db::lock_db(db());
    ASSERT_TRUE(app_lib::db::kv_set_json(lock.connection(), "settings", value));
  }
  void exec(const std::string& sql) {
    const app_lib::db::DbLock lock = app_lib::db::lock_db(db());
    ASSERT_TRUE(app_lib::db::execute(lock.connection(), sql));
  }

  // Puts sessions in the list with their site union already applied, so that nothing is sent until it changes.
  void seed(std::vector<app_lib::records::ActiveSession> sessions) {
    app_lib::session::SessionGuard guard = state_.lock();
    guard->sessions = std::move(sessions);
    guard->applied_sites = app_lib::session::running_site_union(guard->sessions);
  }
  std::vector<app_lib::records::ActiveSession> sessions() const { return state_.lock()->sessions; }

  static app_lib::records::StartSessionInput input(std::string name, uint32_t total_seconds,
                                                   std::vector<std::string> executables,
                                                   std::vector<std::string> sites = {}) {
    app_lib::records::StartSessionInput made;
    made.name = std::move(name);
    made.total_seconds = total_seconds;
    made.executables = std::move(executables);
    made.sites = std::move(sites);
    return made;
  }

  std::vector<app_lib::records::ActiveSession> stored_sessions() const {
    auto list = app_lib::records::read_session_list(read_file(session_file()));
    EXPECT_TRUE(list.has_value());
    return list ? *list : std::vector<app_lib::records::ActiveSession>{};
  }

  std::vector<std::string> notification_titles() const {
    std::vector<std::string> titles;
    for (const auto& shown : shell_.notifications()) titles.push_back(shown.title);
    return titles;
  }

  app_lib::session::SessionState state_ = app_lib::session::new_session_state();
  FakeBlockerService service_{platform::blocker_pipe_path()};
  std::shared_ptr<RecordingPeers> peers_;
};

}  // namespace tallowen::test
