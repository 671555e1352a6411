// Desktop applications of different accounts against one local account service, through the command router:
// one creates a room, another previews it by its code and joins; a fifth member, a wrong code and an expired
// invitation are refused with the service's texts. Each desktop has its own store in its own folder and its
// own keyring, which the test puts in place while that desktop acts (the account client's keyring is
// process-wide).
#include <gtest/gtest.h>

#include <string>

#include "room_desktops.hpp"

namespace {

using nlohmann::json;
using tallowen::test::RoomDesktop;

class TwoDesktops : public tallowen::test::RoomDesktops {
 protected:
  static json join_input(const std::string& code, const std::string& display_name) {
    return {{"input", {{"code", code}, {"displayName", display_name}, {"acceptedHardLock", false}}}};
  }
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
  const auto saved_b = tallowen::rooms::load_room_state(b->db(), b->user_id);
  ASSERT_TRUE(saved_b && saved_b->room);
  EXPECT_EQ(saved_b->room->id, room.at("id"));
  const auto saved_a = tallowen::rooms::load_room_state(a->db(), a->user_id);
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
  const auto saved = tallowen::rooms::load_room_state(fifth->db(), fifth->user_id);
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
