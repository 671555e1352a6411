// Creating and joining a room against a scripted service: the order of the refusals, what is sent, and that a
// refusal before the request leaves the saved state as it was.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "integration/rooms/room_env.hpp"
#include "rooms/entry.hpp"

namespace {

using tallowen::records::CreateInput;
using tallowen::records::JoinInput;
using tallowen::test::make_session;
using tallowen::test::RoomTest;

class RoomEntry : public RoomTest {
 protected:
  tallowen::Result<std::string> create(CreateInput input) {
    return tallowen::rooms::friend_focus_create(context(), input);
  }
  tallowen::Result<std::string> join(JoinInput input) {
    return tallowen::rooms::friend_focus_join(context(), input);
  }
};

TEST_F(RoomEntry, RefusalsComeInOrderAndSendNothing) {
  const std::string over_long(41, 'n');
  struct Row {
    const char* label;
    bool local_focus;
    CreateInput input;
    const char* error;
  };
  const Row rows[] = {
      {"local focus wins over a bad duration and name", true, {over_long, 780, false, std::nullopt},
       "Finish your current focus before joining a study room."},
      {"duration 14", false, {std::nullopt, 14, false, std::nullopt}, "Choose a duration between 15 and 779 minutes."},
      {"duration 780 wins over the name", false, {over_long, 780, false, std::nullopt},
       "Choose a duration between 15 and 779 minutes."},
      {"room name of 41 characters", false, {over_long, 779, false, std::nullopt}, "Names must be 40 characters or fewer."},
      {"display name of 41 characters", false, {"Maths", 15, false, over_long}, "Names must be 40 characters or fewer."},
  };
  for (const Row& row : rows) {
    seed(row.local_focus ? std::vector{make_session("Manual", 3600, {"game.exe"}, {})}
                         : std::vector<tallowen::records::ActiveSession>{});
    const auto got = create(row.input);
    ASSERT_FALSE(got) << row.label;
    EXPECT_EQ(got.error(), row.error) << row.label;
  }
  seed({make_session("Manual", 3600, {"game.exe"}, {})});
  EXPECT_EQ(join({"ABCD0345", std::nullopt, false}).error(), "Finish your current focus before joining a study room.");
  seed({});
  EXPECT_EQ(join({"ABCD0345", std::nullopt, false}).error(), "Enter the 8-character invite code.");
  EXPECT_TRUE(cloud_.http->requests().empty());
  EXPECT_EQ(stored_state(), "[]");
}

TEST_F(RoomEntry, ASessionPastItsEndDoesNotBlock) {
  seed({make_session("Manual", 60, {"game.exe"}, {}, tallowen::test::kSessionStart - 61'000)});
  cloud_.http->reply(200, room_reply(room("waiting", false)));
  const auto got = create({std::nullopt, 15, false, std::nullopt});
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(cloud_.http->requests().size(), 1u);
  EXPECT_EQ(cloud_.http->requests()[0].body, R"({"durationMinutes":15,"hardLock":false})");
}

TEST_F(RoomEntry, AnAccountChangeBeforeTheRequestSendsNothing) {
  {
    const tallowen::store::DbLock lock = tallowen::store::lock_db(db());
    ASSERT_TRUE(tallowen::store::store_data_owner(lock.connection(), "user-2"));
  }
  EXPECT_EQ(join({"abcd2345", "Ada", true}).error(), "Your account changed or is still loading. Reopen the room.");
  EXPECT_TRUE(cloud_.http->requests().empty());
}

TEST_F(RoomEntry, JoinSendsTheNormalisedCodeAndStoresTheRoom) {
  cloud_.http->reply(200, room_reply(room("waiting", false)));
  const auto got = join({" abcd2345 ", "  Ada ", true});
  ASSERT_TRUE(got) << got.error();
  const auto sent = cloud_.http->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].url, std::string(tallowen::test::kFakeServiceUrl) + "/friend-focus/join");
  EXPECT_EQ(sent[0].body, R"({"acceptedHardLock":true,"code":"ABCD2345","displayName":"Ada"})");
  const auto view = nlohmann::json::parse(*got);
  EXPECT_EQ(view.at("room").at("id"), tallowen::test::kRoomId);
  EXPECT_EQ(view.at("accountId"), "user-1");
  EXPECT_EQ(view.at("error"), nullptr);
  EXPECT_EQ(loaded().room->id, tallowen::test::kRoomId);

  // Saved now: a second join refuses before anything else.
  seed({make_session("Manual", 3600, {"game.exe"}, {})});
  EXPECT_EQ(join({"bad", std::nullopt, false}).error(), "Leave or close your current room first.");
  EXPECT_EQ(cloud_.http->requests().size(), 1u);
}

TEST_F(RoomEntry, AServiceRefusalIsReturnedAndNothingSaved) {
  cloud_.http->reply(409, R"({"error":"This room is full.","code":"ROOM_FULL"})");
  EXPECT_EQ(join({"ABCD2345", std::nullopt, false}).error(), "This room is full.");
  cloud_.http->reply(200, R"({"room":{"id":"nope"}})");
  EXPECT_EQ(join({"ABCD2345", std::nullopt, false}).error(),
            "The room response could not be read. Update Tallowen and try again.");
  EXPECT_EQ(stored_state(), "[]");
}

}  // namespace
