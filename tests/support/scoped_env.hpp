// Guards that change process-wide settings for a test's lifetime and put the earlier ones back: environment
// variables, and the clock every module reads.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/clock.hpp"

namespace tallowen::test {

// Sets or unsets environment variables while it lives; each variable gets its first earlier value back.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  // None unsets the variable.
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old == nullptr ? std::nullopt : std::optional<std::string>(old);
    }
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  void unset(const std::string& name) { set(name, std::nullopt); }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Installs a test clock at `wall_ms` (process time zone) while it lives.
class ScopedClock {
 public:
  explicit ScopedClock(int64_t wall_ms) : clock_(std::make_shared<platform::TestClock>(wall_ms)) {
    platform::set_clock(clock_);
  }
  ~ScopedClock() { platform::set_clock(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
  platform::TestClock& clock() { return *clock_; }

 private:
  std::shared_ptr<platform::TestClock> clock_;
};

}  // namespace tallowen::test
