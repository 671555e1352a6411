/*
 * Checks how session records, session start inputs and target lists are read from JSON, and the
 * exact bytes the session writers produce. Base member lists such as kStored are varied one key at
 * a time by small helpers, giving an input and an expected output for each table row; the
 * parameterised tests pass the rows to the read functions. The later tests cover fields that are
 * filled in on reading rather than stored, error positions, and output compared with golden files.
 * The runtime counter and the installed clock are shared state, so a test that expects exact
 * numbers or times sets them first. The file-level constants build on each other and depend on
 * their order of definition.
 */
#include <gtest/gtest.h>

#include "records/session.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <set>
#include <thread>

#include "platform/clock.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"
#include "unit/records/read_table.hpp"
#include "unit/records/records_golden.hpp"

namespace tallowen::records {
namespace {

using tallowen::test::array_text;
using tallowen::test::case_name;
using tallowen::test::Members;
using tallowen::test::object_text;
using tallowen::test::plus;
using tallowen::test::ReadCase;
using tallowen::test::ReadMode;
using tallowen::test::with;
using tallowen::test::without;

// An ActiveSession as written: the 23 keys in order, every defaulted and nullable key at its default.
const Members kStored = {
    {"name", R"("Deep work")"},         {"total_seconds", "1500"},
    {"executables", R"(["steam.exe"])"}, {"sites", "[]"},
    {"hard_lock", "false"},             {"breaks_on", "true"},
    {"break_len_seconds", "300"},       {"break_every_seconds", "1500"},
    {"phase", R"("running")"},          {"ends_at_ms", "1700001500000"},
    {"frozen_remain_seconds", "1500"},  {"break_ends_at_ms", "0"},
    {"killed_total", "0"},              {"started_at_ms", "1700000000000"},
    {"origin_event_id", "null"},        {"friend_focus_room_id", "null"},
    {"friend_focus_starts_at_ms", "null"}, {"friend_focus_ends_at_ms", "null"},
    {"recorded", "false"},              {"pending_event", "null"},
    {"event_identity", "null"},         {"notified_half", "false"},
    {"notified_last5", "false"}};

// The thirteen required keys of kStored, in declaration order.
Members required_members() {
  Members out;
  // These ten keys may be missing from the input; 23 stored keys minus 10 leaves the 13 required
  // ones. A new key that has a default must be added here too. Otherwise it lands in kRequired, is
  // sent with every input built from it, and its default goes untested.
  const std::set<std::string> optional = {"sites", "origin_event_id", "friend_focus_room_id",
                                          "friend_focus_starts_at_ms", "friend_focus_ends_at_ms", "recorded",
                                          "pending_event", "event_identity", "notified_half", "notified_last5"};
  // Walking kStored rather than the sorted set keeps declaration order, which the missing-field
  // cases rely on when they name the first absent key.
  for (const auto& member : kStored)
    if (!optional.contains(member.first)) out.push_back(member);
  return out;
}

// Initialised at run time from kStored. Constants in one source file are initialised in order of
// definition, so this has to stay below kStored and above whatever uses it.
const Members kRequired = required_members();

// Leaves out the last two event keys, actual_seconds and site_hits, which are optional on reading.
// The two times are 1,500,000 ms apart, which matches planned_seconds of 1500.
constexpr const char* kEvent7 =
    R"({"name":"Deep work","started_at_ms":1700000000000,"ended_at_ms":1700001500000,"planned_seconds":1500,)"
    R"("completed":true,"hard_lock":false,"killed_total":2})";
// What kEvent7 looks like once written: the two absent keys come out as explicit nulls, so reading
// and writing an event back need not reproduce its input text.
constexpr const char* kEvent7Written =
    R"({"name":"Deep work","started_at_ms":1700000000000,"ended_at_ms":1700001500000,"planned_seconds":1500,)"
    R"("completed":true,"hard_lock":false,"killed_total":2,"actual_seconds":null,"site_hits":null})";
// Carries all nine event keys, so the text read and the text written are the same. kFull uses it
// on both sides of a comparison.
constexpr const char* kEventFull =
    R"({"name":"Deep work","started_at_ms":1700000000000,"ended_at_ms":1700001500000,"planned_seconds":1500,)"
    R"("completed":true,"hard_lock":false,"killed_total":2,"actual_seconds":1500,"site_hits":4})";
// The positional form of kEvent7. Values are matched by place alone, so the order here must follow
// the key order of the object form.
constexpr const char* kEventArray7 = R"(["Deep work",1700000000000,1700001500000,1500,true,false,2])";
// The positional form of kEventFull, with 1500 for actual_seconds and 4 for site_hits at the end.
// Nine is the full length; a tenth element is an error.
constexpr const char* kEventArray9 = R"(["Deep work",1700000000000,1700001500000,1500,true,false,2,1500,4])";
// All three keys are required. The id has no enforced shape on reading: a table row further down
// reads an id of "7" and expects it back unchanged.
constexpr const char* kIdentity =
    R"({"owner":"user-1","device":"device-1","id":"win-0123456789abcdef0123456789abcdef"})";
// The same three values by position: owner, device, id. Reading it is expected to give the object
// form kIdentity on output, as arrays are accepted but not written.
constexpr const char* kIdentityArray = R"(["user-1","device-1","win-0123456789abcdef0123456789abcdef"])";

// Every key set, the nested records in the object form.
const Members kFull = with(kStored, Members{{"executables", R"(["steam.exe","Discord"])"},
                                           {"sites", R"(["youtube.com"])"},
                                           {"hard_lock", "true"},
                                           {"phase", R"("completed")"},
                                           {"killed_total", "2"},
                                           {"origin_event_id", R"("evt-1")"},
                                           {"friend_focus_room_id", R"("65f0c0ffee0123456789abcd")"},
                                           {"friend_focus_starts_at_ms", "1700000000000"},
                                           {"friend_focus_ends_at_ms", "1700001500000"},
                                           {"recorded", "true"},
                                           {"pending_event", kEventFull},
                                           {"event_identity", kIdentity},
                                           {"notified_half", "true"},
                                           {"notified_last5", "true"}});

// Depth 3 gives [[[]]]. When the result is put under a key, the surrounding object counts as one
// more level, so a depth of 126 makes a document 127 deep. The depth must not be negative, since
// it is converted to an unsigned length.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Takes the members by value, so the reversal leaves the caller's list alone. It is used to show
// that object keys are matched by name and that output order does not follow input order.
std::string reversed_object(Members members) {
  std::reverse(members.begin(), members.end());
  return object_text(members);
}

// Inserts the comma just before the last character, so [1] becomes [1,]. The argument must be
// array text ending in its closing bracket; for an empty string size() - 1 wraps round and insert
// throws.
std::string trailing_comma(std::string array) {
  array.insert(array.size() - 1, ",");
  return array;
}

// The expected output for any input that leaves the defaulted keys alone or gives them their
// default values. It needs kStored to be initialised already, so it stays below it.
const std::string kOut = object_text(kStored);

// Expected output when one key differs from kStored. It starts from all 23 keys because the writer
// puts out defaulted and null keys as well.
std::string out_with(const std::string& key, const std::string& value) {
  return object_text(with(kStored, key, value));
}

// Input made of the thirteen required keys plus one change. The key may be one that kRequired
// lacks, such as sites or zzz. Pairing it with out_with, which starts from the full list, means a
// passing row also proves that the absent keys got their defaults.
std::string in_with(const std::string& key, const std::string& value) {
  return object_text(with(kRequired, key, value));
}

// Each row holds a name, the input, the read mode, an expected error and an expected output. A row
// that should succeed has nullptr as its error; a row that should fail has an error text and an
// empty output. Several error texts stop before the column number, so those rows do not pin the
// exact position.
class ActiveSessionReads : public ::testing::TestWithParam<ReadCase> {};

// In the array form, values are taken by position and missing ones at the end get defaults.
// Although thirteen keys are required, the shortest valid array has 14 elements: sites, which is
// optional, sits in fourth place and pushes started_at_ms to position 14. An array of 13 therefore
// fails with "invalid length 13". A null at a defaulted position such as recorded is still a type
// error, because only the nullable keys accept null.
TEST_P(ActiveSessionReads, AsTheRecordRulesSay) {
  tallowen::test::run_text_case(GetParam(), read_single_session);
}

// Numbers follow the field's type: 4294967296 is out of range for a u32, while u64 max plus 1 no
// longer fits an integer, is taken as floating point and fails as a wrong type. 60.0 and 6e1 are
// rejected even though they are whole. A repeated known key is an error, but a repeated unknown
// key is ignored. Nesting is accepted at 127 levels and refused at 128, even inside an ignored
// key. Adding a key to the record shifts the array lengths and the "23 elements" texts here.
INSTANTIATE_TEST_SUITE_P(
    Table, ActiveSessionReads,
    ::testing::Values(
        ReadCase{"thirteen required keys", object_text(kRequired), ReadMode::text, nullptr, kOut},
        ReadCase{"keys in reverse order", reversed_object(kRequired), ReadMode::text, nullptr, kOut},
        ReadCase{"whitespace around values", " \t\r\n" + in_with("executables", "[ \"steam.exe\"\r\n ]") + "\n\t ",
                 ReadMode::text, nullptr, kOut},
        ReadCase{"phase break as one key object", in_with("phase", R"({"break":null})"), ReadMode::text, nullptr,
                 out_with("phase", R"("break")")},
        ReadCase{"phase completed", in_with("phase", R"("completed")"), ReadMode::text, nullptr,
                 out_with("phase", R"("completed")")},
        ReadCase{"phase differing in case", in_with("phase", R"("Break")"), ReadMode::text,
                 "unknown variant `Break`, expected one of `running`, `break`, `completed`", ""},
        ReadCase{"phase null", in_with("phase", "null"), ReadMode::text, "expected value at line 1 column", ""},
        ReadCase{"phase number", in_with("phase", "1"), ReadMode::text, "expected value", ""},
        ReadCase{"phase object with a second key", in_with("phase", R"({"break":null,"running":null})"),
                 ReadMode::text, "invalid length 2", ""},
        ReadCase{"phase object with a value", in_with("phase", R"({"break":0})"), ReadMode::text,
                 "invalid type: integer `0`", ""},
        ReadCase{"phase empty object", in_with("phase", "{}"), ReadMode::text, "invalid length 0", ""},
        ReadCase{"sites given", in_with("sites", R"(["youtube.com","reddit.com"])"), ReadMode::text, nullptr,
                 out_with("sites", R"(["youtube.com","reddit.com"])")},
        ReadCase{"sites null", in_with("sites", "null"), ReadMode::text, "invalid type: null, expected a sequence", ""},
        ReadCase{"sites holding a number", in_with("sites", R"(["a",5])"), ReadMode::text,
                 "invalid type: integer `5`, expected a string", ""},
        ReadCase{"recorded true", in_with("recorded", "true"), ReadMode::text, nullptr, out_with("recorded", "true")},
        ReadCase{"recorded null", in_with("recorded", "null"), ReadMode::text,
                 "invalid type: null, expected a boolean", ""},
        ReadCase{"origin_event_id null", in_with("origin_event_id", "null"), ReadMode::text, nullptr, kOut},
        ReadCase{"origin_event_id set", in_with("origin_event_id", R"("evt-1")"), ReadMode::text, nullptr,
                 out_with("origin_event_id", R"("evt-1")")},
        ReadCase{"origin_event_id number", in_with("origin_event_id", "5"), ReadMode::text,
                 "invalid type: integer `5`, expected a string", ""},
        ReadCase{"unknown key with any value", in_with("zzz", R"([1,{"a":[null,{"b":1,"b":2}]},-3.5,"x"])"),
                 ReadMode::text, nullptr, kOut},
        ReadCase{"unknown key given twice", object_text(plus(plus(kRequired, "x", "1"), "x", "[2]")), ReadMode::text,
                 nullptr, kOut},
        ReadCase{"known key given twice", object_text(plus(kRequired, "name", R"("Other")")), ReadMode::text,
                 "duplicate field `name` at line 1 column", ""},
        ReadCase{"missing killed_total", object_text(without(kRequired, "killed_total")), ReadMode::text,
                 "missing field `killed_total`", ""},
        ReadCase{"first missing key in declaration order",
                 object_text(without(without(without(kRequired, "started_at_ms"), "killed_total"), "hard_lock")),
                 ReadMode::text, "missing field `hard_lock`", ""},
        ReadCase{"only a name", R"({"name":"x"})", ReadMode::text, "missing field `total_seconds`", ""},
        ReadCase{"empty object", "{}", ReadMode::text, "missing field `name`", ""},
        ReadCase{"total_seconds u32 max", in_with("total_seconds", "4294967295"), ReadMode::text, nullptr,
                 out_with("total_seconds", "4294967295")},
        ReadCase{"total_seconds u32 max plus 1", in_with("total_seconds", "4294967296"), ReadMode::text,
                 "invalid value: integer `4294967296`, expected u32", ""},
        ReadCase{"total_seconds negative", in_with("total_seconds", "-1"), ReadMode::text,
                 "invalid value: integer `-1`, expected u32", ""},
        ReadCase{"total_seconds with a fraction", in_with("total_seconds", "60.0"), ReadMode::text,
                 "invalid type: floating point `60.0`, expected u32", ""},
        ReadCase{"total_seconds with an exponent", in_with("total_seconds", "6e1"), ReadMode::text,
                 "invalid type: floating point `60.0`, expected u32", ""},
        ReadCase{"total_seconds digits as text", in_with("total_seconds", R"("60")"), ReadMode::text,
                 R"(invalid type: string "60", expected u32)", ""},
        ReadCase{"started_at_ms u64 max", in_with("started_at_ms", "18446744073709551615"), ReadMode::text, nullptr,
                 out_with("started_at_ms", "18446744073709551615")},
        ReadCase{"started_at_ms u64 max plus 1", in_with("started_at_ms", "18446744073709551616"), ReadMode::text,
                 "invalid type: floating point", ""},
        ReadCase{"ends_at_ms negative", in_with("ends_at_ms", "-1"), ReadMode::text,
                 "invalid value: integer `-1`, expected u64", ""},
        ReadCase{"killed_total u64 max", in_with("killed_total", "18446744073709551615"), ReadMode::text, nullptr,
                 out_with("killed_total", "18446744073709551615")},
        ReadCase{"study room times u64 max",
                 object_text(with(with(kRequired, "friend_focus_starts_at_ms", "18446744073709551615"),
                                  "friend_focus_ends_at_ms", "18446744073709551615")),
                 ReadMode::text, nullptr,
                 object_text(with(with(kStored, "friend_focus_starts_at_ms", "18446744073709551615"),
                                  "friend_focus_ends_at_ms", "18446744073709551615"))},
        ReadCase{"hard_lock as a number", in_with("hard_lock", "1"), ReadMode::text,
                 "invalid type: integer `1`, expected a boolean", ""},
        ReadCase{"hard_lock as text", in_with("hard_lock", R"("true")"), ReadMode::text,
                 R"(invalid type: string "true", expected a boolean)", ""},
        ReadCase{"executables as text", in_with("executables", R"("steam.exe")"), ReadMode::text,
                 R"(invalid type: string "steam.exe", expected a sequence)", ""},
        ReadCase{"pending_event null", in_with("pending_event", "null"), ReadMode::text, nullptr, kOut},
        ReadCase{"pending_event with its seven required keys", in_with("pending_event", kEvent7), ReadMode::text,
                 nullptr, out_with("pending_event", kEvent7Written)},
        ReadCase{"pending_event as an array of 7", in_with("pending_event", kEventArray7), ReadMode::text, nullptr,
                 out_with("pending_event", kEvent7Written)},
        ReadCase{"pending_event as an array of 6",
                 in_with("pending_event", R"(["Deep work",1700000000000,1700001500000,1500,true,false])"),
                 ReadMode::text, "invalid length 6, expected struct FocusEventInput with 9 elements", ""},
        ReadCase{"pending_event as an array of 10",
                 in_with("pending_event", R"(["Deep work",1700000000000,1700001500000,1500,true,false,2,1,2,3])"),
                 ReadMode::text, "trailing characters", ""},
        ReadCase{"pending_event naming name twice",
                 in_with("pending_event", std::string(kEvent7).insert(1, R"("name":"x",)")), ReadMode::text,
                 "duplicate field `name`", ""},
        ReadCase{"pending_event of another type", in_with("pending_event", R"("x")"), ReadMode::text,
                 R"(invalid type: string "x", expected struct FocusEventInput)", ""},
        ReadCase{"event_identity object", in_with("event_identity", kIdentity), ReadMode::text, nullptr,
                 out_with("event_identity", kIdentity)},
        ReadCase{"event_identity without id", in_with("event_identity", R"({"owner":"user-1","device":"device-1"})"),
                 ReadMode::text, "missing field `id`", ""},
        ReadCase{"event_identity as an array of 3", in_with("event_identity", kIdentityArray), ReadMode::text,
                 nullptr, out_with("event_identity", kIdentity)},
        ReadCase{"event_identity as an array of 2", in_with("event_identity", R"(["user-1","device-1"])"),
                 ReadMode::text, "invalid length 2, expected struct EventIdentity with 3 elements", ""},
        ReadCase{"event_identity as an array of 4", in_with("event_identity", R"(["u","d","i","x"])"),
                 ReadMode::text, "trailing characters", ""},
        ReadCase{"event_identity id of another form",
                 in_with("event_identity", R"({"owner":"u","device":"d","id":"7"})"), ReadMode::text, nullptr,
                 out_with("event_identity", R"({"owner":"u","device":"d","id":"7"})")},
        ReadCase{"array form of 14", array_text(kStored, 14), ReadMode::text, nullptr, kOut},
        ReadCase{"array form of 13", array_text(kStored, 13), ReadMode::text,
                 "invalid length 13, expected struct ActiveSession with 23 elements", ""},
        ReadCase{"array form of 15", array_text(with(kStored, "origin_event_id", R"("evt-1")"), 15), ReadMode::text,
                 nullptr, out_with("origin_event_id", R"("evt-1")")},
        ReadCase{"array form of 18 with nulls", array_text(kStored, 18), ReadMode::text, nullptr, kOut},
        ReadCase{"array form of 19", array_text(with(kStored, "recorded", "true"), 19), ReadMode::text, nullptr,
                 out_with("recorded", "true")},
        ReadCase{"array form of 22", array_text(with(kStored, "notified_half", "true"), 22), ReadMode::text, nullptr,
                 out_with("notified_half", "true")},
        ReadCase{"array form of 23 with every key set", array_text(kFull, 23), ReadMode::text, nullptr,
                 object_text(kFull)},
        ReadCase{"array form of 24", array_text(plus(kStored, "extra", "0"), 24), ReadMode::text,
                 "trailing characters at line 1 column", ""},
        ReadCase{"array form with a trailing comma", trailing_comma(array_text(kStored, 23)), ReadMode::text,
                 "trailing comma", ""},
        ReadCase{"nested array forms",
                 array_text(with(with(kFull, "pending_event", kEventArray9), "event_identity", kIdentityArray), 23),
                 ReadMode::text, nullptr, object_text(kFull)},
        ReadCase{"array form with null at a defaulted position", array_text(with(kStored, "recorded", "null"), 19),
                 ReadMode::text, "invalid type: null, expected a boolean", ""},
        ReadCase{"array form with null at a required position", array_text(with(kStored, "killed_total", "null"), 14),
                 ReadMode::text, "invalid type: null, expected u64", ""},
        ReadCase{"empty array", "[]", ReadMode::text,
                 "invalid length 0, expected struct ActiveSession with 23 elements", ""},
        ReadCase{"a string is no session", R"("x")", ReadMode::text,
                 R"(invalid type: string "x", expected struct ActiveSession)", ""},
        ReadCase{"null is no session", "null", ReadMode::text, "invalid type: null, expected struct ActiveSession", ""},
        ReadCase{"text after the session", object_text(kRequired) + " x", ReadMode::text, "trailing characters", ""},
        ReadCase{"nesting 127 deep", in_with("zzz", nested_arrays(126)), ReadMode::text, nullptr, kOut},
        ReadCase{"nesting 128 deep", in_with("zzz", nested_arrays(127)), ReadMode::text, "recursion limit exceeded", ""},
        ReadCase{"comment", "/**/" + object_text(kRequired), ReadMode::text, "at line 1 column", ""},
        ReadCase{"byte order mark", "\xEF\xBB\xBF" + object_text(kRequired), ReadMode::text,
                 "expected value at line 1 column 1", ""},
        ReadCase{"name with escapes and non-ASCII", in_with("name", R"("Q\"uote\nn\u00e9 ✓")"), ReadMode::text,
                 nullptr, out_with("name", R"("Q\"uote\nné ✓")")}),
    tallowen::test::case_name);

// Rows for the list reader, whose elements follow the same rules as a single session read from
// text.
class SessionListReads : public ::testing::TestWithParam<ReadCase> {};

// The output is the list written back, so two elements given in different forms must both come out
// as kOut.
TEST_P(SessionListReads, AsTheRecordRulesSay) {
  tallowen::test::run_text_case(GetParam(), read_session_list);
}

// One bad element fails the whole read; no row expects a partial list. Object and array elements
// may be mixed. A bare object gives "invalid type: map, expected a sequence", the same error that
// the test of the older single-record form looks for. Empty text is an error, unlike an empty
// list.
INSTANTIATE_TEST_SUITE_P(
    Table, SessionListReads,
    ::testing::Values(
        ReadCase{"empty list", "[]", ReadMode::text, nullptr, "[]"},
        ReadCase{"empty list with whitespace", " [ ]\r\n", ReadMode::text, nullptr, "[]"},
        ReadCase{"one session", "[" + object_text(kRequired) + "]", ReadMode::text, nullptr, "[" + kOut + "]"},
        ReadCase{"both forms in one list", "[" + object_text(kRequired) + "," + array_text(kStored, 14) + "]",
                 ReadMode::text, nullptr, "[" + kOut + "," + kOut + "]"},
        ReadCase{"a single object is no list", object_text(kRequired), ReadMode::text,
                 "invalid type: map, expected a sequence", ""},
        ReadCase{"an element lacking killed_total",
                 "[" + object_text(kRequired) + "," + object_text(without(kRequired, "killed_total")) + "]",
                 ReadMode::text, "missing field `killed_total`", ""},
        ReadCase{"an element that is no session", "[" + object_text(kRequired) + ",1]", ReadMode::text,
                 "invalid type: integer `1`, expected struct ActiveSession", ""},
        ReadCase{"a trailing comma", "[" + object_text(kRequired) + ",]", ReadMode::text, "trailing comma", ""},
        ReadCase{"text after the list", "[] []", ReadMode::text, "trailing characters", ""},
        ReadCase{"null", "null", ReadMode::text, "invalid type: null, expected a sequence", ""},
        ReadCase{"empty text", "", ReadMode::text, "EOF while parsing a value", ""}),
    tallowen::test::case_name);

// Members for StartSessionInput: as written, and the four required keys.
const Members kInputStored = {{"name", R"("Read")"},
                              {"total_seconds", "1500"},
                              {"executables", "[]"},
                              {"sites", "[]"},
                              {"hard_lock", "false"},
                              {"breaks_on", "false"},
                              {"break_len_seconds", "0"},
                              {"break_every_seconds", "0"},
                              {"origin_event_id", "null"},
                              {"invite_device_ids", "null"}};
// Here the three break keys and sites may be absent, becoming false, 0, 0 and an empty list. That
// differs from a stored session, where the break keys are required; hard_lock is required in both.
const Members kInputRequired = {
    {"name", R"("Read")"}, {"total_seconds", "1500"}, {"executables", "[]"}, {"hard_lock", "false"}};
// Sets both nullable keys and turns breaks on, so a row using it shows that given values replace
// the defaults. hard_lock stays false.
const Members kInputFull = with(kInputStored, Members{{"executables", R"(["steam.exe"])"},
                                                     {"sites", R"(["x.com"])"},
                                                     {"breaks_on", "true"},
                                                     {"break_len_seconds", "300"},
                                                     {"break_every_seconds", "1500"},
                                                     {"origin_event_id", R"("evt-1")"},
                                                     {"invite_device_ids", R"(["device-2"])"}});
// Expected output for an input that leaves the optional keys alone. Both nullable keys appear in
// it as null.
const std::string kInputOut = object_text(kInputStored);

// Input made of the four required keys plus one change; the counterpart of in_with for this
// record. The key may be optional or unknown, such as breaks_on or theme.
std::string input_with(const std::string& key, const std::string& value) {
  return object_text(with(kInputRequired, key, value));
}

// These rows use value mode, which differs from text mode in two visible ways. A known key given
// twice is accepted and the second value wins, where text mode reports a duplicate field. An array
// that is too long fails with "expected fewer elements in array", where text mode reports trailing
// characters.
class StartSessionInputReads : public ::testing::TestWithParam<ReadCase> {};

TEST_P(StartSessionInputReads, AsTheRecordRulesSay) {
  tallowen::test::run_value_case(GetParam(), read_start_session_input);
}

// Arrays of three and of four elements both report "invalid length 4". With three, the missing
// sites at index 3 takes its default, and the error arises at index 4, where hard_lock is
// required. The number is thus the index of the first missing required element and not always the
// length of the input. Five elements are enough; eight reach break_every_seconds and leave the
// last two keys null. An empty invite_device_ids list stays distinct from null.
INSTANTIATE_TEST_SUITE_P(
    Table, StartSessionInputReads,
    ::testing::Values(
        ReadCase{"the four required keys", object_text(kInputRequired), ReadMode::value, nullptr, kInputOut},
        ReadCase{"without hard_lock", object_text(without(kInputRequired, "hard_lock")), ReadMode::value,
                 "missing field `hard_lock`", ""},
        ReadCase{"every key", object_text(kInputFull), ReadMode::value, nullptr, object_text(kInputFull)},
        ReadCase{"array of five", R"(["Read",1500,[],[],false])", ReadMode::value, nullptr, kInputOut},
        ReadCase{"array of three", R"(["Read",1500,[]])", ReadMode::value,
                 "invalid length 4, expected struct StartSessionInput with 10 elements", ""},
        ReadCase{"array of four", R"(["Read",1500,[],[]])", ReadMode::value, "invalid length 4", ""},
        ReadCase{"array of eight", array_text(kInputFull, 8), ReadMode::value, nullptr,
                 object_text(with(with(kInputFull, "origin_event_id", "null"), "invite_device_ids", "null"))},
        ReadCase{"array of ten", array_text(kInputFull, 10), ReadMode::value, nullptr, object_text(kInputFull)},
        ReadCase{"array of eleven", array_text(plus(kInputFull, "x", "0"), 11), ReadMode::value,
                 "invalid length 11, expected fewer elements in array", ""},
        ReadCase{"name given twice: the second wins", object_text(plus(with(kInputRequired, "name", R"("First")"),
                                                                         "name", R"("Read")")),
                 ReadMode::value, nullptr, kInputOut},
        ReadCase{"total_seconds u32 max plus 1", input_with("total_seconds", "4294967296"), ReadMode::value,
                 "invalid value: integer `4294967296`, expected u32", ""},
        ReadCase{"total_seconds with a fraction", input_with("total_seconds", "1500.0"), ReadMode::value,
                 "invalid type: floating point `1500.0`, expected u32", ""},
        ReadCase{"total_seconds digits as text", input_with("total_seconds", R"("1500")"), ReadMode::value,
                 R"(invalid type: string "1500", expected u32)", ""},
        ReadCase{"breaks_on null", input_with("breaks_on", "null"), ReadMode::value,
                 "invalid type: null, expected a boolean", ""},
        ReadCase{"sites null", input_with("sites", "null"), ReadMode::value, "invalid type: null, expected a sequence",
                 ""},
        ReadCase{"origin_event_id null", input_with("origin_event_id", "null"), ReadMode::value, nullptr, kInputOut},
        ReadCase{"invite_device_ids empty", input_with("invite_device_ids", "[]"), ReadMode::value, nullptr,
                 object_text(with(kInputStored, "invite_device_ids", "[]"))},
        ReadCase{"invite_device_ids holding a number", input_with("invite_device_ids", "[7]"), ReadMode::value,
                 "invalid type: integer `7`, expected a string", ""},
        ReadCase{"unknown key", input_with("theme", R"({"dark":true})"), ReadMode::value, nullptr, kInputOut},
        ReadCase{"a string", R"("x")", ReadMode::value,
                 R"(invalid type: string "x", expected struct StartSessionInput)", ""},
        ReadCase{"null", "null", ReadMode::value, "invalid type: null, expected struct StartSessionInput", ""}),
    tallowen::test::case_name);

// Rows for the two-key targets record, also in value mode.
class TargetsReads : public ::testing::TestWithParam<ReadCase> {};

// The reader is stricter here than for the other records: sites has no default, so leaving it out
// is an error instead of an empty list.
TEST_P(TargetsReads, AsTheRecordRulesSay) {
  tallowen::test::run_value_case(GetParam(), read_targets);
}

// Serves as both input and expected output. Its keys are in the written order, executables before
// sites, which the reversed row must also produce.
constexpr const char* kTargetsOut = R"({"executables":["steam.exe"],"sites":["youtube.com"]})";

// With no defaulted position, only an array of exactly two elements is valid: one fails on the
// missing sites and three fails on the extra element. Unknown keys are dropped and do not reach
// the output.
INSTANTIATE_TEST_SUITE_P(
    Table, TargetsReads,
    ::testing::Values(
        ReadCase{"object", kTargetsOut, ReadMode::value, nullptr, kTargetsOut},
        ReadCase{"keys in reverse order", R"({"sites":["youtube.com"],"executables":["steam.exe"]})", ReadMode::value,
                 nullptr, kTargetsOut},
        ReadCase{"lacking sites", R"({"executables":[]})", ReadMode::value, "missing field `sites`", ""},
        ReadCase{"empty object", "{}", ReadMode::value, "missing field `executables`", ""},
        ReadCase{"array of two", R"([["steam.exe"],["youtube.com"]])", ReadMode::value, nullptr, kTargetsOut},
        ReadCase{"array of one", R"([[]])", ReadMode::value,
                 "invalid length 1, expected struct Targets with 2 elements", ""},
        ReadCase{"array of three", R"([[],[],[]])", ReadMode::value,
                 "invalid length 3, expected fewer elements in array", ""},
        ReadCase{"sites null", R"({"executables":[],"sites":null})", ReadMode::value,
                 "invalid type: null, expected a sequence", ""},
        ReadCase{"unknown key", R"({"executables":["steam.exe"],"sites":["youtube.com"],"name":"x"})",
                 ReadMode::value, nullptr, kTargetsOut},
        ReadCase{"a number", "3", ReadMode::value, "invalid type: integer `3`, expected struct Targets", ""}),
    tallowen::test::case_name);

// Installs a test clock for the duration of a test.
class ClockedTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so a change one test makes to the clock
  // does not carry over. The start time is in milliseconds and equals started_at_ms in the sample
  // records.
  std::shared_ptr<tallowen::platform::TestClock> clock_ =
      std::make_shared<tallowen::platform::TestClock>(1'700'000'000'000);
  // Must be declared after clock_, because members are initialised in order of declaration and the
  // guard takes clock_ as its argument. Destruction runs the other way, so the guard goes first.
  tallowen::test::ScopedClock clock_guard_{clock_};
};

using NeverStoredFields = ClockedTest;

// Gives a session unusual values in its unstored fields, writes it, moves the clock and reads it
// back. The fields must then hold fresh values, with no trace of the old ones.
TEST_F(NeverStoredFields, AReadSetsThemWhateverTheyWereBefore) {
  SESSION_RUNTIME_COUNTER.store(1);  // as at the start of a process
  // This read takes number 1. Copying the session into the list below takes no further number, so
  // the two sessions read from the text get 2 and 3.
  ActiveSession before = *read_single_session(object_text(kRequired));
  before.exe_set = {"steam.exe"};
  before.attempt_grace_until_ms = 5;
  before.site_hit_count = 9;
  // The search for site_hit would also match the site_hits key of a written event. It works here
  // because kRequired has no pending_event, which is therefore written as null.
  const std::string text = serialize_session_list({before, before});
  EXPECT_EQ(text.find("site_hit"), std::string::npos) << text;

  // Moves the time on by 100 seconds before the read, so that a grace time left over from the
  // first read would differ from the expected one.
  clock_->set_wall_ms(1'700'000'100'000);
  const auto sessions = read_session_list(text);
  ASSERT_TRUE(sessions) << sessions.error();
  // An ASSERT stops the test at this point, which protects the indexing below from a list that is
  // too short.
  ASSERT_EQ(sessions->size(), 2u);
  EXPECT_EQ((*sessions)[0].runtime_id, 2u);
  EXPECT_EQ((*sessions)[1].runtime_id, 3u);
  for (const ActiveSession& session : *sessions) {
    // exe_set comes back empty although executables names a program. Reading does not derive one
    // from the other, so code that needs the set has to fill it afterwards.
    EXPECT_TRUE(session.exe_set.empty());
    // The clock at the time of reading plus 3000 ms: 1,700,000,100,000 + 3000. The value 5 set
    // earlier must not survive.
    EXPECT_EQ(session.attempt_grace_until_ms, 1'700'000'103'000u);
    EXPECT_EQ(session.site_hit_count, 0u);
  }
  EXPECT_EQ(next_session_runtime_id(), 4u);  // the next session made takes the next number
}

// List elements are numbered in list order, and the object and array forms each take one number.
// The list reader, the single reader and a direct call all draw on the same counter.
TEST_F(NeverStoredFields, TheFirstSessionsReadInAProcessTakeOneAndTwo) {
  // The counter lasts as long as the process, and other tests take numbers from it too. Without
  // this reset the expected values would depend on which tests ran before.
  SESSION_RUNTIME_COUNTER.store(1);
  const auto sessions = read_session_list("[" + object_text(kRequired) + "," + array_text(kStored, 14) + "]");
  ASSERT_TRUE(sessions) << sessions.error();
  EXPECT_EQ((*sessions)[0].runtime_id, 1u);
  EXPECT_EQ((*sessions)[1].runtime_id, 2u);
  EXPECT_EQ(next_session_runtime_id(), 3u);
  // Gets 4 because the direct call just above used up 3; a number handed out is not given again.
  const auto single = read_single_session(object_text(kRequired));
  ASSERT_TRUE(single);
  EXPECT_EQ(single->runtime_id, 4u);
}

// On the third line the text is a space, an opening brace and a closing brace. The error points to
// column 3, the closing brace, because a missing field is known only once the object ends. The
// line count relies on object_text writing the first element on one line.
TEST(SessionFile, ErrorNamesLineAndColumn) {
  const auto list = read_session_list("[\n" + object_text(kRequired) + ",\n {}]");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), "missing field `name` at line 3 column 3");
}

// The result is unsigned while the clock is signed, so the edges matter. A time before the epoch
// counts as zero: -5 gives 3000, not 2995.
TEST_F(NeverStoredFields, GraceIsNowPlusThreeSecondsAndThreeSecondsBeforeTheEpoch) {
  EXPECT_EQ(default_attempt_grace(), 1'700'000'003'000u);
  clock_->set_wall_ms(0);
  EXPECT_EQ(default_attempt_grace(), 3000u);
  clock_->set_wall_ms(-5);
  EXPECT_EQ(default_attempt_grace(), 3000u);
  clock_->set_wall_ms(std::numeric_limits<int64_t>::max());
  // The cast comes before the addition, since adding 3000 to the largest int64_t would overflow
  // the signed type. The sum fits easily in uint64_t.
  EXPECT_EQ(default_attempt_grace(), static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 3000u);
}

// Needs no counter reset, because it checks that the numbers differ from one another and not what
// they are.
TEST(SessionRuntimeCounter, NumbersAreNeverSharedAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 1000;
  // Sized before any thread starts, so the outer vector never reallocates while threads use it.
  // Each thread appends to its own inner vector, which keeps the counter the only thing they
  // share.
  std::vector<std::vector<uint64_t>> taken(kThreads);
  {
    // A jthread joins when destroyed, so the end of this block waits for all four threads. Without
    // the block the lists would be read while still being filled.
    std::vector<std::jthread> threads;
    // The thread number is captured by value, because t changes and then goes away while the
    // threads are running.
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&taken, t] {
        for (int i = 0; i < kEach; ++i) taken[t].push_back(next_session_runtime_id());
      });
  }
  // A set drops repeats, so a number handed out twice would leave fewer than the expected 4 * 1000
  // = 4000 entries.
  std::set<uint64_t> all;
  for (const auto& ids : taken) all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

