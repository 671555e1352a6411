// The study-room request channel against a scripted HTTP client: the path allow-list, the account checks before
// and after the exchange, and a leave cutting short a GET but never a POST.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "cloud/room_request.hpp"
#include "runtime/events.hpp"
#include "store/kv.hpp"
#include "support/cloud_test_env.hpp"

namespace {

using tallowen::cloud::room_request;
using tallowen::cloud::RoomInterrupt;
using tallowen::cloud::RoomRequestError;
using tallowen::cloud::validate_friend_focus_path;
using tallowen::platform::HttpRequest;
using tallowen::platform::HttpResponse;

const std::string kRoomId = "65f0c0ffee0000000000aaaa";

TEST(RoomPaths, AllowListTable) {
  const std::string cursor256(256, 'a');
  struct Row {
    std::string path;
    bool allowed;
  };
  const Row rows[] = {
      {"/friend-focus/rooms", true},
      {"/friend-focus/join", true},
      {"/friend-focus/", true},
      {"/friend-focus/invitations/ABCD2345", true},
      {"/friend-focus/rooms/" + kRoomId + "/leave/v2", true},
      {"/friend-focus", false},  // 13 bytes, no final "/"
      {"/Friend-focus/rooms", false},
      {"/friend-focus/../auth", false},
      {"/friend-focus/rooms/" + kRoomId + "/events?after=a..b", false},
      {"/friend-focus/rooms.json", false},
      {"/friend-focus/ro oms", false},
      {"/friend-focus/rooms%2f", false},
      {"/friend-focus/rooms/" + kRoomId + "/events?after=" + cursor256, true},
      {"/friend-focus/rooms/65F0C0FFEE0000000000AAAA/events?after=A-_9", true},
      {"/friend-focus/rooms/" + kRoomId + "/events?after=" + cursor256 + "a", false},
      {"/friend-focus/rooms/" + kRoomId + "/events?after=", false},
      {"/friend-focus/rooms/" + kRoomId + "/events?after=a&b=c", false},
      {"/friend-focus/rooms/" + kRoomId + "/events?before=a", false},
      {"/friend-focus/rooms/65f0c0ffee0000000000aaa/events?after=a", false},
      {"/friend-focus/rooms/65f0c0ffee0000000000aaag/events?after=a", false},
      {"/friend-focus/rooms/" + kRoomId + "?after=a", false},
      {"/friend-focus/rooms?after=a", false},
  };
  for (const Row& row : rows) EXPECT_EQ(validate_friend_focus_path(row.path), row.allowed) << row.path;
}

class RoomRequests : public ::testing::Test {
 protected:
  RoomRequests() {
    auto opened = tallowen::store::open_db_at(":memory:");
    if (!opened) throw std::runtime_error(opened.error());
    db = std::make_unique<tallowen::store::Db>(std::move(*opened));
    const tallowen::records::AuthResponse signed_in{"tok-1", {"u1", "u1@example.test", true}};
    if (!tallowen::cloud::store_sign_in(*db, signed_in, 0)) throw std::runtime_error("sign-in failed");
  }

  tallowen::cloud::RoomReply request(std::string_view path, std::optional<nlohmann::json> body = std::nullopt,
                                    std::string_view account = "u1") {
    return room_request(*db, events, interrupt, account, path, body);
  }

  tallowen::test::CloudTestEnv env;
  std::unique_ptr<tallowen::store::Db> db;
  tallowen::runtime::RecordingEventSink events;
  RoomInterrupt interrupt;
};

TEST_F(RoomRequests, GetAndPostCarryTheStoredToken) {
  env.http->reply(200, R"({"room":{"id":"x"}})");
  const auto got = request("/friend-focus/rooms/" + kRoomId);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ((*got)["room"]["id"], "x");
  const auto posted = request("/friend-focus/rooms/" + kRoomId + "/ready", nlohmann::json{{"ready", true}});
  ASSERT_TRUE(posted) << posted.error().message;

  const auto sent = env.http->requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].url, std::string(tallowen::test::kFakeServiceUrl) + "/friend-focus/rooms/" + kRoomId);
  EXPECT_EQ(sent[1].method, "POST");
  EXPECT_EQ(sent[1].body, R"({"ready":true})");
  bool bearer = false;
  for (const auto& header : sent[1].headers) bearer = bearer || header.value == "Bearer tok-1";
  EXPECT_TRUE(bearer);
}

