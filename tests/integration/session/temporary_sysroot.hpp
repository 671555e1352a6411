// A safety net for every program that tests the session engine: before the first test the system root and the
// data folder point into a temporary folder, so that no test, even one that sets up nothing, can reach the
// machine's hosts file, its blocker socket or the user's session.json. Fixtures that set their own folders
// put these values back when they end.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "support/test_env.hpp"

namespace tallowen::test {

class TemporarySysrootEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    folder_ = std::make_unique<TempDir>();
    sysroot_ = replace("TALLOWEN_SYSROOT", (folder_->path() / "root").string());
    data_home_ = replace("XDG_DATA_HOME", (folder_->path() / "data").string());
  }
  void TearDown() override {
    restore("TALLOWEN_SYSROOT", sysroot_);
    restore("XDG_DATA_HOME", data_home_);
    folder_.reset();
  }

 private:
  static std::optional<std::string> replace(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    std::optional<std::string> saved = old == nullptr ? std::nullopt : std::optional<std::string>(old);
    ::setenv(name, value.c_str(), 1);
    return saved;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }

  std::unique_ptr<TempDir> folder_;
  std::optional<std::string> sysroot_;
  std::optional<std::string> data_home_;
};

// Registered once per program, whichever test files include this header.
inline ::testing::Environment* const kTemporarySysroot =
    ::testing::AddGlobalTestEnvironment(new TemporarySysrootEnvironment);

}  // namespace tallowen::test
