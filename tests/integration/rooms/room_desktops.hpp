// Desktop applications of different accounts against one in-process local account service, driven through
// the command router. Each desktop has its own store, keyring and data folder (HOME and XDG_DATA_HOME), which
// the fixture puts in place while that desktop acts: the keyring and the folders are process-wide.
#pragma once

#include <gtest/gtest.h>

#include <httplib.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "app/commands.hpp"
#include "bin/tallowen-account-service/service.hpp"
#include "cloud/request.hpp"
#include "platform/clock.hpp"
#include "rooms/reconcile.hpp"
#include "rooms/runtime.hpp"
#include "rooms/state_store.hpp"
#include "runtime/recording_shell.hpp"
#include "session/session.hpp"
#include "store/kv.hpp"
#include "support/cloud_test_env.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace tallowen::test {

struct RoomDesktop {
  explicit RoomDesktop(std::filesystem::path folder) : home(std::move(folder)) {
    auto opened = tallowen::store::open_db_in(home / "store");
    if (!opened) throw std::runtime_error(opened.error());
    app.manage(tallowen::store::kDbStateName, *opened);
    app.manage(tallowen::session::kSessionStateName, tallowen::session::new_session_state());
    app.manage(tallowen::rooms::kRoomRuntimeName, tallowen::rooms::RoomRuntime{});
  }
  const tallowen::store::Db& db() const { return *app.state<tallowen::store::Db>(); }
  tallowen::rooms::RoomContext context() { return *tallowen::rooms::room_context(app); }

  std::filesystem::path home;
  std::shared_ptr<tallowen::platform::MemorySecretStore> keyring =
      std::make_shared<tallowen::platform::MemorySecretStore>();
  tallowen::runtime::RecordingShell shell;
  tallowen::runtime::App app{shell, {}};
  std::string user_id;
  std::string token;
};

