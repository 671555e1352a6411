// Table-driven reader tests: one row per case, read from JSON text, from a parsed value, or both. A row that
// reads is written back with the engine's text writer and compared, so each row checks the values it read.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/json.hpp"

namespace tallowen::test {

enum class ReadMode { text, value, both };

struct ReadCase {
  const char* label;
  std::string input;
  ReadMode mode;
  const char* error;    // nullptr: the input reads; else a fragment the error must hold
  std::string written;  // for a row that reads: the record written back (empty: not compared)
};

// Failure messages name the row by its label.
inline void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.label; }

inline std::string case_name(const ::testing::TestParamInfo<ReadCase>& row) {
  std::string name;
  for (const char* p = row.param.label; *p != '\0'; ++p)
    name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

template <class T>
void expect_read(const ReadCase& c, const Result<T>& result, const char* mode) {
  if (c.error == nullptr) {
    ASSERT_TRUE(result.has_value()) << mode << ": " << result.error();
    if (!c.written.empty()) {
      EXPECT_EQ(tallowen::records::write_text(*result), c.written) << mode;
    }
  } else {
    ASSERT_FALSE(result.has_value()) << mode << ": read although it should fail";
    EXPECT_NE(result.error().find(c.error), std::string::npos) << mode << ": " << result.error();
  }
}

// A record read from JSON text only.
template <class TextReader>
void run_text_case(const ReadCase& c, TextReader read_text) {
  ASSERT_EQ(c.mode, ReadMode::text) << "this record is read from text only";
  expect_read(c, read_text(c.input), "text");
}

// A record read from a parsed value only.
template <class ValueReader>
void run_value_case(const ReadCase& c, ValueReader read_value) {
  ASSERT_EQ(c.mode, ReadMode::value) << "this record is read from a parsed value only";
  expect_read(c, read_value(nlohmann::json::parse(c.input)), "value");
}

// Runs a row through a text reader and/or a value reader, as its mode says.
template <class TextReader, class ValueReader>
void run_read_case(const ReadCase& c, TextReader read_text, ValueReader read_value) {
  if (c.mode != ReadMode::value) expect_read(c, read_text(c.input), "text");
  if (c.mode != ReadMode::text) expect_read(c, read_value(nlohmann::json::parse(c.input)), "value");
}

// JSON members as (key, value text) pairs, to build inputs that differ from a base in one key.
using Members = std::vector<std::pair<std::string, std::string>>;

inline std::string object_text(const Members& members) {
  std::string out = "{";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ',';
    out += '"' + members[i].first + "\":" + members[i].second;
  }
  return out + "}";
}

// The values of the first `count` members as an array.
inline std::string array_text(const Members& members, std::size_t count) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += members.at(i).second;
  }
  return out + "]";
}

// The member replaced in place, or appended when absent.
inline Members with(Members members, const std::string& key, const std::string& value) {
  for (auto& [k, v] : members)
    if (k == key) {
      v = value;
      return members;
    }
  members.emplace_back(key, value);
  return members;
}

// Several members replaced or appended, in turn.
inline Members with(Members members, const Members& changes) {
  for (const auto& [key, value] : changes) members = with(std::move(members), key, value);
  return members;
}

inline Members without(Members members, const std::string& key) {
  std::erase_if(members, [&](const auto& member) { return member.first == key; });
  return members;
}

// The member appended even when the key is already there.
inline Members plus(Members members, const std::string& key, const std::string& value) {
  members.emplace_back(key, value);
  return members;
}

}  // namespace tallowen::test
