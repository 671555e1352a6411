// Reading a room from the service through the room request channel: an invalid id sends nothing, a checked
// reply comes back as the room, and a leave cuts short a waiting read.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "cloud/request.hpp"
#include "rooms/service_calls.hpp"
#include "support/cloud_test_env.hpp"

namespace tallowen::rooms {
namespace {

using tallowen::platform::HttpRequest;
using tallowen::platform::HttpResponse;

const std::string kRoomId = "65f0c0ffee0000000000aaaa";
const std::string kRoomReply =
    R"({"room":{"id":"65f0c0ffee0000000000aaaa","inviteCode":"ABCD2345","durationMinutes":60,"hardLock":false,)"
    R"("status":"waiting","expiresAt":"2030-01-01T00:00:00Z","me":{"isHost":true,"ready":false},)"
    R"("members":[{"id":"65f0c0ffee0000000000abcd","displayName":"Ada","ready":false,"role":"host","isMe":true}]}})";

class RoomFetch : public ::testing::Test {
 protected:
  RoomFetch() {
    auto opened = store::open_db_at(":memory:");
    if (!opened) throw std::runtime_error(opened.error());
    store = std::make_unique<store::Db>(std::move(*opened));
    const records::AuthResponse signed_in{"tok-1", {"u1", "u1@example.test", true}};
    if (!cloud::store_sign_in(*store, signed_in, 0)) throw std::runtime_error("sign-in failed");
  }

  RoomServices services() { return RoomServices{*store, events, runtime}; }

  tallowen::test::CloudTestEnv env;
  std::unique_ptr<store::Db> store;
  runtime::RecordingEventSink events;
  RoomRuntime runtime;
};

TEST_F(RoomFetch, ChecksTheIdAndTheReply) {
  env.http->reply(200, kRoomReply);
  EXPECT_EQ(fetch_room(services(), "u1", "65f0c0ffee0000000000aaa").error(), "Invalid room identifier.");
  EXPECT_TRUE(env.http->requests().empty());

  const auto room = fetch_room(services(), "u1", kRoomId);
  ASSERT_TRUE(room) << room.error();
  EXPECT_EQ(room->inviteCode, "ABCD2345");
  EXPECT_EQ(room->members.size(), 1u);

  env.http->reply(200, R"({"room":{"id":"x"}})");
  EXPECT_EQ(fetch_room(services(), "u1", kRoomId).error(),
            "The room response could not be read. Update Tallowen and try again.");
  EXPECT_EQ(fetch_room(services(), "u2", kRoomId).error(), "Sign in to focus with friends.");
}

TEST_F(RoomFetch, LeaveInterruptsAWaitingRead) {
  auto arrived = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  auto answered = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  // The dropped read runs on after the fetch returns: it answers from its own copy of the reply and says when it
  // has, so it never reads the test's globals while the program ends.
  env.http->set_handler([arrived, released, answered,
                         body = kRoomReply](const HttpRequest&) -> tallowen::Result<HttpResponse> {
    arrived->set_value();
    released.wait();
    HttpResponse reply;
    reply.status = 200;
    reply.body = body;
    answered->set_value();
    return reply;
  });
  auto fetch = std::async(std::launch::async, [&] { return fetch_room(services(), "u1", kRoomId); });
  arrived->get_future().wait();
  // The signal has no memory: it is sent until the waiting read has taken it.
  while (fetch.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) runtime.interrupt().notify_all();
  EXPECT_EQ(fetch.get().error(), "Room refresh interrupted.");
  release->set_value();
  answered->get_future().wait();
}

}  // namespace
}  // namespace tallowen::rooms
