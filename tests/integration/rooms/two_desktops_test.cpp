// Desktop applications of different accounts against one local account service, through the command router:
// one creates a room, another previews it by its code and joins; a fifth member, a wrong code and an expired
// invitation are refused with the service's texts. Each desktop has its own store in its own folder and its
// own keyring, which the test puts in place while that desktop acts (the account client's keyring is
// process-wide).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "app/commands.hpp"
#include "bin/tallowen-account-service/service.hpp"
#include "cloud/request.hpp"
#include "platform/clock.hpp"
#include "rooms/runtime.hpp"
#include "rooms/state_store.hpp"
#include "runtime/recording_shell.hpp"
#include "session/session.hpp"
#include "store/kv.hpp"
#include "support/cloud_test_env.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace {

using app_lib::app::CommandReply;
using nlohmann::json;

struct Desktop {
  explicit Desktop(const std::filesystem::path& home) {
    auto opened = app_lib::db::open_db_in(home / "store");
    if (!opened) throw std::runtime_error(opened.error());
    app.manage(app_lib::db::kDbStateName, *opened);
    app.manage(app_lib::session::kSessionStateName, app_lib::session::new_session_state());
    app.manage(app_lib::friend_focus::kRoomRuntimeName, app_lib::friend_focus::RoomRuntime{});
  }
  const app_lib::db::Db& db() const { return *app.state<app_lib::db::Db>(); }

  std::shared_ptr<tallowen::platform::MemorySecretStore> keyring =
      std::make_shared<tallowen::platform::MemorySecretStore>();
  app_lib::app::RecordingShell shell;
  app_lib::app::App app{shell, {}};
  std::string user_id;
};