TEST_F(RoomRequests, RefusalsBeforeSendingSendNothing) {
  env.http->reply(200, "{}");
  EXPECT_EQ(request("/friend-focus/../x").error(), (RoomRequestError{0, "Invalid room request"}));
  EXPECT_EQ(request("/friend-focus/rooms", nlohmann::json::object(), "u2").error(),
            (RoomRequestError{401, "Sign in to focus with friends."}));
  env.secrets = std::make_shared<tallowen::platform::MemorySecretStore>();
  tallowen::cloud::use_secret_store(env.secrets);
  EXPECT_EQ(request("/friend-focus/rooms").error(), (RoomRequestError{401, "Sign in to focus with friends."}));
  EXPECT_TRUE(env.http->requests().empty());
}

TEST_F(RoomRequests, ChangesDuringTheExchangeDiscardTheReply) {
  struct Change {
    const char* what;
    std::function<void()> apply;
  };
  const Change changes[] = {
      {"local data wiped", [] { ++tallowen::store::LOCAL_DATA_EPOCH; }},
      {"new token for the same account", [&] { env.store_token("tok-2"); }},
      {"token deleted", [] { tallowen::cloud::delete_cloud_token(); }},
      {"another account signed in",
       [&] {
         auto lock = tallowen::store::lock_db(*db);
         ASSERT_TRUE(tallowen::store::save_account_row(lock.connection(), "u2", "u2@example.test"));
       }},
  };
  for (const Change& change : changes) {
    for (uint16_t status : {200, 401}) {
      env.store_token("tok-1");
      {
        auto lock = tallowen::store::lock_db(*db);
        ASSERT_TRUE(tallowen::store::save_account_row(lock.connection(), "u1", "u1@example.test"));
      }
      env.http->set_handler([&](const HttpRequest&) -> tallowen::Result<HttpResponse> {
        change.apply();
        HttpResponse reply;
        reply.status = status;
        reply.body = std::string(R"({"error":"nope"})");
        return reply;
      });
      const auto got = request("/friend-focus/rooms", nlohmann::json::object());
      ASSERT_FALSE(got) << change.what;
      EXPECT_EQ(got.error(), (RoomRequestError{401, "Your account changed. Reopen the room."})) << change.what;
    }
  }
  EXPECT_TRUE(events.events().empty());  // a late 401 signs nobody out
}

TEST_F(RoomRequests, ServiceFailureOfTheSameAccountIsJudgedByTheAccountClient) {
  env.http->reply(401, R"({"error":"expired"})");
  const auto got = request("/friend-focus/rooms/" + kRoomId);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().status, 401);
  EXPECT_EQ(got.error().message, "unauthorized");
  EXPECT_EQ(env.stored_token(), std::nullopt);
}

TEST_F(RoomRequests, InterruptEndsAWaitingGetButNotAPost) {
  // The service holds each request until the test releases it.
  auto arrived = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  env.http->set_handler([arrived, released](const HttpRequest&) -> tallowen::Result<HttpResponse> {
    arrived->set_value();
    released.wait();
    HttpResponse reply;
    reply.status = 200;
    reply.body = std::string(R"({"ok":true})");
    return reply;
  });

  auto get = std::async(std::launch::async, [&] { return request("/friend-focus/rooms/" + kRoomId); });
  arrived->get_future().wait();
  // The signal has no memory: it is sent until the waiting read has taken it.
  while (get.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) interrupt.notify_all();
  const auto interrupted = get.get();
  ASSERT_FALSE(interrupted);
  EXPECT_EQ(interrupted.error(), (RoomRequestError{0, "Room refresh interrupted."}));
  release->set_value();

  // A POST in flight is waited for; a signal fired before a GET registered does not reach it.
  arrived = std::make_shared<std::promise<void>>();
  env.http->reply(200, R"({"ok":true})");
  auto post = std::async(std::launch::async, [&] { return request("/friend-focus/rooms", nlohmann::json::object()); });
  interrupt.notify_all();
  EXPECT_TRUE(post.get());
  EXPECT_TRUE(request("/friend-focus/rooms/" + kRoomId));
}

}  // namespace
