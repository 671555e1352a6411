// Golden writer outputs: a fixture file of lines "case-name<space>exact-bytes" (compact JSON holds no line
// break), so each writer's bytes are compared whole.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

#include "support/test_env.hpp"

namespace tallowen::test {

class GoldenFile {
 public:
  explicit GoldenFile(const std::string& relative) : name_(relative) {
    std::istringstream lines(read_file(fixture_path(relative)));
    std::string line;
    while (std::getline(lines, line)) {
      if (line.empty() || line.front() == '#') continue;
      const auto space = line.find(' ');
      if (space == std::string::npos) {
        ADD_FAILURE() << relative << ": line without a case name: " << line;
        continue;
      }
      if (!cases_.emplace(line.substr(0, space), line.substr(space + 1)).second)
        ADD_FAILURE() << relative << ": case listed twice: " << line.substr(0, space);
    }
  }

  // The expected bytes of a case; marks it used.
  std::string expected(const std::string& name) {
    used_.insert(name);
    const auto found = cases_.find(name);
    if (found == cases_.end()) {
      ADD_FAILURE() << name_ << ": no golden line for " << name;
      return {};
    }
    return found->second;
  }

  // Every listed case was checked (no stale golden lines).
  void expect_all_used() const {
    for (const auto& [name, bytes] : cases_) EXPECT_TRUE(used_.contains(name)) << name_ << ": unused case " << name;
  }

 private:
  std::string name_;
  std::map<std::string, std::string> cases_;
  std::set<std::string> used_;
};

}  // namespace tallowen::test
