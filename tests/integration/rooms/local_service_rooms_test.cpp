// The local account service's study rooms over loopback HTTP, as the desktop application reads them: one
// account creates, others preview by code and join, a fifth member, a wrong code and an expired invitation are
// refused; every room reply passes the desktop's room checks.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "bin/tallowen-account-service/service.hpp"
#include "cloud/request.hpp"
#include "platform/clock.hpp"
#include "rooms/service_calls.hpp"
#include "support/cloud_test_env.hpp"

namespace {

using app_lib::cloud::cloud_get;
using app_lib::cloud::cloud_post_json;
using tallowen_account_service::AccountService;

class LocalServiceRooms : public ::testing::Test {
 protected:
  LocalServiceRooms() {
    auto port = service.start();
    if (!port) throw std::runtime_error(port.error());
    auto client = tallowen::platform::make_http_client({std::chrono::milliseconds(10'000), std::nullopt});
    if (!client) throw std::runtime_error(client.error());
    app_lib::cloud::use_account_service(service.base_url(), std::shared_ptr(std::move(*client)));
  }
  ~LocalServiceRooms() override { tallowen::platform::set_clock(nullptr); }

  std::string token_of(const std::string& name) {
    const auto reply = service.accounts().register_account(
        {{"email", name + "@example.test"}, {"password", "correct horse battery"}});
    return reply.body->at("token").get<std::string>();
  }

  tallowen::test::CloudTestEnv env;
  AccountService service{tallowen_account_service::ServiceOptions{"127.0.0.1", 0, 3, {}}};
};

TEST_F(LocalServiceRooms, CreatePreviewJoinAndTheRefusals) {
  const std::string a = token_of("a"), b = token_of("b"), c = token_of("c"), d = token_of("d"), e = token_of("e");

  const auto created = cloud_post_json("/friend-focus/rooms", a,
                                       {{"durationMinutes", 60}, {"hardLock", true}, {"name", "Maths"}});
  ASSERT_TRUE(created) << created.error().message;
  const auto room = app_lib::friend_focus::parse_room_response(*created);
  ASSERT_TRUE(room) << room.error();
  EXPECT_EQ(room->inviteCode.size(), 8u);
  EXPECT_TRUE(room->me.isHost);
  ASSERT_EQ(room->members.size(), 1u);
  EXPECT_TRUE(room->members[0].isMe);

  const auto preview = cloud_get("/friend-focus/invitations/" + room->inviteCode, b);
  ASSERT_TRUE(preview) << preview.error().message;
  EXPECT_EQ(preview->at("invitation").at("memberCount"), 1);
  EXPECT_EQ(preview->at("invitation").at("capacity"), 4);
  EXPECT_EQ(preview->at("invitation").at("name"), "Maths");

  const auto refused_lock = cloud_post_json("/friend-focus/join", b, {{"code", room->inviteCode}, {"acceptedHardLock", false}});
  ASSERT_FALSE(refused_lock);
  EXPECT_EQ(refused_lock.error().status, 400);

  for (const std::string* token : {&b, &c, &d}) {
    const auto joined = cloud_post_json("/friend-focus/join", *token,
                                        {{"code", room->inviteCode}, {"acceptedHardLock", true}, {"displayName", "Bo"}});
    ASSERT_TRUE(joined) << joined.error().message;
    const auto seen = app_lib::friend_focus::parse_room_response(*joined);
    ASSERT_TRUE(seen) << seen.error();
    EXPECT_FALSE(seen->me.isHost);
    EXPECT_EQ(seen->id, room->id);
  }
  const auto fifth = cloud_post_json("/friend-focus/join", e, {{"code", room->inviteCode}, {"acceptedHardLock", true}});
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error().status, 409);
  EXPECT_EQ(fifth.error().message, "This room is full.");

  const auto host_view = cloud_get("/friend-focus/rooms/" + room->id, a);
  ASSERT_TRUE(host_view) << host_view.error().message;
  EXPECT_EQ(host_view->at("room").at("members").size(), 4u);
  EXPECT_FALSE(cloud_get("/friend-focus/rooms/" + room->id, e));  // not a member

  const auto wrong = cloud_get("/friend-focus/invitations/ZZZZ2222", e);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().status, 404);
  EXPECT_EQ(wrong.error().message, "Invitation not found.");

  // An hour later the invitation has expired.
  const auto fresh = cloud_post_json("/friend-focus/rooms", e, {{"durationMinutes", 15}, {"hardLock", false}});
  ASSERT_TRUE(fresh) << fresh.error().message;
  const std::string code = fresh->at("room").at("inviteCode");
  auto clock = std::make_shared<tallowen::platform::TestClock>(tallowen::platform::clock().wall_ms() + 3'600'000);
  tallowen::platform::set_clock(clock);
  const auto expired = cloud_post_json("/friend-focus/join", a, {{"code", code}, {"acceptedHardLock", true}});
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message, "This invitation has expired.");
  EXPECT_EQ(cloud_get("/friend-focus/invitations/" + code, a).error().message, "This invitation has expired.");

  const auto unsigned_in = cloud_get("/friend-focus/invitations/" + code, "nobody");
  ASSERT_FALSE(unsigned_in);
  EXPECT_EQ(unsigned_in.error().status, 401);
}

}  // namespace
