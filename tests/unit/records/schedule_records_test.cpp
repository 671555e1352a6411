#include <gtest/gtest.h>

#include <string>

#include "records/schedule.hpp"
#include "support/test_env.hpp"

namespace tallowen::records {
namespace {

using Json = nlohmann::json;

template <class T>
std::string read_outcome(const Result<T>& result) {
  return result ? std::string() : result.error();
}

// Each reader takes the stored value as the store hands it over: text parsed first (a repeated key keeps its
// last value).
using ReadFn = std::string (*)(const std::string&);
const ReadFn kEvents = [](const std::string& t) { return read_outcome(schedule_events_from_value(Json::parse(t))); };
const ReadFn kOverride = [](const std::string& t) { return read_outcome(sched_override_from_value(Json::parse(t))); };
const ReadFn kBlocklists = [](const std::string& t) { return read_outcome(blocklists_from_value(Json::parse(t))); };

struct ScheduleReadCase {
  const char* label;
  ReadFn read;
  std::string input;
  const char* error;  // nullptr: reads; else the error must contain it
};

class ScheduleReaders : public ::testing::TestWithParam<ScheduleReadCase> {};

TEST_P(ScheduleReaders, ReadOrFailAsTheirTablesSay) {
  const ScheduleReadCase& c = GetParam();
  const std::string error = c.read(c.input);
  if (c.error == nullptr) {
    EXPECT_EQ(error, "");
  } else {
    ASSERT_NE(error, "") << "read although it should fail";
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

const std::string kGood = R"({"id":"a","day":1,"start":540,"end":600})";
// A list of two good blocks around one element under test: the whole list must read or fail with it.
std::string around(const std::string& element) { return "[" + kGood + "," + element + "," + kGood + "]"; }
std::string block(const std::string& members) { return R"({"id":"b","day":2,"start":60,"end":120)" + members + "}"; }

INSTANTIATE_TEST_SUITE_P(
    Table, ScheduleReaders,
    ::testing::Values(
        // Weekly blocks: the list as a whole.
        ScheduleReadCase{"events empty array", kEvents, "[]", nullptr},
        ScheduleReadCase{"events object", kEvents, kGood, "invalid type: map, expected a sequence"},
        ScheduleReadCase{"events string", kEvents, R"("x")", "expected a sequence"},
        ScheduleReadCase{"events null", kEvents, "null", "invalid type: null, expected a sequence"},
        // One bad element fails the whole list.
        ScheduleReadCase{"events day -1", kEvents, around(R"({"id":"b","day":-1,"start":1,"end":2})"),
                 "invalid value: integer `-1`, expected u32"},
        ScheduleReadCase{"events start 540.5", kEvents, around(R"({"id":"b","day":1,"start":540.5,"end":600})"),
                 "invalid type: floating point `540.5`, expected u32"},
        ScheduleReadCase{"events start 540.0", kEvents, around(R"({"id":"b","day":1,"start":540.0,"end":600})"),
                 "invalid type: floating point `540.0`, expected u32"},
        ScheduleReadCase{"events end as digits", kEvents, around(R"({"id":"b","day":1,"start":540,"end":"600"})"),
                 R"(invalid type: string "600", expected u32)"},
        ScheduleReadCase{"events end null", kEvents, around(R"({"id":"b","day":1,"start":540,"end":null})"),
                 "invalid type: null, expected u32"},
        ScheduleReadCase{"events hard null", kEvents, around(block(R"(,"hard":null)")),
                 "invalid type: null, expected a boolean"},
        ScheduleReadCase{"events without end", kEvents, around(R"({"id":"b","day":1,"start":540})"), "missing field `end`"},
        ScheduleReadCase{"events id null", kEvents, around(R"({"id":null,"day":1,"start":540,"end":600})"),
                 "invalid type: null, expected a string"},
        ScheduleReadCase{"events device id a number", kEvents, around(block(R"(,"deviceIds":["d",1])")),
                 "invalid type: integer `1`, expected a string"},
        ScheduleReadCase{"events device id null element", kEvents, around(block(R"(,"deviceIds":[null])")),
                 "invalid type: null, expected a string"},
        ScheduleReadCase{"events deviceIds snake case is unknown", kEvents, around(block(R"(,"device_ids":5)")), nullptr},
        ScheduleReadCase{"events day 2^32", kEvents, around(R"({"id":"b","day":4294967296,"start":1,"end":2})"),
                 "invalid value: integer `4294967296`, expected u32"},
        ScheduleReadCase{"events day u32 max", kEvents, around(R"({"id":"b","day":4294967295,"start":1,"end":2})"), nullptr},
        ScheduleReadCase{"events day 7 and start equal to end", kEvents, around(R"({"id":"b","day":7,"start":5,"end":5})"),
                 nullptr},
        ScheduleReadCase{"events null bl and title", kEvents, around(block(R"(,"bl":null,"title":null)")), nullptr},
        ScheduleReadCase{"events empty strings", kEvents, around(R"({"id":"","day":0,"start":0,"end":0,"title":"","bl":""})"),
                 nullptr},
        ScheduleReadCase{"events web keys ignored", kEvents,
                 around(block(R"(,"color":"#ff0000","repeat":{"weeks":[1,2]},"enabled":null)")), nullptr},
        ScheduleReadCase{"events array of four", kEvents, around(R"(["b",1,2,3])"), nullptr},
        ScheduleReadCase{"events array of eight", kEvents, around(R"(["b",1,2,3,null,null,true,[]])"), nullptr},
        ScheduleReadCase{"events array of three", kEvents, around(R"(["b",1,2])"),
                 "invalid length 3, expected struct SchedEvt with 8 elements"},
        ScheduleReadCase{"events array of nine", kEvents, around(R"(["b",1,2,3,null,null,true,[],1])"),
                 "invalid length 9, expected fewer elements in array"},
        ScheduleReadCase{"events array with null hard", kEvents, around(R"(["b",1,2,3,null,null,null])"),
                 "invalid type: null, expected a boolean"},
        ScheduleReadCase{"events element not a record", kEvents, around("5"), "expected struct SchedEvt"},
        // The day's override.
        ScheduleReadCase{"override object", kOverride, R"({"date":"2025-06-03","id":"o","start":60,"end":90})", nullptr},
        ScheduleReadCase{"override with a day key", kOverride, R"({"date":"2025-06-03","day":"x","id":"o","start":1,"end":2})",
                 nullptr},
        ScheduleReadCase{"override without date", kOverride, R"({"id":"o","start":60,"end":90})", "missing field `date`"},
        ScheduleReadCase{"override date null", kOverride, R"({"date":null,"id":"o","start":60,"end":90})",
                 "invalid type: null, expected a string"},
        ScheduleReadCase{"override stored null", kOverride, "null", "invalid type: null, expected struct SchedOverride"},
        ScheduleReadCase{"override nothing stored", kOverride, "[]",
                 "invalid length 0, expected struct SchedOverride with 8 elements"},
        ScheduleReadCase{"override array of four", kOverride, R"(["2025-06-03","o",60,90])", nullptr},
        ScheduleReadCase{"override array of three", kOverride, R"(["2025-06-03","o",60])",
                 "invalid length 3, expected struct SchedOverride with 8 elements"},
        ScheduleReadCase{"override array of nine", kOverride, R"(["2025-06-03","o",60,90,"t","b",false,[],0])",
                 "invalid length 9, expected fewer elements in array"},
        ScheduleReadCase{"override hard null", kOverride, R"({"date":"d","id":"o","start":1,"end":2,"hard":null})",
                 "expected a boolean"},
        // Blocklists.
        ScheduleReadCase{"blocklists empty array", kBlocklists, "[]", nullptr},
        ScheduleReadCase{"blocklists object", kBlocklists, R"({"id":"b"})", "invalid type: map, expected a sequence"},
        ScheduleReadCase{"blocklists empty entry", kBlocklists, "[{}]", nullptr},
        ScheduleReadCase{"blocklists empty array entry", kBlocklists, "[[]]", nullptr},
        ScheduleReadCase{"blocklists full array entry", kBlocklists, R"([["b","n",["x.exe"],["x.com"]]])", nullptr},
        ScheduleReadCase{"blocklists five element entry", kBlocklists, R"([["b","n",[],[],1]])",
                 "invalid length 5, expected fewer elements in array"},
        ScheduleReadCase{"blocklists appIds null", kBlocklists, R"([{"id":"a"},{"id":"b","appIds":null}])",
                 "invalid type: null, expected a sequence"},
        ScheduleReadCase{"blocklists sites null", kBlocklists, R"([{"id":"a","sites":null}])",
                 "invalid type: null, expected a sequence"},
        ScheduleReadCase{"blocklists site a number", kBlocklists, R"([{"id":"a","sites":["x.com",3]}])",
                 "invalid type: integer `3`, expected a string"},
        ScheduleReadCase{"blocklists app_ids snake case is unknown", kBlocklists, R"([{"id":"a","app_ids":null}])", nullptr},
        ScheduleReadCase{"blocklists id null", kBlocklists, R"([{"id":null,"name":null}])", nullptr},
        ScheduleReadCase{"blocklists id a number", kBlocklists, R"([{"id":7}])",
                 "invalid type: integer `7`, expected a string"}),
    [](const ::testing::TestParamInfo<ScheduleReadCase>& row) {
      std::string name;
      for (const char* p = row.param.label; *p != '\0'; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

TEST(ScheduleValues, StoredSchedulesFixtureReadsInOrderWithItsValues) {
  // The stored text repeats `title` in the first block: the parsed value keeps the last one.
  const auto stored = Json::parse(tallowen::test::read_file(tallowen::test::fixture_path("records/schedules.json")));
  const auto events = schedule_events_from_value(stored);
  ASSERT_TRUE(events) << events.error();
  ASSERT_EQ(events->size(), 4u);

  const SchedEvt& first = (*events)[0];
  EXPECT_EQ(first.id, "mon-morning");
  EXPECT_EQ(first.day, 1u);
  EXPECT_EQ(first.start, 540u);
  EXPECT_EQ(first.end, 660u);
  EXPECT_EQ(first.title, "Deep work");
  EXPECT_EQ(first.bl, "b-social");
  EXPECT_TRUE(first.hard);
  EXPECT_EQ(first.deviceIds, (std::vector<std::string>{"dev-2", "dev-3"}));

  // `hard` absent reads false; `deviceIds` absent and null are none, an empty array stays empty.
  const SchedEvt& second = (*events)[1];
  EXPECT_FALSE(second.hard);
  EXPECT_EQ(second.deviceIds, std::nullopt);
  EXPECT_EQ(second.title, std::nullopt);
  EXPECT_EQ(second.bl, std::nullopt);
  EXPECT_EQ((*events)[2].deviceIds, std::nullopt);
  ASSERT_TRUE((*events)[3].deviceIds.has_value());
  EXPECT_TRUE((*events)[3].deviceIds->empty());
}

TEST(ScheduleValues, ShortestArrayFormTakesAbsentValues) {
  const auto events = schedule_events_from_value(Json::parse(R"([["b",6,0,1439]])"));
  ASSERT_TRUE(events) << events.error();
  ASSERT_EQ(events->size(), 1u);
  const SchedEvt& only = events->front();
  EXPECT_EQ(only.id, "b");
  EXPECT_EQ(only.day, 6u);
  EXPECT_EQ(only.end, 1439u);
  EXPECT_EQ(only.title, std::nullopt);
  EXPECT_EQ(only.bl, std::nullopt);
  EXPECT_FALSE(only.hard);
  EXPECT_EQ(only.deviceIds, std::nullopt);

  const auto full = schedule_events_from_value(Json::parse(R"([["b",6,0,1439,"T","bl",true,[]]])"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_TRUE(full->front().hard);
  ASSERT_TRUE(full->front().deviceIds.has_value());
  EXPECT_TRUE(full->front().deviceIds->empty());
}

TEST(ScheduleValues, OverrideIgnoresDayAndKeepsDateBytes) {
  const auto parsed = sched_override_from_value(
      Json::parse(R"({"date":"2025-6-3","day":4,"id":"o","start":60,"end":90,"bl":"b","deviceIds":null})"));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->date, "2025-6-3");
  EXPECT_EQ(parsed->id, "o");
  EXPECT_EQ(parsed->bl, "b");
  EXPECT_FALSE(parsed->hard);
  EXPECT_EQ(parsed->deviceIds, std::nullopt);

  const auto listed = sched_override_from_value(Json::parse(R"(["2025-06-03","o",1,2,null,null,true,["d"]])"));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_TRUE(listed->hard);
  EXPECT_EQ(listed->deviceIds, (std::vector<std::string>{"d"}));
}

TEST(ScheduleValues, BlocklistsKeepOrderDuplicatesAndDefaults) {
  const auto stored = Json::parse(tallowen::test::read_file(tallowen::test::fixture_path("records/blocklists.json")));
  const auto lists = blocklists_from_value(stored);
  ASSERT_TRUE(lists) << lists.error();
  ASSERT_EQ(lists->size(), 4u);
  EXPECT_EQ((*lists)[0].id, "b-social");
  EXPECT_EQ((*lists)[0].name, "Social");
  EXPECT_EQ((*lists)[0].appIds, (std::vector<std::string>{"discord.exe", ""}));
  EXPECT_EQ((*lists)[0].sites, (std::vector<std::string>{"x.com", "reddit.com"}));
  // A second entry with the same id stays, after the first.
  EXPECT_EQ((*lists)[1].id, "b-social");
  EXPECT_EQ((*lists)[1].name, "Shadowed");
  // An empty object: no id, no name, empty lists.
  EXPECT_EQ((*lists)[2].id, std::nullopt);
  EXPECT_EQ((*lists)[2].name, std::nullopt);
  EXPECT_TRUE((*lists)[2].appIds.empty());
  EXPECT_TRUE((*lists)[2].sites.empty());
  // The array form may stop after any element.
  EXPECT_EQ((*lists)[3].id, "b-arr");
  EXPECT_EQ((*lists)[3].name, std::nullopt);
  EXPECT_TRUE((*lists)[3].sites.empty());
}

}  // namespace
}  // namespace tallowen::records