class TwoDesktops : public ::testing::Test {
 protected:
  TwoDesktops() {
    environment_.set("HOME", root_.path().string());
    environment_.set("TALLOWEN_SYSROOT", root_.path().string());
    environment_.set("XDG_DATA_HOME", (root_.path() / "data").string());
    tallowen::platform::set_clock(clock_);
    auto port = service_.start();
    if (!port) throw std::runtime_error(port.error());
    auto client = tallowen::platform::make_http_client({std::chrono::milliseconds(10'000), std::nullopt});
    if (!client) throw std::runtime_error(client.error());
    app_lib::cloud::use_account_service(service_.base_url(), std::shared_ptr(std::move(*client)));
  }
  ~TwoDesktops() override { tallowen::platform::set_clock(nullptr); }

  // A desktop in a home folder of its own, signed in to a new account that owns its local data.
  std::unique_ptr<Desktop> signed_in_desktop(const std::string& name) {
    auto desktop = std::make_unique<Desktop>(root_.path() / name);
    const auto registered = service_.accounts().register_account(
        {{"email", name + "@example.test"}, {"password", "correct horse battery"}});
    const std::string token = registered.body->at("token");
    desktop->user_id = registered.body->at("user").at("id");
    app_lib::cloud::use_secret_store(desktop->keyring);
    const app_lib::records::AuthResponse auth{token, {desktop->user_id, name + "@example.test", true}};
    EXPECT_TRUE(app_lib::cloud::store_sign_in(desktop->db(), auth, app_lib::cloud::SIGN_IN_SEQUENCE.load()));
    const app_lib::db::DbLock lock = app_lib::db::lock_db(desktop->db());
    EXPECT_TRUE(app_lib::db::store_data_owner(lock.connection(), desktop->user_id));
    return desktop;
  }

  // One command of the web interface on that desktop, answered through the router.
  CommandReply call(Desktop& desktop, const std::string& command, json payload) {
    app_lib::cloud::use_secret_store(desktop.keyring);
    std::promise<CommandReply> replied;
    auto answer = replied.get_future();
    EXPECT_TRUE(router_.invoke_handler(desktop.app, app_lib::app::Invocation{command, std::move(payload),
                                                                             [&](CommandReply reply) {
                                                                               replied.set_value(std::move(reply));
                                                                             }}));
    while (answer.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
      desktop.shell.run_pending_main_work();
    return answer.get();
  }
  json view(Desktop& desktop, const std::string& command, json payload) {
    const CommandReply reply = call(desktop, command, std::move(payload));
    EXPECT_TRUE(reply) << command << ": " << reply.error();
    return reply ? json::parse(*reply) : json();
  }
  std::string refusal(Desktop& desktop, const std::string& command, json payload) {
    const CommandReply reply = call(desktop, command, std::move(payload));
    EXPECT_FALSE(reply) << command << " answered " << reply.value_or("");
    return reply ? std::string() : reply.error();
  }
  static json join_input(const std::string& code, const std::string& display_name) {
    return {{"input", {{"code", code}, {"displayName", display_name}, {"acceptedHardLock", false}}}};
  }
  // The body of the last request to the path, as the service received it.
  std::string last_body(const std::string& target) const {
    std::string body;
    for (const auto& request : service_.requests())
      if (request.target == target) body = request.raw.substr(request.raw.find("\r\n\r\n") + 4);
    return body;
  }

  tallowen::test::CloudTestEnv env_;
  tallowen::test::ScopedEnvironment environment_;
  tallowen::test::TempDir root_;
  std::shared_ptr<tallowen::platform::TestClock> clock_ =
      std::make_shared<tallowen::platform::TestClock>(tallowen::platform::SystemClock().wall_ms());
  tallowen_account_service::AccountService service_{tallowen_account_service::ServiceOptions{"127.0.0.1", 0, 3, {}}};
  app_lib::app::Router router_ = app_lib::app::build_router();
};

TEST_F(TwoDesktops, OneCreatesTheOtherPreviewsAndJoins) {
  auto a = signed_in_desktop("ada");
  auto b = signed_in_desktop("bo");

  const json created = view(*a, "friend_focus_create",
                            {{"input", {{"name", "  Maths  "}, {"durationMinutes", 60}, {"hardLock", false},
                                        {"displayName", " "}}}});
  EXPECT_EQ(last_body("/friend-focus/rooms"), R"({"durationMinutes":60,"hardLock":false,"name":"Maths"})");
  EXPECT_EQ(created.at("accountId"), a->user_id);
  EXPECT_EQ(created.at("pendingLeave"), false);
  const json& room = created.at("room");
  EXPECT_EQ(room.at("status"), "waiting");
  EXPECT_EQ(room.at("name"), "Maths");
  EXPECT_EQ(room.at("me"), json({{"isHost", true}, {"ready", false}}));
  const std::string code = room.at("inviteCode");
  ASSERT_EQ(code.size(), 8u);

  std::string typed = code;
  for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const json invitation = view(*b, "friend_focus_preview", {{"code", " " + typed + "\t"}});
  EXPECT_EQ(invitation, json({{"code", code},
                              {"name", "Maths"},
                              {"durationMinutes", 60},
                              {"hardLock", false},
                              {"memberCount", 1},
                              {"capacity", 4}}));
  EXPECT_EQ(service_.requests().back().target, "/friend-focus/invitations/" + code);

  const json joined = view(*b, "friend_focus_join", join_input(typed, "Bo"));
  EXPECT_EQ(last_body("/friend-focus/join"), R"({"acceptedHardLock":false,"code":")" + code + R"(","displayName":"Bo"})");
  EXPECT_EQ(joined.at("accountId"), b->user_id);
  EXPECT_EQ(joined.at("room").at("id"), room.at("id"));
  EXPECT_EQ(joined.at("room").at("me"), json({{"isHost", false}, {"ready", false}}));
  ASSERT_EQ(joined.at("room").at("members").size(), 2u);
  EXPECT_EQ(joined.at("room").at("members")[1].at("displayName"), "Bo");
  EXPECT_EQ(joined.at("room").at("members")[1].at("isMe"), true);

  // Each desktop keeps its own room state, under its own account.
  const auto saved_b = app_lib::friend_focus::load_room_state(b->db(), b->user_id);
  ASSERT_TRUE(saved_b && saved_b->room);
  EXPECT_EQ(saved_b->room->id, room.at("id"));
  const auto saved_a = app_lib::friend_focus::load_room_state(a->db(), a->user_id);
  ASSERT_TRUE(saved_a && saved_a->room);
  EXPECT_TRUE(saved_a->room->me.isHost);

  // A saved room refuses another create or join before anything is sent.
  const std::size_t sent = service_.requests().size();
  EXPECT_EQ(refusal(*b, "friend_focus_create", {{"input", {{"durationMinutes", 60}, {"hardLock", false}}}}),
            "Leave or close your current room first.");
  EXPECT_EQ(refusal(*a, "friend_focus_join", join_input(code, "Ada")), "Leave or close your current room first.");
  EXPECT_EQ(service_.requests().size(), sent);
}

TEST_F(TwoDesktops, AFifthMemberAWrongCodeAndAnExpiredInvitationAreRefused) {
  auto host = signed_in_desktop("host");
  const json created = view(*host, "friend_focus_create", {{"input", {{"durationMinutes", 15}, {"hardLock", false}}}});
  EXPECT_EQ(last_body("/friend-focus/rooms"), R"({"durationMinutes":15,"hardLock":false})");
  const std::string code = created.at("room").at("inviteCode");

  for (const char* name : {"two", "three", "four"}) {
    auto member = signed_in_desktop(name);
    EXPECT_EQ(view(*member, "friend_focus_join", join_input(code, name)).at("room").at("id"), created.at("room").at("id"));
  }
  auto fifth = signed_in_desktop("five");
  EXPECT_EQ(view(*fifth, "friend_focus_preview", {{"code", code}}).at("memberCount"), 4);
  EXPECT_EQ(refusal(*fifth, "friend_focus_join", join_input(code, "Five")), "This room is full.");
  // A refused join saves nothing: the fifth desktop is still free to create or join.
  const auto saved = app_lib::friend_focus::load_room_state(fifth->db(), fifth->user_id);
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->room);

  const std::string wrong = code == "ZZZZ2222" ? "ZZZZ3333" : "ZZZZ2222";
  EXPECT_EQ(refusal(*fifth, "friend_focus_preview", {{"code", wrong}}), "Invitation not found or expired.");
  EXPECT_EQ(refusal(*fifth, "friend_focus_join", join_input(wrong, "Five")), "Invitation not found or expired.");
  EXPECT_EQ(refusal(*fifth, "friend_focus_join", join_input("ABCD0345", "Five")), "Enter the 8-character invite code.");

  auto other_host = signed_in_desktop("other-host");
  const json later = view(*other_host, "friend_focus_create", {{"input", {{"durationMinutes", 30}, {"hardLock", true}}}});
  const std::string later_code = later.at("room").at("inviteCode");
  clock_->advance_ms(60 * 60 * 1000);  // the invitation lives an hour
  EXPECT_EQ(refusal(*fifth, "friend_focus_preview", {{"code", later_code}}), "Invitation not found or expired.");
  EXPECT_EQ(refusal(*fifth, "friend_focus_join", join_input(later_code, "Five")), "Invitation not found or expired.");
}

}  // namespace
