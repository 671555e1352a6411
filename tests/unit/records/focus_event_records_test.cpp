#include <gtest/gtest.h>

#include "records/focus_event.hpp"

#include "unit/records/read_table.hpp"
#include "unit/records/records_golden.hpp"

namespace tallowen::records {
namespace {

using tallowen::test::array_text;
using tallowen::test::Members;
using tallowen::test::object_text;
using tallowen::test::plus;
using tallowen::test::ReadCase;
using tallowen::test::ReadMode;
using tallowen::test::with;
using tallowen::test::without;

// A FocusEventInput as written, nullable keys none.
const Members kEvent = {{"name", R"("Deep work")"},   {"started_at_ms", "1700000000000"},
                        {"ended_at_ms", "1700001500000"}, {"planned_seconds", "1500"},
                        {"completed", "true"},          {"hard_lock", "false"},
                        {"killed_total", "2"},          {"actual_seconds", "null"},
                        {"site_hits", "null"}};
const Members kEventRequired = without(without(kEvent, "actual_seconds"), "site_hits");
const std::string kEventOut = object_text(kEvent);

std::string event_with(const std::string& key, const std::string& value) {
  return object_text(with(kEventRequired, key, value));
}

class FocusEventInputReads : public ::testing::TestWithParam<ReadCase> {};

TEST_P(FocusEventInputReads, AsTheRecordRulesSay) {
  tallowen::test::run_read_case(GetParam(), records::read_text<FocusEventInput>, records::read_value<FocusEventInput>);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FocusEventInputReads,
    ::testing::Values(
        ReadCase{"the seven required keys", object_text(kEventRequired), ReadMode::both, nullptr, kEventOut},
        ReadCase{"every key", object_text(with(kEvent, Members{{"actual_seconds", "1500"}, {"site_hits", "4"}})),
                 ReadMode::both, nullptr,
                 object_text(with(kEvent, Members{{"actual_seconds", "1500"}, {"site_hits", "4"}}))},
        ReadCase{"nullable keys null", object_text(kEvent), ReadMode::both, nullptr, kEventOut},
        ReadCase{"empty name", event_with("name", R"("")"), ReadMode::both, nullptr,
                 object_text(with(kEvent, "name", R"("")"))},
        ReadCase{"array of 7", array_text(kEvent, 7), ReadMode::both, nullptr, kEventOut},
        ReadCase{"array of 8", array_text(with(kEvent, "actual_seconds", "60"), 8), ReadMode::both, nullptr,
                 object_text(with(kEvent, "actual_seconds", "60"))},
        ReadCase{"array of 9", array_text(with(kEvent, "site_hits", "18446744073709551615"), 9), ReadMode::both,
                 nullptr, object_text(with(kEvent, "site_hits", "18446744073709551615"))},
        ReadCase{"array of 6", array_text(kEvent, 6), ReadMode::both,
                 "invalid length 6, expected struct FocusEventInput with 9 elements", ""},
        ReadCase{"array of 10 in text", array_text(plus(kEvent, "x", "0"), 10), ReadMode::text,
                 "trailing characters", ""},
        ReadCase{"array of 10 as a value", array_text(plus(kEvent, "x", "0"), 10), ReadMode::value,
                 "invalid length 10, expected fewer elements in array", ""},
        ReadCase{"planned_seconds u32 max plus 1", event_with("planned_seconds", "4294967296"), ReadMode::both,
                 "invalid value: integer `4294967296`, expected u32", ""},
        ReadCase{"started_at_ms negative", event_with("started_at_ms", "-1"), ReadMode::both,
                 "invalid value: integer `-1`, expected u64", ""},
        ReadCase{"killed_total with a fraction", event_with("killed_total", "2.0"), ReadMode::both,
                 "invalid type: floating point `2.0`, expected u64", ""},
        ReadCase{"completed as a number", event_with("completed", "1"), ReadMode::both,
                 "invalid type: integer `1`, expected a boolean", ""},
        ReadCase{"actual_seconds as text", event_with("actual_seconds", R"("60")"), ReadMode::both,
                 R"(invalid type: string "60", expected u32)", ""},
        ReadCase{"site_hits u64 max", event_with("site_hits", "18446744073709551615"), ReadMode::both, nullptr,
                 object_text(with(kEvent, "site_hits", "18446744073709551615"))},
        ReadCase{"site_hits u64 max plus 1", event_with("site_hits", "18446744073709551616"), ReadMode::both,
                 "invalid type: floating point", ""},
        ReadCase{"missing killed_total", object_text(without(kEventRequired, "killed_total")), ReadMode::both,
                 "missing field `killed_total`", ""},
        ReadCase{"unknown key", event_with("mood", R"({"x":[1,2]})"), ReadMode::both, nullptr, kEventOut},
        ReadCase{"name twice in text", object_text(plus(kEventRequired, "name", R"("Again")")), ReadMode::text,
                 "duplicate field `name`", ""},
        ReadCase{"name twice as a value: the last wins", object_text(plus(kEventRequired, "name", R"("Again")")),
                 ReadMode::value, nullptr, object_text(with(kEvent, "name", R"("Again")"))},
        ReadCase{"not a record", "[[]]", ReadMode::both, "invalid type: sequence, expected a string", ""},
        ReadCase{"a boolean", "true", ReadMode::both, "invalid type: boolean `true`, expected struct FocusEventInput",
                 ""}),
    tallowen::test::case_name);

constexpr const char* kIdentityOut =
    R"({"owner":"user-1","device":"device-1","id":"win-0123456789abcdef0123456789abcdef"})";

class EventIdentityReads : public ::testing::TestWithParam<ReadCase> {};

TEST_P(EventIdentityReads, AsTheRecordRulesSay) {
  tallowen::test::run_text_case(GetParam(), records::read_text<EventIdentity>);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EventIdentityReads,
    ::testing::Values(
        ReadCase{"object", kIdentityOut, ReadMode::text, nullptr, kIdentityOut},
        ReadCase{"array of 3", R"(["user-1","device-1","win-0123456789abcdef0123456789abcdef"])", ReadMode::text,
                 nullptr, kIdentityOut},
        ReadCase{"array of 2", R"(["user-1","device-1"])", ReadMode::text,
                 "invalid length 2, expected struct EventIdentity with 3 elements", ""},
        ReadCase{"array of 4", R"(["u","d","i","x"])", ReadMode::text, "trailing characters", ""},
        ReadCase{"without id", R"({"owner":"u","device":"d"})", ReadMode::text, "missing field `id`", ""},
        ReadCase{"id without the usual form", R"({"owner":"u","device":"d","id":"7"})", ReadMode::text, nullptr,
                 R"({"owner":"u","device":"d","id":"7"})"},
        ReadCase{"id as a number", R"({"owner":"u","device":"d","id":7})", ReadMode::text,
                 "invalid type: integer `7`, expected a string", ""},
        ReadCase{"owner given twice", R"({"owner":"u","device":"d","id":"7","owner":"v"})", ReadMode::text,
                 "duplicate field `owner`", ""}),
    tallowen::test::case_name);

TEST(FocusEventWriters, GoldenBytes) {
  tallowen::test::GoldenFile golden("records/focus_event_golden.txt");
  std::string out;
  serialize_focus_event_input(FocusEventInput{"Deep work", 1700000000000, 1700001500000, 1500, true, false, 2, 1500, 4},
                              out);
  EXPECT_EQ(out, golden.expected("event_full"));
  out = "x";
  serialize_focus_event_input(FocusEventInput{"", 0, 18446744073709551615u, 4294967295u, false, true, 0,
                                              std::nullopt, std::nullopt},
                              out);
  EXPECT_EQ(out, "x" + golden.expected("event_nulls")) << "the record is appended";
  out.clear();
  serialize_event_identity(EventIdentity{"user-1", "device-1", "win-0123456789abcdef0123456789abcdef"}, out);
  EXPECT_EQ(out, golden.expected("identity"));
  golden.expect_all_used();
}

}  // namespace
}  // namespace tallowen::records