class RoomDesktops : public ::testing::Test {
 protected:
  RoomDesktops() {
    environment_.set("TALLOWEN_SYSROOT", root_.path().string());
    auto port = service_.start();
    if (!port) throw std::runtime_error(port.error());
    auto client = tallowen::platform::make_http_client({std::chrono::milliseconds(10'000), std::nullopt});
    if (!client) throw std::runtime_error(client.error());
    tallowen::cloud::use_account_service(service_.base_url(), std::shared_ptr(std::move(*client)));
  }
  ~RoomDesktops() override { service_.release_held(); }

  // A desktop in a home folder of its own, signed in to a new account that owns its local data.
  std::unique_ptr<RoomDesktop> signed_in_desktop(const std::string& name) {
    auto desktop = std::make_unique<RoomDesktop>(root_.path() / name);
    const auto registered = service_.accounts().register_account(
        {{"email", name + "@example.test"}, {"password", "correct horse battery"}});
    desktop->token = registered.body->at("token");
    desktop->user_id = registered.body->at("user").at("id");
    act_as(*desktop);
    const tallowen::records::AuthResponse auth{desktop->token, {desktop->user_id, name + "@example.test", true}};
    EXPECT_TRUE(tallowen::cloud::store_sign_in(desktop->db(), auth, tallowen::cloud::SIGN_IN_SEQUENCE.load()));
    const tallowen::store::DbLock lock = tallowen::store::lock_db(desktop->db());
    EXPECT_TRUE(tallowen::store::store_data_owner(lock.connection(), desktop->user_id));
    return desktop;
  }

  // The desktop's keyring and folders in place for what follows.
  void act_as(RoomDesktop& desktop) {
    tallowen::cloud::use_secret_store(desktop.keyring);
    environment_.set("HOME", desktop.home.string());
    environment_.set("XDG_DATA_HOME", (desktop.home / "data").string());
  }

  // One command of the web interface on that desktop, answered through the router.
  tallowen::runtime::CommandReply call(RoomDesktop& desktop, const std::string& command, nlohmann::json payload) {
    act_as(desktop);
    std::promise<tallowen::runtime::CommandReply> replied;
    auto answer = replied.get_future();
    EXPECT_TRUE(router_.invoke_handler(
        desktop.app, tallowen::runtime::Invocation{command, std::move(payload), [&](tallowen::runtime::CommandReply reply) {
                                                replied.set_value(std::move(reply));
                                              }}));
    while (answer.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
      desktop.shell.run_pending_main_work();
    return answer.get();
  }
  nlohmann::json view(RoomDesktop& desktop, const std::string& command, nlohmann::json payload = nlohmann::json::object()) {
    const tallowen::runtime::CommandReply reply = call(desktop, command, std::move(payload));
    EXPECT_TRUE(reply) << command << ": " << reply.error();
    return reply ? nlohmann::json::parse(*reply) : nlohmann::json();
  }
  std::string refusal(RoomDesktop& desktop, const std::string& command, nlohmann::json payload = nlohmann::json::object()) {
    const tallowen::runtime::CommandReply reply = call(desktop, command, std::move(payload));
    EXPECT_FALSE(reply) << command << " answered " << reply.value_or("");
    return reply ? std::string() : reply.error();
  }

  // The desktop's blocklists as the web interface stores them.
  static void store_blocklists(RoomDesktop& desktop, const nlohmann::json& blocklists) {
    const tallowen::store::DbLock lock = tallowen::store::lock_db(desktop.db());
    EXPECT_TRUE(tallowen::store::kv_set_json(lock.connection(), "blocklists", blocklists));
  }
  static void store_settings(RoomDesktop& desktop, const nlohmann::json& settings) {
    const tallowen::store::DbLock lock = tallowen::store::lock_db(desktop.db());
    EXPECT_TRUE(tallowen::store::kv_set_json(lock.connection(), "settings", settings));
  }
  tallowen::records::RoomState saved_state(RoomDesktop& desktop) {
    auto state = tallowen::rooms::load_room_state(desktop.db(), desktop.user_id);
    EXPECT_TRUE(state) << state.error();
    return state ? *state : tallowen::records::RoomState{};
  }

  // A blocked attempt reported straight to the service, as another member's computer would.
  int post_attempt(const RoomDesktop& desktop, const std::string& room_id, const std::string& event_id,
                   const std::string& kind = "app") {
    httplib::Client client("127.0.0.1", service_.port());
    const auto result = client.Post("/friend-focus/rooms/" + room_id + "/attempts",
                                    httplib::Headers{{"Authorization", "Bearer " + desktop.token}},
                                    nlohmann::json{{"kind", kind}, {"eventId", event_id}}.dump(), "application/json");
    return result ? result->status : 0;
  }

  // The body of the last request to the target, as the service received it.
  std::string last_body(const std::string& target) const {
    std::string body;
    for (const auto& request : service_.requests())
      if (request.target == target) body = request.raw.substr(request.raw.find("\r\n\r\n") + 4);
    return body;
  }

  // Targets of requests the service received, in order, whose target starts with the prefix.
  std::vector<std::string> targets_starting(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const auto& request : service_.requests())
      if (request.target.starts_with(prefix)) found.push_back(request.target);
    return found;
  }

  // A started room of these desktops: the first creates it, the others join by its code; each chooses an
  // application-only blocklist and gets ready, the first starts and the others refresh into it.
  std::string started_room(const std::vector<RoomDesktop*>& desktops, bool start = true) {
    const nlohmann::json created = view(*desktops[0], "friend_focus_create",
                                        {{"input", {{"name", "Maths"}, {"durationMinutes", 60}, {"hardLock", false},
                                                    {"displayName", "Ada"}}}});
    const std::string code = created.at("room").at("inviteCode");
    const std::string names[] = {"Ada", "Bo", "Cy", "Di"};
    for (std::size_t i = 1; i < desktops.size(); ++i)
      view(*desktops[i], "friend_focus_join",
           {{"input", {{"code", code}, {"displayName", names[i]}, {"acceptedHardLock", false}}}});
    for (RoomDesktop* desktop : desktops) {
      store_blocklists(*desktop, nlohmann::json::array({{{"id", "bl-1"}, {"appIds", {"game"}}, {"sites", nlohmann::json::array()}}}));
      view(*desktop, "friend_focus_select_blocklist", {{"blocklistId", "bl-1"}});
      view(*desktop, "friend_focus_ready", {{"ready", true}});
    }
    if (start) {
      view(*desktops[0], "friend_focus_start");
      for (std::size_t i = 1; i < desktops.size(); ++i) {
        clock_->advance_ms(1);  // distinct local session ids
        view(*desktops[i], "friend_focus_refresh");
      }
    }
    return created.at("room").at("id");
  }

  tallowen::test::CloudTestEnv env_;
  tallowen::test::ScopedEnvironment environment_;
  tallowen::test::TempDir root_;
  std::shared_ptr<tallowen::platform::TestClock> clock_ =
      std::make_shared<tallowen::platform::TestClock>(tallowen::platform::SystemClock().wall_ms());
  tallowen::account_service::AccountService service_{tallowen::account_service::ServiceOptions{"127.0.0.1", 0, 3, {}}};
  tallowen::app::Router router_ = tallowen::app::build_router();
  tallowen::test::ScopedClock clock_guard_{clock_};
};

}  // namespace tallowen::test