// The session file as restore reads it: the list first, then the older single-record form.
TEST(SessionFile, TheOlderSingleRecordFormReadsAsOneSession) {
  tallowen::test::GoldenFile golden("records/session_golden.txt");
  const std::string text = tallowen::test::read_file(tallowen::test::fixture_path("records/session_single.json"));
  // The list read must fail on this text with this particular error, which shows that the object
  // at the top was the reason and not a bad field inside it.
  const auto list = read_session_list(text);
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().find("invalid type: map, expected a sequence"), std::string::npos) << list.error();
  const auto single = read_single_session(text);
  ASSERT_TRUE(single) << single.error();
  // The golden record holds the bare object, while the writer used here produces lists, so the
  // brackets are added to the expected text.
  EXPECT_EQ(serialize_session_list({*single}), "[" + golden.expected("single_session") + "]");
}

// The text is an array, so the single read takes it as the positional form of one session. Its
// first position is name, which expects a string but finds an object. That is why the second error
// does not mention killed_total, and why a damaged list cannot pass as a single record.
TEST(SessionFile, AListWithABadElementFailsBothReads) {
  const std::string text = "[" + object_text(without(kRequired, "killed_total")) + "]";
  EXPECT_FALSE(read_session_list(text));
  const auto single = read_single_session(text);
  ASSERT_FALSE(single);
  EXPECT_NE(single.error().find("invalid type: map, expected a string"), std::string::npos) << single.error();
}

