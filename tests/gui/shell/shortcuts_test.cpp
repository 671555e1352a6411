// Global shortcuts on the X server: keys can be grabbed there, but not in a Wayland session, where an X11 grab
// never sees the keys typed into Wayland windows; there nothing is registered and the shell says why.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "gui/shell/shell_fixture.hpp"
#include "support/scoped_env.hpp"

namespace tallowen::test {
namespace {

std::string refusal_of(const tallowen::Status& status) { return status ? "" : status.error(); }

class ShortcutsTest : public ShellFixture {
 protected:
  std::unique_ptr<TestAssets> assets_;
};

TEST_F(ShortcutsTest, GrabsWorkOnTheXServerOutsideAWaylandSession) {
  assets_ = std::make_unique<TestAssets>(std::map<std::string, std::string>{{"/index.html", bridge_page()}});
  build_shell(assets_->table());
  const std::string wayland = "this is a Wayland session: an X11 grab never sees the keys typed into Wayland windows";
  struct Case {
    std::optional<std::string> wayland_display;
    std::string refusal;  // empty: available
  };
  const Case cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {"wayland-0", wayland},
      {"/run/user/1000/wayland-1", wayland},
  };
  for (const Case& c : cases) {
    ScopedEnvironment environment;
    environment.set("WAYLAND_DISPLAY", c.wayland_display);
    EXPECT_EQ(refusal_of(shell_->shortcuts_available()), c.refusal) << c.wayland_display.value_or("(unset)");
    EXPECT_EQ(refusal_of(shell_->register_shortcut("<Ctrl><Shift>F7")), c.refusal)
        << c.wayland_display.value_or("(unset)");
    (void)shell_->unregister_shortcut("<Ctrl><Shift>F7");
  }
}

}  // namespace
}  // namespace tallowen::test
