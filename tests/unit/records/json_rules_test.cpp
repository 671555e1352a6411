#include <gtest/gtest.h>

#include "records/json.hpp"

#include <string>

namespace tallowen::records {
namespace {

enum class Phase { running, on_break, completed };
constexpr std::array<std::string_view, 3> unit_enum_variants(Phase) { return {"running", "break", "completed"}; }

struct Sample {
  std::string name;
  uint32_t total = 0;
  std::vector<std::string> sites;
  Phase phase = Phase::running;
  std::optional<std::string> origin;
  bool recorded = false;
  std::optional<uint64_t> ends;
  int64_t offset = 0;
  nlohmann::json extra;

  static constexpr std::string_view json_name = "Sample";
  static constexpr auto json_fields() {
    return std::make_tuple(field("name", &Sample::name, Presence::required),
                           field("total", &Sample::total, Presence::required),
                           field("sites", &Sample::sites, Presence::defaulted),
                           field("phase", &Sample::phase, Presence::required),
                           field("origin", &Sample::origin, Presence::nullable),
                           field("recorded", &Sample::recorded, Presence::defaulted),
                           field("ends", &Sample::ends, Presence::nullable_omittable),
                           field("offset", &Sample::offset, Presence::defaulted),
                           field("extra", &Sample::extra, Presence::defaulted));
  }
};

enum class Mode2 { text, value, both };

struct Case {
  const char* label;
  std::string input;
  Mode2 mode;
  const char* error;  // nullptr: reads; else a fragment the error must hold
};

constexpr const char* kBase = R"("name":"a","total":5,"phase":"running")";

std::string with(const std::string& members) { return std::string("{") + kBase + members + "}"; }

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

class RecordRules : public ::testing::TestWithParam<Case> {};

TEST_P(RecordRules, ReadsOrFailsAsTheRulesSay) {
  const Case& c = GetParam();
  const auto check = [&](const Result<Sample>& result, const char* mode) {
    if (c.error == nullptr) {
      EXPECT_TRUE(result.has_value()) << mode << ": " << (result ? "" : result.error());
    } else {
      ASSERT_FALSE(result.has_value()) << mode << ": read although it should fail";
      EXPECT_NE(result.error().find(c.error), std::string::npos) << mode << ": " << result.error();
    }
  };
  if (c.mode != Mode2::value) check(read_text<Sample>(c.input), "text");
  if (c.mode != Mode2::text) {
    const auto value = nlohmann::json::parse(c.input);
    check(read_value<Sample>(value), "value");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RecordRules,
    ::testing::Values(
        Case{"minimal object", with(""), Mode2::both, nullptr},
        Case{"trailing comma", std::string("{") + kBase + ",}", Mode2::text, "trailing comma at line 1 column"},
        Case{"trailing comma in array", with(R"(,"sites":["x",])"), Mode2::text, "trailing comma"},
        Case{"trailing characters", with("") + " x", Mode2::text, "trailing characters at line 1 column"},
        Case{"comment", std::string("{/*c*/") + kBase + "}", Mode2::text, "at line 1 column"},
        Case{"empty text", "", Mode2::text, "EOF while parsing a value"},
        // A text cut short is said to end early, whatever it was cut inside; a bad escape is not.
        Case{"cut inside a string", R"({"name":"ab)", Mode2::text, "EOF while parsing a string at line 1 column 11"},
        Case{"cut after a backslash", R"({"name":"a\)", Mode2::text, "EOF while parsing a string at line 1 column 11"},
        Case{"cut inside a u escape", R"({"name":"\u00)", Mode2::text, "EOF while parsing a string"},
        Case{"cut after a high surrogate", R"({"name":"\ud83d)", Mode2::text, "EOF while parsing a string"},
        Case{"cut inside a UTF-8 character", "{\"name\":\"\xC3", Mode2::text, "EOF while parsing a string"},
        Case{"cut inside a number", R"({"name":"a","total":12)", Mode2::text,
             "EOF while parsing a value at line 1 column 22"},
        Case{"cut after a minus sign", R"({"name":"a","total":-)", Mode2::text, "EOF while parsing a value"},
        Case{"cut inside a literal", std::string("{") + kBase + R"(,"recorded":tr)", Mode2::text,
             "EOF while parsing a value"},
        Case{"cut between members", std::string("{") + kBase + ",", Mode2::text, "EOF while parsing a value"},
        Case{"a bad escape", with(R"(,"sites":["\x"])"), Mode2::text, "invalid escape at line 1 column"},
        Case{"byte order mark", "\xEF\xBB\xBF" + with(""), Mode2::text, "expected value at line 1 column 1"},
        Case{"invalid UTF-8", with(",\"sites\":[\"\xff\"]"), Mode2::text, "invalid unicode code point"},
        Case{"lone surrogate", with(R"(,"sites":["\ud800"])"), Mode2::text, "lone surrogate"},
        Case{"duplicate key in text", with(R"(,"total":6)"), Mode2::text, "duplicate field `total`"},
        Case{"duplicate key in a value: last wins", with(R"(,"total":6)"), Mode2::value, nullptr},
        Case{"first missing in declaration order", R"({"phase":"running"})", Mode2::both, "missing field `name`"},
        Case{"missing after present keys", R"({"name":"a","phase":"running"})", Mode2::both, "missing field `total`"},
        Case{"unknown keys skipped", with(R"(,"zzz":[1,{"a":[null,{"b":{"b":2,"b":3}}]}])"), Mode2::both, nullptr},
        Case{"defaulted given null", with(R"(,"recorded":null)"), Mode2::both, "invalid type: null, expected a boolean"},
        Case{"required given null", R"({"name":null,"total":5,"phase":"running"})", Mode2::both,
             "invalid type: null, expected a string"},
        Case{"nullable given null", with(R"(,"origin":null)"), Mode2::both, nullptr},
        Case{"array form shortest", R"(["a",5,[],"running",null])", Mode2::both, nullptr},
        Case{"array form full", R"(["a",5,[],"running",null,false,7,-3,{}])", Mode2::both, nullptr},
        Case{"array form too short", R"(["a",5,[],"running"])", Mode2::both,
             "invalid length 4, expected struct Sample with 9 elements"},
        Case{"array form too long (text)", R"(["a",5,[],"running",null,false,7,-3,{},1])", Mode2::text,
             "trailing characters"},
        Case{"array form too long (value)", R"(["a",5,[],"running",null,false,7,-3,{},1])", Mode2::value,
             "invalid length 10, expected fewer elements in array"},
        Case{"u32 max", R"({"name":"a","total":4294967295,"phase":"running"})", Mode2::both, nullptr},
        Case{"u32 max + 1", R"({"name":"a","total":4294967296,"phase":"running"})", Mode2::both,
             "invalid value: integer `4294967296`, expected u32"},
        Case{"u32 negative", R"({"name":"a","total":-1,"phase":"running"})", Mode2::both,
             "invalid value: integer `-1`, expected u32"},
        // "-0" is a negative number, read as the floating point -0.0 it is: an unsigned field refuses it.
        Case{"u32 minus zero", R"({"name":"a","total":-0,"phase":"running"})", Mode2::text,
             "invalid type: floating point `-0.0`, expected u32"},
        Case{"u64 minus zero", with(R"(,"ends":-0)"), Mode2::text, "invalid type: floating point `-0.0`, expected u64"},
        Case{"u32 zero", R"({"name":"a","total":0,"phase":"running"})", Mode2::both, nullptr},
        Case{"u32 fraction", R"({"name":"a","total":1.0,"phase":"running"})", Mode2::both,
             "invalid type: floating point `1.0`, expected u32"},
        Case{"u32 exponent", R"({"name":"a","total":1e3,"phase":"running"})", Mode2::both,
             "invalid type: floating point `1000.0`, expected u32"},
        Case{"u32 digits as text", R"({"name":"a","total":"60","phase":"running"})", Mode2::both,
             R"(invalid type: string "60", expected u32)"},
        Case{"i64 min", with(R"(,"offset":-9223372036854775808)"), Mode2::both, nullptr},
        Case{"i64 max", with(R"(,"offset":9223372036854775807)"), Mode2::both, nullptr},
        Case{"i64 max + 1", with(R"(,"offset":9223372036854775808)"), Mode2::both,
             "invalid value: integer `9223372036854775808`, expected i64"},
        Case{"i64 min - 1", with(R"(,"offset":-9223372036854775809)"), Mode2::both, "invalid type: floating point"},
        Case{"u64 max", with(R"(,"ends":18446744073709551615)"), Mode2::both, nullptr},
        Case{"float out of range", with(R"(,"extra":1e400)"), Mode2::text, "number out of range"},
        Case{"u64 max + 1", with(R"(,"ends":18446744073709551616)"), Mode2::both, "invalid type: floating point"},
        Case{"unit variant as object", R"({"name":"a","total":5,"phase":{"break":null}})", Mode2::both, nullptr},
        Case{"unit variant object with value", R"({"name":"a","total":5,"phase":{"break":1}})", Mode2::both,
             "invalid type"},
        Case{"unit variant object with two keys", R"({"name":"a","total":5,"phase":{"break":null,"x":null}})",
             Mode2::both, "invalid length 2"},
        Case{"unknown variant", R"({"name":"a","total":5,"phase":"Break"})", Mode2::both,
             "unknown variant `Break`, expected one of `running`, `break`, `completed`"},
        Case{"unit variant null (text)", R"({"name":"a","total":5,"phase":null})", Mode2::text, "expected value"},
        Case{"unit variant null (value)", R"({"name":"a","total":5,"phase":null})", Mode2::value, "invalid type: null"},
        Case{"list element of wrong type", with(R"(,"sites":["a",5])"), Mode2::both,
             "invalid type: integer `5`, expected a string"},
        Case{"not a record", R"("a")", Mode2::both, R"(invalid type: string "a", expected struct Sample)"},
        Case{"depth 127 read", with(R"(,"extra":)" + nested(126)), Mode2::text, nullptr},
        Case{"depth 128 refused", with(R"(,"extra":)" + nested(127)), Mode2::text, "recursion limit exceeded"}),
    [](const ::testing::TestParamInfo<Case>& row) {
      std::string name;
      for (const char* p = row.param.label; *p != '\0'; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

TEST(RecordRules, ValuesReadBack) {
  const auto sample = read_text<Sample>(R"(["a",4294967295,["x"],{"completed":null},"o",true,18446744073709551615])");
  ASSERT_TRUE(sample) << sample.error();
  EXPECT_EQ(sample->total, 4294967295u);
  EXPECT_EQ(sample->phase, Phase::completed);
  EXPECT_EQ(sample->origin, "o");
  EXPECT_TRUE(sample->recorded);
  EXPECT_EQ(sample->ends, 18446744073709551615u);
  EXPECT_EQ(sample->offset, 0);

  const auto duplicate = read_value<Sample>(nlohmann::json::parse(with(R"(,"total":6)")));
  ASSERT_TRUE(duplicate);
  EXPECT_EQ(duplicate->total, 6u);
}

struct One {
  uint64_t id = 0;
  static constexpr std::string_view json_name = "One";
  static constexpr auto json_fields() { return std::make_tuple(field("id", &One::id, Presence::required)); }
};

TEST(RecordRules, ShortArrayNamesTheCountInTheSingular) {
  const auto result = read_value<One>(nlohmann::json::array());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "invalid length 0, expected struct One with 1 element");
}

TEST(RecordRules, ErrorPositionNamesLineAndColumn) {
  const auto result = read_text<Sample>("{\n  \"name\": \"a\",\n  \"total\": -1}");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "invalid value: integer `-1`, expected u32 at line 3 column 13");
}

TEST(RecordRules, DepthLimitAppliesToWholeValues) {
  EXPECT_TRUE(read_text<nlohmann::json>(nested(127)));
  const auto refused = read_text<nlohmann::json>(nested(128));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("recursion limit exceeded"), std::string::npos);
}

// A file this program writes: a key its writer always puts that is missing beside one no field has is a damaged
// key, never its default. A file of an older version (newer keys missing, nothing unknown) and one of a newer
// version (unknown keys, nothing missing) read as before; so does any text not read as a saved file.
struct Outer {
  Sample inner;
  bool hard = false;
  std::optional<uint32_t> uid;
  static constexpr std::string_view json_name = "Outer";
  static constexpr auto json_fields() {
    return std::make_tuple(field("inner", &Outer::inner, Presence::required),
                           field("hard", &Outer::hard, Presence::defaulted),
                           field("uid", &Outer::uid, Presence::nullable_omittable, WriteRule::skip_if_none));
  }
};

TEST(RecordRules, ASavedFileWithADamagedKeyIsRefused) {
  const std::string whole_inner = with(R"(,"sites":[],"origin":null,"recorded":true,"ends":null,"offset":0,"extra":1)");
  const struct {
    const char* label;
    std::string text;
    const char* saved_error;  // nullptr: reads as a saved file too
  } table[] = {
      {"as written", R"({"inner":)" + whole_inner + R"(,"hard":true})", nullptr},
      {"a byte changed in a defaulted key", R"({"inner":)" + whole_inner + R"(,"har:":true})",
       "missing field `hard` beside the unknown field \"har:\": a damaged key at line 1 column"},
      {"in a nested record", R"({"inner":)" + with(R"(,"sites":[],"origin":null,"recorde!":true,"ends":null,"offset":0,"extra":1)") +
           R"(,"hard":true})",
       "missing field `recorded` beside the unknown field \"recorde!\": a damaged key"},
      {"an older version: newer keys missing", R"({"inner":)" + with("") + "}", nullptr},
      {"a newer version: a key more", R"({"inner":)" + whole_inner + R"(,"hard":false,"priority":2})", nullptr},
      // A key written only when it has a value may be missing beside an unknown one.
      {"a key not always written", R"({"inner":)" + whole_inner + R"(,"hard":true,"uiq":5})", nullptr},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.label);
    EXPECT_TRUE(read_text<Outer>(row.text).has_value()) << "outside a saved file every row reads";
    const auto saved = read_saved_text<Outer>(row.text);
    if (row.saved_error == nullptr) {
      EXPECT_TRUE(saved.has_value()) << saved.error();
    } else {
      ASSERT_FALSE(saved.has_value());
      EXPECT_NE(saved.error().find(row.saved_error), std::string::npos) << saved.error();
    }
  }
}

TEST(Writers, DeclarationAndSortedOrder) {
  Sample sample;
  sample.name = "q\"\\\n\x01\x1f\x7f é";
  sample.total = 60;
  sample.sites = {"b", "a"};
  sample.phase = Phase::on_break;
  sample.ends = 18446744073709551615u;
  sample.offset = -2;
  sample.extra = nlohmann::json::parse(R"({"z":1,"a":[true,null]})");
  EXPECT_EQ(write_text(sample),
            "{\"name\":\"q\\\"\\\\\\n\\u0001\\u001f\x7f é\",\"total\":60,\"sites\":[\"b\",\"a\"],\"phase\":\"break\","
            "\"origin\":null,\"recorded\":false,\"ends\":18446744073709551615,\"offset\":-2,"
            "\"extra\":{\"a\":[true,null],\"z\":1}}");
  EXPECT_EQ(write_sorted(sample),
            "{\"ends\":18446744073709551615,\"extra\":{\"a\":[true,null],\"z\":1},"
            "\"name\":\"q\\\"\\\\\\n\\u0001\\u001f\x7f é\",\"offset\":-2,\"origin\":null,\"phase\":\"break\","
            "\"recorded\":false,\"sites\":[\"b\",\"a\"],\"total\":60}");
}

TEST(Writers, WrittenTextReadsBackEqual) {
  Sample sample;
  sample.name = "line\nquote\" ü";
  sample.origin = "x";
  const auto back = read_text<Sample>(write_text(sample));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->name, sample.name);
  EXPECT_EQ(back->origin, sample.origin);
}

TEST(Writers, InvalidUtf8IsReplacedNeverThrown) {
  Sample sample;
  sample.name = "a\xff\xc3(b\xed\xa0\x80";
  const std::string replaced = "\"a\xEF\xBF\xBD\xEF\xBF\xBD(b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"";
  EXPECT_NE(write_text(sample).find(replaced), std::string::npos) << write_text(sample);
  EXPECT_NO_THROW(write_sorted(sample));
  EXPECT_NO_THROW(dump(nlohmann::json(std::string("\xff"))));
}

TEST(RecordRules, ANulAnywhereIsRefused) {
  using namespace std::string_literals;
  const struct {
    std::string text;
    std::string error;
  } table[] = {
      {"\0\"Ping\""s, "NUL byte in the text at line 1 column 1"},
      {"\"Pi\0ng\""s, "NUL byte in the text at line 1 column 4"},
      {"\"Ping\"\0garbage"s, "NUL byte in the text at line 1 column 7"},
      {"\"Ping\"\0"s, "NUL byte in the text at line 1 column 7"},
      {"[\"a\",\n\"b\"]\0"s, "NUL byte in the text at line 2 column 5"},
      {R"(["a\u0000b"])", "NUL character in a string"},
      {R"({"k\u0000":1})", "NUL character in a string"},
  };
  for (const auto& row : table) {
    const auto parsed = parse_text(row.text);
    ASSERT_FALSE(parsed.has_value()) << row.error;
    EXPECT_TRUE(parsed.error().starts_with(row.error)) << parsed.error();
  }
  EXPECT_TRUE(parse_text(R"(["a\u0001b"])").has_value());
}

// A large request is read at a small multiple of its size only when no list of the tree outgrows its values:
// each array and object is given exactly the room of its values, whatever the strings between them hold.
TEST(JsonReader, EachListGetsTheRoomOfItsValuesExactly) {
  const auto parsed = parse_text(R"( [ "a,]b", "c\"[{,", [[], [1, -2.5e3, true, null]],
                                       {"k,": {"x": [false]}, "[": "}"}, {} ] )");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  const Node& root = parsed->root;
  ASSERT_EQ(root.elements.size(), 5u);
  EXPECT_EQ(root.elements.capacity(), 5u);
  const Node& lists = root.elements[2];
  EXPECT_EQ(lists.elements.capacity(), 2u);
  EXPECT_EQ(lists.elements[1].elements.size(), 4u);
  EXPECT_EQ(lists.elements[1].elements.capacity(), 4u);
  const Node& object = root.elements[3];
  ASSERT_EQ(object.members.size(), 2u);
  EXPECT_EQ(object.members.capacity(), 2u);
  EXPECT_EQ(object.members[0].value.members.capacity(), 1u);
  EXPECT_EQ(object.members[0].value.members[0].value.elements.capacity(), 1u);
  EXPECT_EQ(root.elements[1].text, "c\"[{,");

  // A malformed text is still refused, however its lists were counted.
  for (const char* text : {"[1,,2]", "[,1]", "[a,a]", "[1 2]", "{\"a\" 1}", "[\"a\"", "[[[]]"}) {
    EXPECT_FALSE(parse_text(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace tallowen::records