// Reads the golden list and writes it again, expecting the same bytes. The individual checks in
// between catch a mistake that reading and writing might share and so cancel out.
TEST(SessionFile, WrittenListReadsBackEqual) {
  tallowen::test::GoldenFile golden("records/session_golden.txt");
  const std::string text = golden.expected("session_list");
  const auto sessions = read_session_list(text);
  ASSERT_TRUE(sessions) << sessions.error();
  ASSERT_EQ(sessions->size(), 2u);
  EXPECT_EQ((*sessions)[0].name, "Say \"hi\"\nnaïve ✓");
  // The largest uint64_t, which a double cannot hold exactly; a reader that went through floating
  // point would fail here.
  EXPECT_EQ((*sessions)[0].started_at_ms, 18446744073709551615u);
  EXPECT_EQ((*sessions)[1].name, "Tab\there\x01");
  // The phase is called "break" in JSON, but break is a C++ keyword, so the enumerator has another
  // name.
  EXPECT_EQ((*sessions)[1].phase, SessionPhase::on_break);
  EXPECT_EQ(serialize_session_list(*sessions), text);
}

// Must match the first element of the golden session_list. Any change to a stored field here also
// needs a change in the golden file and perhaps in the read test above. The name contains quotes,
// a line break and non-ASCII characters to exercise string escaping.
ActiveSession golden_first_session() {
  ActiveSession s;
  s.name = "Say \"hi\"\nnaïve ✓";
  s.total_seconds = 1500;
  s.executables = {"steam.exe", "Discord"};
  s.sites = {"youtube.com"};
  s.hard_lock = true;
  s.phase = SessionPhase::completed;
  s.ends_at_ms = 1700001500000;
  s.frozen_remain_seconds = 1500;
  s.killed_total = 2;
  // The u suffix is needed because this value is too large for any signed 64-bit type.
  s.started_at_ms = 18446744073709551615u;
  s.origin_event_id = "evt-1";
  s.friend_focus_room_id = "65f0c0ffee0123456789abcd";
  s.friend_focus_starts_at_ms = 1700000000000;
  s.friend_focus_ends_at_ms = 1700001500000;
  // The values follow the positions of kEventArray9: name, start, end, planned seconds, completed,
  // hard_lock, killed_total, actual seconds and site hits. Here hard_lock is true, as in the
  // session.
  s.pending_event = FocusEventInput{s.name, 1700000000000, 1700001500000, 1500, true, true, 2, 1500, 4};
  s.event_identity = EventIdentity{"user-1", "device-1", "win-0123456789abcdef0123456789abcdef"};
  s.notified_half = true;
  s.notified_last5 = true;
  // Never written:
  s.exe_set = {"steam.exe", "discord", "discord.exe"};
  // This and the other unstored fields hold values that are not empty or zero, so a writer that
  // let one through would no longer match the golden text.
  s.runtime_id = 7;
  s.attempt_grace_until_ms = 1700000003000;
  s.site_hit_count = 4;
  return s;
}

