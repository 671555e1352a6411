#include <gtest/gtest.h>

#include <string>

#include "read_table.hpp"
#include "records/rooms.hpp"
#include "records_golden.hpp"

namespace tallowen::records {
namespace {

using Json = nlohmann::json;
using tallowen::test::array_text;
using tallowen::test::Members;
using tallowen::test::object_text;
using tallowen::test::with;
using tallowen::test::without;

const Members kMember = {{"id", R"("65f0c0ffee0000000000abcd")"},
                         {"displayName", R"("Ada")"},
                         {"ready", "false"},
                         {"role", R"("host")"},
                         {"isMe", "true"}};

Members room_members(const std::string& members) {
  return {{"id", R"("65f0c0ffee0000000000aaaa")"},
          {"inviteCode", R"("ABCD2345")"},
          {"name", R"("Maths")"},
          {"durationMinutes", "60"},
          {"hardLock", "false"},
          {"status", R"("waiting")"},
          {"startsAt", "null"},
          {"endsAt", "null"},
          {"expiresAt", R"("2030-01-01T00:00:00Z")"},
          {"members", members},
          {"me", R"({"isHost":true,"ready":false})"}};
}
const Members kRoom = room_members("[" + object_text(kMember) + "]");

const Members kInvitation = {{"code", R"("ABCD2345")"}, {"name", R"("Maths")"}, {"durationMinutes", "60"},
                             {"hardLock", "true"},      {"memberCount", "2"},   {"capacity", "4"}};

// One row: which reader, its input as parsed value text, and the error fragment (nullptr: reads).
struct RoomCase {
  const char* label;
  const char* reader;
  std::string input;
  const char* error;
};

void PrintTo(const RoomCase& c, std::ostream* os) { *os << c.label; }

Result<std::string> read_with(const std::string& reader, const Json& value) {
  const auto written = [](const auto& result) -> Result<std::string> {
    if (!result) return tallowen::fail(result.error());
    return records::write_text(*result);
  };
  if (reader == "member") return written(room_member_from_value(value));
  if (reader == "members") return written(room_members_from_value(value));
  if (reader == "kind") return written(attempt_kind_from_value(value));
  if (reader == "event") return written(room_event_from_value(value));
  if (reader == "events") return written(room_events_from_value(value));
  if (reader == "page") return written(room_events_page_from_value(value));
  if (reader == "invitation") return written(invitation_from_value(value));
  if (reader == "join") return written(join_input_from_value(value));
  if (reader == "create") return written(create_input_from_value(value));
  if (reader == "room") return written(room_from_value(value));
  if (reader == "me") return written(room_me_from_value(value));
  if (reader == "alerts") return written(room_alerts_from_value(value));
  if (reader == "state") {
    auto state = room_state_from_value(value);
    if (!state) return tallowen::fail(state.error());
    return records::dump(room_state_to_value(*state));
  }
  return tallowen::fail("unknown reader " + reader);
}

class RoomReaders : public ::testing::TestWithParam<RoomCase> {};

TEST_P(RoomReaders, ReadOrFailAsAWhole) {
  const RoomCase& c = GetParam();
  const auto result = read_with(c.reader, Json::parse(c.input));
  if (c.error == nullptr) {
    EXPECT_TRUE(result) << result.error();
  } else {
    ASSERT_FALSE(result) << "read although it should fail: " << *result;
    EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
  }
}

const std::string kRoomEvent = R"({"id":"65f0c0ffee0000000000eeee","kind":"app","actorDisplayName":"Ada",)"
                           R"("createdAt":"2030-01-01T00:00:00Z"})";
std::string event_with_kind(const std::string& kind) {
  return R"({"id":"65f0c0ffee0000000000eeee","kind":)" + kind +
         R"(,"actorDisplayName":"Ada","createdAt":"2030-01-01T00:00:00Z"})";
}
std::string page_with(const std::string& events) {
  return R"({"events":)" + events + R"(,"nextCursor":"c1","hasMore":false})";
}

INSTANTIATE_TEST_SUITE_P(
    Table, RoomReaders,
    ::testing::Values(
        // members
        RoomCase{"member object", "member", object_text(kMember), nullptr},
        RoomCase{"member with an extra key", "member", object_text(with(kMember, "avatar", "1")), nullptr},
        RoomCase{"member role null", "member", object_text(with(kMember, "role", "null")),
                 "invalid type: null, expected a string"},
        RoomCase{"member displayName null", "member", object_text(with(kMember, "displayName", "null")),
                 "expected a string"},
        RoomCase{"member ready as text", "member", object_text(with(kMember, "ready", R"("true")")),
                 R"(invalid type: string "true", expected a boolean)"},
        RoomCase{"member without isMe", "member", object_text(without(kMember, "isMe")), "missing field `isMe`"},
        RoomCase{"member array of five", "member", array_text(kMember, 5), nullptr},
        RoomCase{"member array of four", "member", array_text(kMember, 4),
                 "invalid length 4, expected struct RoomMember with 5 elements"},
        RoomCase{"member array of six", "member", R"(["a","b",true,"r",false,0])", "fewer elements in array"},
        RoomCase{"members empty", "members", "[]", nullptr},
        RoomCase{"members null", "members", "null", "expected a sequence"},
        RoomCase{"members object", "members", object_text(kMember), "expected a sequence"},
        RoomCase{"members one bad", "members",
                 "[" + object_text(kMember) + "," + object_text(with(kMember, "role", "null")) + "]",
                 "expected a string"},
        // attempt kinds and events
        RoomCase{"kind app", "kind", R"("app")", nullptr},
        RoomCase{"kind app as map", "kind", R"({"app":null})", nullptr},
        RoomCase{"kind website as map", "kind", R"({"website":null})", nullptr},
        RoomCase{"kind map with value", "kind", R"({"app":1})", "unit variant"},
        RoomCase{"kind empty map", "kind", "{}", "map with a single key"},
        RoomCase{"kind map with both", "kind", R"({"app":null,"website":null})", "map with a single key"},
        RoomCase{"kind App", "kind", R"("App")", "unknown variant `App`"},
        RoomCase{"kind apps", "kind", R"("apps")", "unknown variant `apps`"},
        RoomCase{"kind number", "kind", "1", "string or map"},
        RoomCase{"kind null", "kind", "null", "string or map"},
        RoomCase{"kind array", "kind", R"(["app"])", "string or map"},
        RoomCase{"event array of four", "event", R"(["65f0c0ffee0000000000eeee","website","Ada","t"])", nullptr},
        RoomCase{"event array of three", "event", R"(["65f0c0ffee0000000000eeee","website","Ada"])",
                 "invalid length 3, expected struct RoomEvent with 4 elements"},
        RoomCase{"events not a list", "events", kRoomEvent, "expected a sequence"},
        RoomCase{"page empty", "page", page_with("[]"), nullptr},
        RoomCase{"page with an event", "page", page_with("[" + kRoomEvent + "]"), nullptr},
        RoomCase{"page with a bad kind", "page", page_with("[" + event_with_kind(R"({"app":1})") + "]"),
                 "unit variant"},
        RoomCase{"page events null", "page", page_with("null"), "expected a sequence"},
        RoomCase{"page without nextCursor", "page", R"({"events":[],"hasMore":false})",
                 "missing field `nextCursor`"},
        RoomCase{"page nextCursor null", "page", R"({"events":[],"nextCursor":null,"hasMore":false})",
                 "expected a string"},
        RoomCase{"page array of three", "page", R"([[],"c",true])", nullptr},
        RoomCase{"page array of two", "page", R"([[],"c"])",
                 "invalid length 2, expected struct RoomEventsPage with 3 elements"},
        // invitations and inputs
        RoomCase{"invitation", "invitation", object_text(kInvitation), nullptr},
        RoomCase{"invitation without name", "invitation", object_text(without(kInvitation, "name")), nullptr},
        RoomCase{"invitation duration 60.0", "invitation", object_text(with(kInvitation, "durationMinutes", "60.0")),
                 "expected u32"},
        RoomCase{"invitation duration -1", "invitation", object_text(with(kInvitation, "durationMinutes", "-1")),
                 "expected u32"},
        RoomCase{"invitation duration digits", "invitation",
                 object_text(with(kInvitation, "durationMinutes", R"("60")")), "expected u32"},
        RoomCase{"invitation duration 2^32", "invitation",
                 object_text(with(kInvitation, "durationMinutes", "4294967296")), "expected u32"},
        RoomCase{"invitation memberCount u64 max", "invitation",
                 object_text(with(kInvitation, "memberCount", "18446744073709551615")), nullptr},
        RoomCase{"invitation null", "invitation", "null", "expected struct Invitation"},
        RoomCase{"invitation array of five", "invitation", R"(["C",null,60,true,2])",
                 "invalid length 5, expected struct Invitation with 6 elements"},
        RoomCase{"join without displayName", "join", R"({"code":"x","acceptedHardLock":false})", nullptr},
        RoomCase{"join without acceptedHardLock", "join", R"({"code":"x"})", "missing field `acceptedHardLock`"},
        RoomCase{"join array of two", "join", R"(["x",null])",
                 "invalid length 2, expected struct JoinInput with 3 elements"},
        RoomCase{"create duration 5", "create", R"({"durationMinutes":5,"hardLock":true})", nullptr},
        RoomCase{"create without hardLock", "create", R"({"durationMinutes":5})", "missing field `hardLock`"},
        RoomCase{"create array of three", "create", R"([null,5,true])",
                 "invalid length 3, expected struct CreateInput with 4 elements"},
        // rooms
        RoomCase{"room", "room", object_text(kRoom), nullptr},
        RoomCase{"room without optional clocks and name", "room",
                 object_text(without(without(without(kRoom, "name"), "startsAt"), "endsAt")), nullptr},
        RoomCase{"room without expiresAt", "room", object_text(without(kRoom, "expiresAt")),
                 "missing field `expiresAt`"},
        RoomCase{"room hardLock null", "room", object_text(with(kRoom, "hardLock", "null")), "expected a boolean"},
        RoomCase{"room duration 2^32", "room", object_text(with(kRoom, "durationMinutes", "4294967296")),
                 "expected u32"},
        RoomCase{"room duration -1", "room", object_text(with(kRoom, "durationMinutes", "-1")), "expected u32"},
        RoomCase{"room duration with fraction", "room", object_text(with(kRoom, "durationMinutes", "60.5")),
                 "expected u32"},
        RoomCase{"room duration 0", "room", object_text(with(kRoom, "durationMinutes", "0")), nullptr},
        RoomCase{"room members null", "room", object_text(with(kRoom, "members", "null")), "expected a sequence"},
        RoomCase{"room member role null", "room",
                 object_text(room_members("[" + object_text(with(kMember, "role", "null")) + "]")),
                 "expected a string"},
        RoomCase{"room array of eleven", "room", array_text(kRoom, 11), nullptr},
        RoomCase{"room array of ten", "room", array_text(kRoom, 10),
                 "invalid length 10, expected struct Room with 11 elements"},
        RoomCase{"room array of twelve", "room", array_text(with(kRoom, "extra", "0"), 12),
                 "fewer elements in array"},
        RoomCase{"me array of one", "me", "[true]", "invalid length 1, expected struct RoomMe with 2 elements"},
        RoomCase{"me array of three", "me", "[true,false,true]", "fewer elements in array"},
        // alerts and state
        RoomCase{"alerts empty", "alerts", "{}", nullptr},
        RoomCase{"alerts array of two", "alerts", R"(["r",null])", nullptr},
        RoomCase{"alerts array of seven", "alerts", R"(["r",null,[],null,null,false,0])", "fewer elements in array"},
        RoomCase{"alerts seen null", "alerts", R"({"seen":null})", "expected a sequence"},
        RoomCase{"alerts roomId null", "alerts", R"({"roomId":null})", "expected a string"},
        RoomCase{"state empty", "state", "{}", nullptr},
        RoomCase{"state empty array", "state", "[]", nullptr},
        RoomCase{"state array of ten", "state", R"([null,null,null,false,null,null,null,null,false,null])", nullptr},
        RoomCase{"state array of eleven", "state", R"([null,null,null,false,null,null,null,null,false,null,0])",
                 "fewer elements in array"},
        RoomCase{"state pendingLeave null", "state", R"({"pendingLeave":null})", "expected a boolean"},
        RoomCase{"state consumed null", "state", R"({"consumed":null})", "expected a boolean"},
        RoomCase{"state localSessionId negative", "state", R"({"localSessionId":-1})", "expected u64"},
        RoomCase{"state localSessionId fraction", "state", R"({"localSessionId":1.5})", "expected u64"},
        RoomCase{"state room with a wrong type", "state",
                 R"({"room":)" + object_text(with(kRoom, "status", "1")) + "}", "expected a string"},
        RoomCase{"state null", "state", "null", "expected struct RoomState"},
        RoomCase{"state string", "state", R"("x")", "expected struct RoomState"}),
    [](const ::testing::TestParamInfo<RoomCase>& row) {
      std::string name;
      for (const char* p = row.param.label; *p != '\0'; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

TEST(RoomValues, ReadersKeepTheValuesTheyRead) {
  const auto member = room_member_from_value(Json::parse(object_text(with(kMember, "avatar", "1"))));
  ASSERT_TRUE(member) << member.error();
  EXPECT_EQ(*member, (RoomMember{"65f0c0ffee0000000000abcd", "Ada", false, "host", true}));

  const auto kind = attempt_kind_from_value(Json::parse(R"({"website":null})"));
  ASSERT_TRUE(kind) << kind.error();
  EXPECT_EQ(*kind, AttemptKind::website);
  EXPECT_EQ(attempt_kind_name(*kind), "website");

  const auto alerts = room_alerts_from_value(Json::parse(R"(["r1","c9"])"));
  ASSERT_TRUE(alerts) << alerts.error();
  EXPECT_EQ(*alerts, (RoomAlerts{"r1", "c9", {}, std::nullopt, std::nullopt, false}));

  const auto empty = room_alerts_from_value(Json::object());
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, RoomAlerts{});

  // A key given twice counts once, with its last value.
  const auto join = join_input_from_value(Json::parse(R"({"code":"a","code":"b","acceptedHardLock":true})"));
  ASSERT_TRUE(join) << join.error();
  EXPECT_EQ(join->code, "b");
  EXPECT_EQ(join->displayName, std::nullopt);
}

TEST(RoomValues, SavedRoomReadsBackAsTheSameRoom) {
  const auto room = room_from_value(Json::parse(object_text(without(kRoom, "name"))));
  ASSERT_TRUE(room) << room.error();
  RoomState state;
  state.room = *room;
  state.accountId = "u1";
  state.prepared = Targets{{"game.exe"}, {"example.com"}};
  state.alerts = RoomAlerts{"r", std::nullopt, {"e1"}, 7, true, true};
  state.pendingLeaveMemberId = "65f0c0ffee0000000000abcd";
  state.localSessionId = 1717400000000;

  const auto back = room_state_from_value(Json::parse(records::dump(room_state_to_value(state))));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->room, state.room);
  EXPECT_EQ(back->prepared, state.prepared);
  EXPECT_EQ(back->alerts, state.alerts);
  EXPECT_EQ(back->pendingLeaveMemberId, state.pendingLeaveMemberId);
  EXPECT_EQ(back->localSessionId, state.localSessionId);
  EXPECT_EQ(back->generation, 0u);
}

TEST(RoomWriters, GoldenBytes) {
  tallowen::test::GoldenFile golden("records/rooms_writers.golden");

  const RoomMember ada{"65f0c0ffee0000000000abcd", "Ada \"A\"", true, "host", true};
  const RoomMember bo{"65f0c0ffee0000000000beef", "Bo", false, "member", false};
  Room room{"65f0c0ffee0000000000aaaa", "ABCD2345", std::nullopt, 60,  true, "waiting", std::nullopt,
            std::nullopt,               "2030-01-01T00:00:00Z",     {ada, bo}, RoomMe{true, false}};

  EXPECT_EQ(invitation_response({"ABCD2345", std::nullopt, 60, true, 2, 4}),
            golden.expected("invitation_without_name"));
  EXPECT_EQ(invitation_response({"ABCD2345", "Maths é", 779, false, 18446744073709551615u, 4}),
            golden.expected("invitation_with_name"));
  EXPECT_EQ(records::dump(room_members_to_value({ada, bo})), golden.expected("members_stored"));
  EXPECT_EQ(records::dump(room_members_to_value({})), golden.expected("members_stored_empty"));

  RoomState empty;
  empty.accountId = "u1";
  EXPECT_EQ(records::dump(room_state_to_value(empty)), golden.expected("state_stored_minimal"));

  RoomState full;
  full.room = room;
  full.blocklistId = "b1";
  full.error = "Line\nbreak";
  full.pendingLeave = true;
  full.pendingLeaveMemberId = "65f0c0ffee0000000000abcd";
  full.localSessionId = 1717400000000;
  full.accountId = "u1";
  full.prepared = Targets{{"game.exe"}, {"example.com"}};
  full.consumed = true;
  full.alerts = RoomAlerts{"65f0c0ffee0000000000aaaa", std::nullopt, {"e1", "e2"}, std::nullopt, std::nullopt, false};
  EXPECT_EQ(records::dump(room_state_to_value(full)), golden.expected("state_stored_full"));

  EXPECT_EQ(room_state_view_response(move_room_record(RoomState{})), golden.expected("view_empty"));
  EXPECT_EQ(room_state_view_response(move_room_record(std::move(full))), golden.expected("view_full"));

  golden.expect_all_used();
}

}  // namespace
}  // namespace tallowen::records
