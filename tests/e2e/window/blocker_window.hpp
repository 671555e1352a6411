// A real window whose program sends its orders to a blocker service of its own, run in a temporary system root.
#pragma once

#include <ctime>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "e2e/blocker/blocker_harness.hpp"
#include "support/real_window.hpp"
#include "support/scoped_env.hpp"

namespace tallowen::test {

class BlockerWindow : public RealWindow {
 protected:
  // A suite names its screenshot folder (artifacts_) before calling this.
  void SetUp() override {
    write_file(sysroot_.root() / "etc" / "machine-id", "0123456789abcdef0123456789abcdef\n");
    blocker_ = std::make_unique<ForegroundBlocker>(sysroot_);
    program_env_["TALLOWEN_SYSROOT"] = sysroot_.root().string();
    RealWindow::SetUp();
  }

  // The program and this test read the time of day in a zone where it is midday now, so that today's blocks
  // and their extensions never reach midnight, whatever the machine's own time. A suite calls it before SetUp.
  void use_midday_zone() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    hours_east_ = 12 - utc.tm_hour;
    // The Etc zones count the other way round: Etc/GMT-5 is five hours east of UTC.
    const std::string zone = hours_east_ == 0 ? "Etc/GMT" : fmt::format("Etc/GMT{:+d}", -hours_east_);
    program_env_["TZ"] = zone;
    zone_environment_.set("TZ", zone);
    ::tzset();
  }

  BlockerSysroot sysroot_;
  std::unique_ptr<ForegroundBlocker> blocker_;
  ScopedEnvironment zone_environment_;
  int hours_east_ = 0;  // the zone use_midday_zone chose
};

}  // namespace tallowen::test