// Must match the second element of the golden session_list. The fields not set here keep their C++
// defaults, so the comparison also covers how empty lists and absent values are written. Its name
// holds a tab and a control character.
ActiveSession golden_second_session() {
  ActiveSession s;
  s.name = "Tab\there\x01";
  s.total_seconds = 1500;
  s.breaks_on = true;
  s.break_len_seconds = 300;
  s.break_every_seconds = 1500;
  s.phase = SessionPhase::on_break;
  s.ends_at_ms = 1700000900000;
  s.frozen_remain_seconds = 600;
  // 300,000 ms after ends_at_ms, which equals break_len_seconds of 300. The frozen 600 seconds are
  // likewise what remains of 1500 after 900.
  s.break_ends_at_ms = 1700001200000;
  s.started_at_ms = 1700000000001;
  s.notified_half = true;
  return s;
}

// The numbers agree with each other: 1200 seconds remaining and 300 elapsed make 1500. The id
// equals started_at_ms, as it does in the other two sample views.
SessionView running_view() {
  SessionView v;
  v.id = 1700000000000;
  v.kind = SessionKind::manual;
  v.active = true;
  v.name = "Deep work";
  v.phase = SessionPhase::running;
  v.total_seconds = 1500;
  v.remain_seconds = 1200;
  v.elapsed_seconds = 300;
  v.breaks_on = true;
  v.break_len_seconds = 300;
  v.break_every_seconds = 1500;
  v.executables = {"steam.exe"};
  v.sites = {"youtube.com"};
  v.killed_total = 3;
  v.started_at_ms = 1700000000000;
  return v;
}

