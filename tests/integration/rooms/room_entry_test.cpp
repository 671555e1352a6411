// The rules for names and invitation codes, and the preview of an invitation against a scripted service.
#include <gtest/gtest.h>

#include <memory>

#include "cloud/request.hpp"
#include "rooms/entry.hpp"
#include "support/cloud_test_env.hpp"

namespace tallowen::rooms {
namespace {

TEST(RoomNames, TrimmedCountedInCharacters) {
  std::string accented;
  for (int i = 0; i < 40; ++i) accented += "é";
  struct Row {
    std::optional<std::string> input;
    std::optional<std::string> name;  // when accepted
    bool refused;
  };
  const Row rows[] = {
      {std::nullopt, std::nullopt, false},
      {" \t ", std::nullopt, false},
      {"\u3000Maths\u00a0", "Maths", false},
      {std::string(40, 'a'), std::string(40, 'a'), false},
      {"  " + std::string(40, 'a') + "  ", std::string(40, 'a'), false},
      {accented, accented, false},
      {std::string(41, 'a'), std::nullopt, true},
      {accented + "e", std::nullopt, true},
  };
  for (const Row& row : rows) {
    const auto got = normalize_room_name(row.input);
    if (row.refused) {
      ASSERT_FALSE(got) << row.input.value_or("(none)");
      EXPECT_EQ(got.error(), "Names must be 40 characters or fewer.");
    } else {
      ASSERT_TRUE(got) << row.input.value_or("(none)") << ": " << got.error();
      EXPECT_EQ(*got, row.name);
    }
  }
}

TEST(RoomCodes, EightCharactersOfTheAlphabet) {
  EXPECT_EQ(normalize_invite_code("  abcd2345\t").value(), "ABCD2345");
  EXPECT_EQ(normalize_invite_code("ZZZZ9999").value(), "ZZZZ9999");
  for (const char* bad : {"ABCD0345", "ABCD1345", "ABCDI345", "ABCDO345", "ABCD234", "ABCD23456", "", "ABCDÉ23",
                          "ABCD 345"}) {
    const auto got = normalize_invite_code(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error(), "Enter the 8-character invite code.") << bad;
  }
}

class RoomPreview : public ::testing::Test {
 protected:
  RoomPreview() {
    auto opened = store::open_db_at(":memory:");
    if (!opened) throw std::runtime_error(opened.error());
    store = std::make_unique<store::Db>(std::move(*opened));
  }
  void sign_in() {
    const records::AuthResponse signed_in{"tok-1", {"u1", "u1@example.test", true}};
    ASSERT_TRUE(cloud::store_sign_in(*store, signed_in, cloud::SIGN_IN_SEQUENCE.load()));
  }
  Result<std::string> preview(std::string_view code) {
    return friend_focus_preview(RoomServices{*store, events, runtime}, code);
  }

  tallowen::test::CloudTestEnv env;
  std::unique_ptr<store::Db> store;
  runtime::RecordingEventSink events;
  RoomRuntime runtime;
};

TEST_F(RoomPreview, SignedOutFailsBeforeTheCodeIsJudged) {
  EXPECT_EQ(preview("bad").error(), "Sign in to focus with friends.");
  EXPECT_TRUE(env.http->requests().empty());
}

TEST_F(RoomPreview, ReturnsTheInvitationAsItCame) {
  sign_in();
  EXPECT_EQ(preview("ABCD0345").error(), "Enter the 8-character invite code.");
  env.http->reply(200, R"({"invitation":{"code":"ABCD2345","durationMinutes":5,"hardLock":true,)"
                       R"("memberCount":9,"capacity":4,"extra":1}})");
  EXPECT_EQ(preview(" abcd2345 ").value(),
            R"({"code":"ABCD2345","name":null,"durationMinutes":5,"hardLock":true,"memberCount":9,"capacity":4})");
  const auto sent = env.http->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].url, std::string(tallowen::test::kFakeServiceUrl) + "/friend-focus/invitations/ABCD2345");

  for (const char* reply : {R"({"ok":true})", R"({"invitation":{"code":"ABCD2345","durationMinutes":60.0,)"
                                              R"("hardLock":true,"memberCount":1,"capacity":4}})",
                            "[]"}) {
    env.http->reply(200, reply);
    EXPECT_EQ(preview("ABCD2345").error(), "Invalid invitation response.") << reply;
  }
  env.http->reply(404, R"({"error":"This invitation has expired."})");
  EXPECT_EQ(preview("ABCD2345").error(), "This invitation has expired.");
}

}  // namespace
}  // namespace tallowen::rooms
