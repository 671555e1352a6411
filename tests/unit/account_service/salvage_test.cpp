// Reading what a damaged state file still holds: whole text reads as it is; a cut-off text keeps what came
// before the cut; a list entry that cannot be read (a garbled byte, a quote lost) is left out and its neighbours
// kept; each damage is told with its place.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bin/tallowen-account-service/salvage.hpp"

namespace tallowen::account_service {
namespace {

using nlohmann::json;

const std::string kWhole =
    R"({"accounts":{"accounts":[{"id":"a","name":"x},{y"},{"id":"b","n":[1,2]},{"id":"c"}],"tokens":[{"d":"1"}]},"version":1})";

TEST(Salvage, ReadsWholeTextAsItIs) {
  const Salvaged read = salvage_json(kWhole, 3);
  EXPECT_EQ(read.value, json::parse(kWhole));
  EXPECT_TRUE(read.damages.empty());
}

TEST(Salvage, KeepsEveryReadableEntryAndSaysWhereTheDamageIs) {
  struct Case {
    const char* label;
    std::string text;
    json accounts;  // the entries read back
    std::size_t first_damage;
  };
  const std::size_t second = kWhole.find(R"({"id":"b")");
  std::string lost_quote = kWhole;
  lost_quote.erase(kWhole.find(R"("x},{y")"), 1);  // the first entry's string loses its opening quote
  std::string garbled_second = kWhole;
  garbled_second[second + 1] = '#';
  const Case cases[] = {
      {"cut inside the second entry", kWhole.substr(0, second + 5), json::array({{{"id", "a"}, {"name", "x},{y"}}}), second},
      {"cut just after an entry", kWhole.substr(0, kWhole.find(R"(,{"id":"c")")),
       json::array({{{"id", "a"}, {"name", "x},{y"}}, {{"id", "b"}, {"n", {1, 2}}}}), kWhole.find(R"(,{"id":"c")")},
      {"a quote lost in the first entry", lost_quote, json::array({{{"id", "b"}, {"n", {1, 2}}}, {{"id", "c"}}}), 0},
      {"a byte garbled in the second entry", garbled_second,
       json::array({{{"id", "a"}, {"name", "x},{y"}}, {{"id", "c"}}}), second},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Salvaged read = salvage_json(c.text, 3);
    ASSERT_TRUE(read.value.is_object()) << read.value.dump();
    EXPECT_EQ(read.value["accounts"]["accounts"], c.accounts);
    ASSERT_FALSE(read.damages.empty());
    EXPECT_GE(read.damages.front().offset, c.first_damage);
  }
  // The lists after a damaged one are read as well.
  const Salvaged garbled = salvage_json(garbled_second, 3);
  EXPECT_EQ(garbled.value["accounts"]["tokens"], json::array({{{"d", "1"}}}));
  EXPECT_EQ(garbled.value["version"], 1);
}

TEST(Salvage, NamesThePlaceByLineAndColumn) {
  const Salvaged read = salvage_json("{\"version\": 1,\n  \"rooms\": [", 3);
  ASSERT_FALSE(read.damages.empty());
  EXPECT_EQ(describe_place(read.damages[0]), "byte 27 (line 2, column 13)");
  EXPECT_EQ(read.value, (json{{"version", 1}, {"rooms", json::array()}}));
  EXPECT_EQ(salvage_json("", 3).damages.size(), 1u);
  EXPECT_TRUE(salvage_json("", 3).value.is_null());
}

}  // namespace
}  // namespace tallowen::account_service