// The one sample view that sets break_remain_seconds, at 299 of a 300 second break. Remaining and
// elapsed time are 1800 each, adding up to the total of 3600. It leaves executables empty but sets
// sites.
SessionView scheduled_break_view() {
  SessionView v;
  v.id = 1700000000001;
  v.kind = SessionKind::scheduled;
  v.active = true;
  v.name = "Morning";
  v.phase = SessionPhase::on_break;
  v.total_seconds = 3600;
  v.remain_seconds = 1800;
  v.break_remain_seconds = 299;
  v.elapsed_seconds = 1800;
  v.breaks_on = true;
  v.break_len_seconds = 300;
  v.break_every_seconds = 1800;
  v.sites = {"reddit.com"};
  v.started_at_ms = 1700000000001;
  v.origin_event_id = "evt-2";
  return v;
}

// Uses the largest values for the 32-bit seconds and the 64-bit id, start time and kill count, so
// narrowing or rounding in the writer would show. It is also the inactive sample, and the one with
// the friend focus fields set.
SessionView study_room_view() {
  SessionView v;
  v.id = 18446744073709551615u;
  v.kind = SessionKind::friend_focus;
  v.active = false;
  v.name = "Room \"A\"";
  v.phase = SessionPhase::completed;
  v.total_seconds = 4294967295u;
  v.elapsed_seconds = 4294967295u;
  v.hard_lock = true;
  v.killed_total = 18446744073709551615u;
  v.started_at_ms = 18446744073709551615u;
  v.origin_event_id = "evt-1";
  v.friend_focus_room_id = "65f0c0ffee0123456789abcd";
  v.friend_focus_starts_at_ms = 1700000000000;
  v.friend_focus_ends_at_ms = 1700001500000;
  return v;
}

