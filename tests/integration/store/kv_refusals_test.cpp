// Values the JSON reader would refuse are refused when written, with the reader's text, and the value stored
// before stays: stored, they would read back as the default and the web interface would save that over them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "integration/store/db_test_support.hpp"
#include "records/json.hpp"
#include "store/kv.hpp"

namespace tallowen::store {
namespace {

using nlohmann::json;
using Command = Result<std::string> (*)(const Db&, const json&);

json nested_arrays(std::size_t depth) {
  json value = json::array();
  for (std::size_t i = 1; i < depth; ++i) value = json::array({std::move(value)});
  return value;
}

struct Refused {
  const char* what;
  json value;
  const char* reason;  // the reader's text
};

std::vector<Refused> refused_values() {
  return {
      {"arrays nested 128 deep", nested_arrays(128), "recursion limit exceeded"},
      {"arrays nested 200 deep inside an object", json{{"theme", nested_arrays(200)}}, "recursion limit exceeded"},
      {"a NUL in a string", json{{"name", std::string("a\0b", 3)}}, "nul byte found in a string"},
      {"a NUL in a key", json{{std::string("k\0", 2), 1}}, "nul byte found in a string"},
      {"bytes that are not UTF-8", json{{"name", "caf\xE9"}}, "invalid unicode code point"},
      {"a key that is not UTF-8", json{{"\xC0\xAF", true}}, "invalid unicode code point"},
  };
}

TEST(StoreRefusals, StoreCommandsRefuseWhatTheReaderWouldRefuseAndKeepTheStoredValue) {
  struct CommandCase {
    const char* name;
    Command set;
    Command get;
  };
  const std::vector<CommandCase> commands = {
      {"db_set_settings", db_set_settings, db_get_settings},
      {"db_set_focus_sound", db_set_focus_sound, db_get_focus_sound},
  };
  const Db db = open_db_at(":memory:").value();
  for (const CommandCase& command : commands) {
    const json kept = {{"kept", "before"}};
    ASSERT_TRUE(command.set(db, {{"value", kept}})) << command.name;
    for (const Refused& c : refused_values()) {
      const auto written = command.set(db, {{"value", c.value}});
      ASSERT_FALSE(written) << command.name << ", " << c.what;
      EXPECT_EQ(written.error(),
                fmt::format("invalid args `value` for command `{}`: {}", command.name, c.reason))
          << c.what;
      EXPECT_EQ(command.get(db, json::object()).value_or("<error>"), R"({"kept":"before"})")
          << command.name << ", " << c.what;
    }
  }
}

TEST(StoreRefusals, TheKeyValueWriterRefusesThemForEveryKey) {
  const Db db = open_db_at(":memory:").value();
  const DbLock lock = lock_db(db);
  for (const char* key : {"blocklists", "sessions", "schedules", "schedule_override", "settings"}) {
    ASSERT_TRUE(kv_set_json(lock.connection(), key, json::array({1})));
    for (const Refused& c : refused_values()) {
      const auto written = kv_set_json(lock.connection(), key, c.value);
      ASSERT_FALSE(written) << key << ", " << c.what;
      EXPECT_EQ(written.error(), fmt::format("store {}: {}", key, c.reason)) << c.what;
      EXPECT_EQ(kv_get_json(lock.connection(), key), json::array({1})) << key << ", " << c.what;
    }
  }
}

TEST(StoreRefusals, ValuesAtTheReadersLimitsAreStoredAndReadBack) {
  const Db db = open_db_at(":memory:").value();
  const std::vector<json> accepted = {
      nested_arrays(127),
      json{{"name", "caf\xC3\xA9 \xF0\x9F\x8C\xB1"}},
      json{{"empty", ""}, {"control", "line\nfeed\ttab\x01"}},
  };
  for (const json& value : accepted) {
    ASSERT_TRUE(db_set_settings(db, {{"value", value}}));
    const auto read = db_get_settings(db, json::object());
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, records::dump(value));
  }
}

}  // namespace
}  // namespace tallowen::store
