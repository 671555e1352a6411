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
#include "session/site_block.hpp"
#include "session/commands.hpp"
#include "session/peers.hpp"
#include "support/fake_blocker_service.hpp"

namespace tallowen::test {

class RecordingPeers final : public tallowen::session::RemoteSessionEnd,
                             public tallowen::session::FocusInviteStarter,
                             public tallowen::session::RoomAttemptReporter {
 public:
  void spawn_remote_session_end(tallowen::runtime::App&, uint64_t id) override {
    std::lock_guard lock(mutex);
    ended.push_back(id);
  }
  void start_focus_invites(tallowen::runtime::App&, tallowen::records::FocusInviteSendInput input, std::string notice_id,
                           std::optional<std::string> owner) override {
    std::lock_guard lock(mutex);
    invites.push_back(input);
    notice_ids.push_back(notice_id);
    owners.push_back(owner);
  }
  void record_room_attempts(tallowen::runtime::App&, uint64_t, std::vector<tallowen::session::RoomAttempt> attempts) override {
    std::lock_guard lock(mutex);
    room_attempts.insert(room_attempts.end(), attempts.begin(), attempts.end());
  }

  std::mutex mutex;
  std::vector<uint64_t> ended;
  std::vector<tallowen::records::FocusInviteSendInput> invites;
  std::vector<std::string> notice_ids;
  std::vector<std::optional<std::string>> owners;
  std::vector<tallowen::session::RoomAttempt> room_attempts;
};

class EngineTest : public SessionTest {
 public:
  EngineTest() {
    peers_ = std::make_shared<RecordingPeers>();
    app_.manage("SessionPeers", tallowen::session::SessionPeers{.remote_end = peers_, .invites = peers_,
                                                               .rooms = peers_});
  }

  // The signed-in account "user-1" owning the local data (or another owner).
  void sign_in(const std::optional<std::string>& owner = std::string("user-1")) {
    const tallowen::store::DbLock lock = tallowen::store::lock_db(db());
    ASSERT_TRUE(tallowen::store::save_account_row(lock.connection(), "user-1", "one@example.test"));
    if (owner) {
      ASSERT_TRUE(tallowen::store::store_data_owner(lock.connection(), *owner));
    }
  }
  tallowen::records::AuthScope scope() const {
    return tallowen::records::AuthScope{"user-1", tallowen::cloud::AUTH_GENERATION.load()};
  }
  void settings(const nlohmann::json& value) {
    const tallowen::store::DbLock lock = tallowen::store::lock_db(db());
    ASSERT_TRUE(tallowen::store::kv_set_json(lock.connection(), "settings", value));
  }
  void exec(const std::string& sql) {
    const tallowen::store::DbLock lock = tallowen::store::lock_db(db());
    ASSERT_TRUE(tallowen::store::execute(lock.connection(), sql));
  }

  // Puts sessions in the list with their site union already applied, so that nothing is sent until it changes.
  void seed(std::vector<tallowen::records::ActiveSession> sessions) {
    tallowen::session::SessionGuard guard = state_.lock();
    guard->sessions = std::move(sessions);
    guard->applied_sites = tallowen::session::running_site_union(guard->sessions);
  }
  std::vector<tallowen::records::ActiveSession> sessions() const { return state_.lock()->sessions; }

  static tallowen::records::StartSessionInput input(std::string name, uint32_t total_seconds,
                                                   std::vector<std::string> executables,
                                                   std::vector<std::string> sites = {}) {
    tallowen::records::StartSessionInput made;
    made.name = std::move(name);
    made.total_seconds = total_seconds;
    made.executables = std::move(executables);
    made.sites = std::move(sites);
    return made;
  }

  std::vector<tallowen::records::ActiveSession> stored_sessions() const {
    auto list = tallowen::records::read_session_list(read_file(session_file()));
    EXPECT_TRUE(list.has_value());
    return list ? *list : std::vector<tallowen::records::ActiveSession>{};
  }

  std::vector<std::string> notification_titles() const {
    std::vector<std::string> titles;
    for (const auto& shown : shell_.notifications()) titles.push_back(shown.title);
    return titles;
  }

  tallowen::session::SessionState state_ = tallowen::session::new_session_state();
  FakeBlockerService service_{platform::blocker_pipe_path()};
  std::shared_ptr<RecordingPeers> peers_;
};

}  // namespace tallowen::test
