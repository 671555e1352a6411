// Guards that change process-wide settings for a test's lifetime and put the earlier ones back: environment
// variables, the file mode mask, and the clock and the seat every layer reads (the machine's are back when the
// guard ends). A test replaces the clock or the seat only through these; every other double is passed in where
// the code takes its platform interface.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/clock.hpp"
#include "platform/seat.hpp"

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

// Sets the process's file mode mask while it lives (022: what is made with it is readable by others unless the
// maker says otherwise); the earlier mask is back when it ends.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : earlier_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(earlier_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t earlier_;
};

// Installs a clock for the whole process while it lives: a test clock at `wall_ms` (process time zone), a test
// clock the test keeps, or a clock of the test's own. The machine's clock is back when it ends.
class ScopedClock {
 public:
  explicit ScopedClock(int64_t wall_ms) : ScopedClock(std::make_shared<platform::TestClock>(wall_ms)) {}
  explicit ScopedClock(std::shared_ptr<platform::TestClock> clock) : clock_(std::move(clock)) {
    platform::set_clock(clock_);
  }
  explicit ScopedClock(std::shared_ptr<const platform::Clock> clock) { platform::set_clock(std::move(clock)); }
  ~ScopedClock() { platform::set_clock(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
  // The test clock installed (not for a clock of the test's own).
  platform::TestClock& clock() { return *clock_; }

 private:
  std::shared_ptr<platform::TestClock> clock_;
};

// Installs a seat (a platform::FakeSeat) for the whole process while it lives; the machine's is back when it ends.
class ScopedSeat {
 public:
  explicit ScopedSeat(std::shared_ptr<const platform::Seat> seat) { platform::set_seat(std::move(seat)); }
  ~ScopedSeat() { platform::set_seat(nullptr); }
  ScopedSeat(const ScopedSeat&) = delete;
  ScopedSeat& operator=(const ScopedSeat&) = delete;
};

}  // namespace tallowen::test
