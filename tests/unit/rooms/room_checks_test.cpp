// The checks every study-room operation repeats: object ids, room clocks, the accepted room reply, this
// computer's membership, the departure marking, and whether a room can still be joined.
#include <gtest/gtest.h>

#include <string>

#include "platform/clock.hpp"
#include "rooms/room_clock.hpp"
#include "rooms/service_calls.hpp"
#include "rooms/state_store.hpp"
#include "support/scoped_env.hpp"

namespace tallowen::rooms {
namespace {

using Json = nlohmann::json;

TEST(RoomClock, ObjectIdsAndClocks) {
  EXPECT_TRUE(is_hex_object_id("65f0c0ffee0000000000abcd"));
  EXPECT_TRUE(is_hex_object_id("65F0C0FFEE0000000000ABCD"));
  EXPECT_FALSE(is_hex_object_id("65f0c0ffee0000000000abc"));
  EXPECT_FALSE(is_hex_object_id("65f0c0ffee0000000000abcde"));
  EXPECT_FALSE(is_hex_object_id("65f0c0ffee0000000000abcg"));

  struct Row {
    const char* text;
    int64_t ms;  // 0: refused
  };
  const Row rows[] = {
      {"2030-01-01T00:00:00Z", 1893456000000},
      {"2030-01-01T01:00:00+01:00", 1893456000000},
      {"2029-12-31T23:30:00-00:30", 1893456000000},
      {"2030-01-01t00:00:00.1234z", 1893456000123},
      {"2030-01-01T00:00:00.5Z", 1893456000500},
      {"2024-02-29T00:00:00Z", 1709164800000},
      {"1970-01-01T00:00:00.001Z", 1},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", 0},
      {"2023-02-29T00:00:00Z", 0},
      {"2030-01-01T24:00:00Z", 0},
      {"2030-01-01T00:00:00", 0},
      {"2030-01-01 00:00:00Z", 0},
      {"2030-01-01T00:00:00.Z", 0},
      {"2030-01-01T00:00:00+0100", 0},
      {"2030-01-01T00:00:00Z ", 0},
      {"", 0},
  };
  for (const Row& row : rows) {
    const auto parsed = parse_room_clock(row.text);
    if (row.ms == 0) {
      ASSERT_FALSE(parsed) << row.text;
      EXPECT_EQ(parsed.error(), "The room returned an invalid clock.");
    } else {
      ASSERT_TRUE(parsed) << row.text;
      EXPECT_EQ(*parsed, row.ms) << row.text;
    }
  }
}

Json room_json(Json changes) {
  Json room = {{"id", "65f0c0ffee0000000000aaaa"},
               {"inviteCode", "ABCD2345"},
               {"durationMinutes", 60},
               {"hardLock", false},
               {"status", "waiting"},
               {"expiresAt", "2030-01-01T00:00:00Z"},
               {"members", Json::array({{{"id", "65f0c0ffee0000000000abcd"},
                                         {"displayName", "Ada"},
                                         {"ready", false},
                                         {"role", "host"},
                                         {"isMe", true}}})},
               {"me", {{"isHost", true}, {"ready", false}}}};
  for (auto& [key, value] : changes.items()) {
    if (value.is_null() && key != "startsAt") room.erase(key);
    else room[key] = value;
  }
  return {{"room", room}};
}

Json active(const char* starts, const char* ends) {
  return {{"status", "active"}, {"startsAt", starts}, {"endsAt", ends}};
}

TEST(RoomReplies, ChecksInOrder) {
  const char* unreadable = "The room response could not be read. Update Tallowen and try again.";
  const char* incompatible = "This room is incompatible with this version of Tallowen.";
  const char* clock = "The room returned an invalid clock.";
  const char* duration = "Invalid shared session duration.";
  struct Row {
    const char* label;
    Json reply;
    const char* error;  // nullptr: accepted
  };
  const Row rows[] = {
      {"waiting room", room_json(Json::object()), nullptr},
      {"upper-case id", room_json({{"id", "65F0C0FFEE0000000000AAAA"}}), nullptr},
      {"reply is an array", Json::array(), unreadable},
      {"reply without room", Json{{"ok", true}}, unreadable},
      {"room hardLock null", room_json({{"hardLock", nullptr}}), unreadable},
      {"id of 23", room_json({{"id", "65f0c0ffee0000000000aaa"}}), incompatible},
      {"id with g", room_json({{"id", "65f0c0ffee0000000000aaag"}}), incompatible},
      {"duration 15", room_json({{"durationMinutes", 15}}), nullptr},
      {"duration 779", room_json({{"durationMinutes", 779}}), nullptr},
      {"duration 14", room_json({{"durationMinutes", 14}}), incompatible},
      {"duration 780", room_json({{"durationMinutes", 780}}), incompatible},
      {"status Active", room_json({{"status", "Active"}}), incompatible},
      {"status finished", room_json({{"status", "finished"}}), incompatible},
      {"nobody is me", room_json({{"members", Json::array()}}), incompatible},
      {"expiry at the epoch", room_json({{"expiresAt", "1970-01-01T00:00:00Z"}}), clock},
      {"ended without clocks", room_json({{"status", "ended"}}), nullptr},
      {"active 779 minutes", room_json(active("2030-01-01T00:00:00Z", "2030-01-01T12:59:00Z")), nullptr},
      {"active 1 ms longer", room_json(active("2030-01-01T00:00:00Z", "2030-01-01T12:59:00.001Z")), duration},
      {"active start equals end", room_json(active("2030-01-01T00:00:00Z", "2030-01-01T00:00:00Z")), duration},
      {"active without start", room_json({{"status", "active"}, {"endsAt", "2030-01-01T01:00:00Z"}}), clock},
      {"active bad end", room_json(active("2030-01-01T00:00:00Z", "soon")), clock},
  };
  for (const Row& row : rows) {
    const auto room = parse_room_response(row.reply);
    if (row.error == nullptr) {
      EXPECT_TRUE(room) << row.label << ": " << room.error();
    } else {
      ASSERT_FALSE(room) << row.label;
      EXPECT_EQ(room.error(), row.error) << row.label;
    }
  }
}

records::Room room_with(std::vector<records::RoomMember> members) {
  records::Room room;
  room.id = "65f0c0ffee0000000000aaaa";
  room.members = std::move(members);
  return room;
}

TEST(RoomMembership, OneValidOwnMember) {
  const records::RoomMember me{"65f0c0ffee0000000000abcd", "Ada", false, "host", true};
  const records::RoomMember other{"65f0c0ffee0000000000beef", "Bo", false, "member", false};
  EXPECT_EQ(room_membership_id(room_with({other, me})).value(), me.id);
  EXPECT_EQ(room_membership_id(room_with({other})).error(), "Saved room has no membership identity.");
  auto me_too = other;
  me_too.isMe = true;
  EXPECT_EQ(room_membership_id(room_with({me, me_too})).error(), "Saved room has an invalid membership identity.");
  auto short_id = me;
  short_id.id = "abc";
  EXPECT_EQ(room_membership_id(room_with({short_id})).error(), "Saved room has an invalid membership identity.");
}

TEST(RoomMembership, DepartureIsMarkedFirstAndItsIdPinned) {
  records::RoomState none;
  EXPECT_EQ(mark_departure_pending(none).error(), "No room is open.");
  EXPECT_TRUE(none.pendingLeave);

  records::RoomState state;
  state.room = room_with({{"65f0c0ffee0000000000abcd", "Ada", false, "host", true}});
  EXPECT_EQ(mark_departure_pending(state).value(), "65f0c0ffee0000000000abcd");
  state.room->members.front().id = "65f0c0ffee0000000000ffff";
  EXPECT_EQ(mark_departure_pending(state).value(), "65f0c0ffee0000000000abcd");
  EXPECT_EQ(state.pendingLeaveMemberId, "65f0c0ffee0000000000abcd");

  state.pendingLeaveMemberId = "nothex";
  EXPECT_EQ(mark_departure_pending(state).error(), "Saved departure has an invalid membership identity.");
  EXPECT_EQ(require_room(records::RoomState{}).error(), "Join or create a room first.");
}

TEST(RoomJoinable, WaitingAndBeforeExpiry) {
  records::Room room = room_with({});
  room.status = "waiting";
  room.expiresAt = "2030-01-01T00:00:00Z";
  const int64_t expiry = 1893456000000;
  auto clock = std::make_shared<tallowen::platform::TestClock>(expiry - 1);
  const tallowen::test::ScopedClock clock_guard(clock);
  EXPECT_TRUE(check_room_joinable(room));
  clock->set_wall_ms(expiry);
  EXPECT_EQ(check_room_joinable(room).error(), "This invitation has expired.");
  clock->set_wall_ms(-5);
  EXPECT_EQ(room_now_ms(), 0u);
  room.status = "active";
  EXPECT_EQ(check_room_joinable(room).error(), "This room has already started or ended.");
}

}  // namespace
}  // namespace tallowen::rooms
