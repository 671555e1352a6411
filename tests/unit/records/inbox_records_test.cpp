#include <gtest/gtest.h>

#include <string>

#include "records/inbox.hpp"
#include "records_golden.hpp"
#include "support/test_env.hpp"

namespace tallowen::records {
namespace {

using Json = nlohmann::json;

struct InboxReadCase {
  const char* label;
  std::string stored;  // the stored inbox value, as text parsed by the store
  const char* error;   // nullptr: reads; else the error must contain it
};

class InboxReaders : public ::testing::TestWithParam<InboxReadCase> {};

TEST_P(InboxReaders, ReadOrFailAsAWhole) {
  const InboxReadCase& c = GetParam();
  const auto inbox = inbox_from_value(Json::parse(c.stored));
  if (c.error == nullptr) {
    EXPECT_TRUE(inbox) << inbox.error();
  } else {
    ASSERT_FALSE(inbox) << "read although it should fail";
    EXPECT_NE(inbox.error().find(c.error), std::string::npos) << inbox.error();
  }
}

const std::string kNotice = R"({"id":"n1","title":"T","body":"B","severity":"info","createdAtMs":1,"read":false})";
std::string inbox_with(const std::string& notice) {
  return R"({"owner":"u1","items":[)" + kNotice + "," + notice + R"(],"dismissed":["n0"]})";
}
std::string notice_with(const std::string& created, const std::string& read) {
  return R"({"id":"n2","title":"T","body":"B","severity":"warning","createdAtMs":)" + created + R"(,"read":)" + read +
         "}";
}

INSTANTIATE_TEST_SUITE_P(
    Table, InboxReaders,
    ::testing::Values(
        InboxReadCase{"nothing stored", "[]", "invalid length 0, expected struct Inbox with 3 elements"},
        InboxReadCase{"stored null", "null", "invalid type: null, expected struct Inbox"},
        InboxReadCase{"array form of three", R"(["u1",[],[]])", nullptr},
        InboxReadCase{"array form of two", R"(["u1",[]])", "invalid length 2, expected struct Inbox with 3 elements"},
        InboxReadCase{"array form of four", R"(["u1",[],[],0])", "invalid length 4, expected fewer elements in array"},
        InboxReadCase{"extra undeclared key", R"({"owner":"u1","items":[],"dismissed":[],"version":2})", nullptr},
        InboxReadCase{"without dismissed", R"({"owner":"u1","items":[]})", "missing field `dismissed`"},
        InboxReadCase{"items null", R"({"owner":"u1","items":null,"dismissed":[]})", "expected a sequence"},
        InboxReadCase{"dismissed holds a number", R"({"owner":"u1","items":[],"dismissed":[1]})", "expected a string"},
        InboxReadCase{"createdAtMs 1.5", inbox_with(notice_with("1.5", "false")),
                 "invalid type: floating point `1.5`, expected i64"},
        InboxReadCase{"createdAtMs 1e3", inbox_with(notice_with("1e3", "false")), "expected i64"},
        InboxReadCase{"createdAtMs as text", inbox_with(notice_with(R"("1")", "false")), "expected i64"},
        InboxReadCase{"createdAtMs -1", inbox_with(notice_with("-1", "false")), nullptr},
        InboxReadCase{"createdAtMs i64 min", inbox_with(notice_with("-9223372036854775808", "false")), nullptr},
        InboxReadCase{"createdAtMs i64 max", inbox_with(notice_with("9223372036854775807", "false")), nullptr},
        InboxReadCase{"createdAtMs beyond i64", inbox_with(notice_with("9223372036854775808", "false")),
                 "invalid value: integer `9223372036854775808`, expected i64"},
        InboxReadCase{"read as text", inbox_with(notice_with("1", R"("true")")),
                 R"(invalid type: string "true", expected a boolean)"},
        InboxReadCase{"read null", inbox_with(notice_with("1", "null")), "invalid type: null, expected a boolean"},
        InboxReadCase{"notice without severity",
                 inbox_with(R"({"id":"x","title":"","body":"","createdAtMs":0,"read":true})"),
                 "missing field `severity`"},
        InboxReadCase{"notice created_at_ms snake case",
                 inbox_with(R"({"id":"x","title":"","body":"","severity":"",)"
                            R"("created_at_ms":0,"read":true})"),
                 "missing field `createdAtMs`"},
        InboxReadCase{"notice array of six", inbox_with(R"(["n2","T","B","info",5,true])"), nullptr},
        InboxReadCase{"notice array of seven", inbox_with(R"(["n2","T","B","info",5,true,{"from":"d"}])"), nullptr},
        InboxReadCase{"notice array of five", inbox_with(R"(["n2","T","B","info",5])"),
                 "invalid length 5, expected struct Notice with 7 elements"},
        InboxReadCase{"notice array of eight", inbox_with(R"(["n2","T","B","info",5,true,null,0])"),
                 "invalid length 8, expected fewer elements in array"},
        InboxReadCase{"notice not a record", inbox_with(R"("n2")"), "expected struct Notice"}),
    [](const ::testing::TestParamInfo<InboxReadCase>& row) {
      std::string name;
      for (const char* p = row.param.label; *p != '\0'; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

TEST(InboxValues, NoticesListIsAnArrayReadWhole) {
  EXPECT_TRUE(notices_from_value(Json::array()));
  const auto object = notices_from_value(Json::parse(kNotice));
  ASSERT_FALSE(object);
  EXPECT_NE(object.error().find("expected a sequence"), std::string::npos) << object.error();
  const auto one_bad = notices_from_value(Json::parse("[" + kNotice + R"(,["n2","T","B","info",5]])"));
  ASSERT_FALSE(one_bad);
  EXPECT_NE(one_bad.error().find("invalid length 5"), std::string::npos) << one_bad.error();

  const auto read =
      notices_from_value(Json::parse(R"([["n2","T","B","info",-1,true],["n3","T","B","info",0,false,null],)"
                                     R"(["n4","T","B","info",0,false,[1,{"b":1,"a":2}]]])"));
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), 3u);
  EXPECT_EQ((*read)[0].createdAtMs, -1);
  EXPECT_TRUE((*read)[0].read);
  EXPECT_EQ((*read)[0].invite, std::nullopt);
  EXPECT_EQ((*read)[1].invite, std::nullopt);
  EXPECT_EQ((*read)[2].invite, Json::parse(R"([1,{"a":2,"b":1}])"));
}

TEST(InboxValues, StoredInboxFixtureReadsItsValues) {
  const auto inbox =
      inbox_from_value(Json::parse(tallowen::test::read_file(tallowen::test::fixture_path("records/inbox.json"))));
  ASSERT_TRUE(inbox) << inbox.error();
  EXPECT_EQ(inbox->owner, "65f0c0ffee0000000000abcd");
  ASSERT_EQ(inbox->items.size(), 3u);
  EXPECT_EQ(inbox->items[0].id, "invite-7");
  ASSERT_TRUE(inbox->items[0].invite.has_value());
  EXPECT_EQ((*inbox->items[0].invite)["fromDevice"], "Laptop");
  EXPECT_EQ(inbox->items[1].invite, std::nullopt);  // stored null
  EXPECT_EQ(inbox->items[2].invite, std::nullopt);  // absent
  EXPECT_EQ(inbox->items[2].createdAtMs, -5);
  EXPECT_EQ(inbox->dismissed, (std::vector<std::string>{"invite-1", ""}));
}

TEST(InboxWriters, GoldenBytes) {
  tallowen::test::GoldenFile golden("records/inbox_writers.golden");

  const Notice plain{"n1", "Session done", "Line one\nline \"two\" é", "info", -1, false, std::nullopt};
  const Notice invited{
      "invite-7",
      "Invitation",
      "From Laptop",
      "warning",
      1717400000000,
      true,
      Json::parse(R"({"sessionName":"Study","fromDevice":"Laptop","durationSeconds":1500,"hardLock":false})")};

  EXPECT_EQ(notice_to_json(plain), golden.expected("notice_text_without_invite"));
  EXPECT_EQ(notice_to_json(invited), golden.expected("notice_text_with_invite"));
  EXPECT_EQ(records::dump(notice_to_value(plain)), golden.expected("notice_stored_without_invite"));
  EXPECT_EQ(records::dump(notice_to_value(invited)), golden.expected("notice_stored_with_invite"));

  EXPECT_EQ(records::dump(inbox_to_value({"u1", {}, {}})), golden.expected("inbox_stored_empty"));
  EXPECT_EQ(records::dump(inbox_to_value({"u1", {invited, plain}, {"n0"}})), golden.expected("inbox_stored"));

  golden.expect_all_used();
}

TEST(InboxWriters, NullOrAbsentInviteReadsBackWithoutTheKey) {
  for (
      const char* stored :
      {R"({"owner":"u","items":[{"id":"a","title":"","body":"","severity":"info","createdAtMs":3,"read":true}],"dismissed":[]})",
       R"({"owner":"u","items":[{"id":"a","title":"","body":"","severity":"info","createdAtMs":3,"read":true,"invite":null}],"dismissed":[]})"}) {
    const auto inbox = inbox_from_value(Json::parse(stored));
    ASSERT_TRUE(inbox) << inbox.error();
    ASSERT_EQ(inbox->items.size(), 1u);
    EXPECT_EQ(notice_to_json(inbox->items[0]),
              R"({"id":"a","title":"","body":"","severity":"info","createdAtMs":3,"read":true})");
    EXPECT_EQ(
        records::dump(inbox_to_value(*inbox)),
        R"({"dismissed":[],"items":[{"body":"","createdAtMs":3,"id":"a","read":true,"severity":"info","title":""}],"owner":"u"})");
  }
}

TEST(InboxWriters, StoredInboxSurvivesASaveUnchanged) {
  const Json stored = Json::parse(tallowen::test::read_file(tallowen::test::fixture_path("records/inbox.json")));
  const auto inbox = inbox_from_value(stored);
  ASSERT_TRUE(inbox) << inbox.error();
  const auto again = inbox_from_value(Json::parse(records::dump(inbox_to_value(*inbox))));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(records::dump(inbox_to_value(*again)), records::dump(inbox_to_value(*inbox)));
  ASSERT_EQ(again->items.size(), inbox->items.size());
  EXPECT_EQ(again->items[0].invite, inbox->items[0].invite);
}

}  // namespace
}  // namespace tallowen::records
