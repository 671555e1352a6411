// A real window whose program sends its orders to a blocker service of its own, run in a temporary system root.
#pragma once

#include <memory>

#include "e2e/blocker/blocker_harness.hpp"
#include "support/real_window.hpp"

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

  BlockerSysroot sysroot_;
  std::unique_ptr<ForegroundBlocker> blocker_;
};

}  // namespace tallowen::test