// Compares whole strings, so key order, spacing, escaping and the writing of nulls are all fixed.
// A deliberate format change means updating the golden file with it.
TEST(SessionWriters, GoldenBytes) {
  tallowen::test::GoldenFile golden("records/session_golden.txt");
  EXPECT_EQ(serialize_session_list({}), golden.expected("session_list_empty"));
  EXPECT_EQ(serialize_session_list({golden_first_session(), golden_second_session()}), golden.expected("session_list"));
  golden.expected("single_session");  // checked by the single-record read

  // Starts with a character already in the string, to show that the view writer appends and does
  // not replace what is there.
  std::string out = "[";
  serialize_session_view(running_view(), out);
  EXPECT_EQ(out, "[" + golden.expected("view_running")) << "the view is appended to the text";
  // Needed because the writer appends; without it the next comparison would still contain the
  // previous view.
  out.clear();
  serialize_session_view(scheduled_break_view(), out);
  EXPECT_EQ(out, golden.expected("view_scheduled_break"));
  out.clear();
  serialize_session_view(study_room_view(), out);
  EXPECT_EQ(out, golden.expected("view_study_room"));

  // The response for a single view is the same text as the view itself, with nothing wrapped
  // around it, so the golden records are used twice.
  EXPECT_EQ(session_view_response(running_view()), golden.expected("view_running"));
  EXPECT_EQ(optional_session_view_response(study_room_view()), golden.expected("view_study_room"));
  // An absent view has a golden text of its own, so there is still a defined response when there
  // is no session to show.
  EXPECT_EQ(optional_session_view_response(std::nullopt), golden.expected("response_none"));
  EXPECT_EQ(session_views_response({}), golden.expected("views_empty"));
  EXPECT_EQ(session_views_response({running_view(), scheduled_break_view()}), golden.expected("views_two"));

  // The study-room engine writes Targets through a parsed value: keys sorted, both always present.
  EXPECT_EQ(records::dump(records::to_value(Targets{{"steam.exe"}, {"youtube.com"}})), golden.expected("targets_value"));
  // Comes last because it looks at which golden records have been asked for. A record added to the
  // file needs a lookup earlier in this test, even if another test does the real comparison, as
  // with single_session.
  golden.expect_all_used();
}

}  // namespace
}  // namespace tallowen::records
