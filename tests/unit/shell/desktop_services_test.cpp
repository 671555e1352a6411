// The desktop services of the shell that need no display: shortcut combinations, the login entry and the
// text of notification bodies.
#include <gtest/gtest.h>

#include <cstdlib>

#include "shell/autostart.hpp"
#include "shell/notifications.hpp"
#include "shell/shortcuts.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace tallowen::shell {
namespace {

TEST(ShortcutCombinations, ParseIntoTheAcceleratorForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Ctrl+Shift+L", "<Ctrl><Shift>l"},
      {"Alt+Space", "<Alt>space"},
      {"Ctrl+Shift+M", "<Ctrl><Shift>m"},
      {"shift+ctrl+l", "<Ctrl><Shift>l"},
      {" Ctrl + Shift + L ", "<Ctrl><Shift>l"},
      {"CmdOrCtrl+F5", "<Ctrl>F5"},
      {"CommandOrControl+Alt+KeyA", "<Ctrl><Alt>a"},
      {"Super+Digit1", "<Super>1"},
      {"Meta+F24", "<Super>F24"},
      {"Option+Enter", "<Alt>Return"},
      {"Ctrl+ArrowUp", "<Ctrl>Up"},
      {"Ctrl+PageDown", "<Ctrl>Page_Down"},
      {"Ctrl+Numpad7", "<Ctrl>KP_7"},
      {"Ctrl+/", "<Ctrl>slash"},
      {"Ctrl+Backquote", "<Ctrl>grave"},
      {"F12", "F12"},
  };
  for (const auto& [combination, accelerator] : cases) {
    auto parsed = parse_shortcut_combination(combination);
    ASSERT_TRUE(parsed) << combination << ": " << parsed.error();
    EXPECT_EQ(*parsed, accelerator) << combination;
  }
}

TEST(ShortcutCombinations, RefuseWhatNamesNoSingleKnownKey) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "shortcut \"\" names no key"},
      {"Ctrl+Shift", "shortcut \"Ctrl+Shift\" names no key"},
      {"Ctrl+", "shortcut \"Ctrl+\" names no key"},
      {"Ctrl++L", "empty part in shortcut \"Ctrl++L\""},
      {"Hyper+L", "unknown modifier \"Hyper\""},
      {"L+Ctrl", "unknown modifier \"L\""},
      {"Ctrl+Shift+Blorp", "unknown key \"Blorp\""},
      {"Ctrl+F25", "unknown key \"F25\""},
      {"Ctrl+F0", "unknown key \"F0\""},
  };
  for (const auto& [combination, error] : cases) {
    auto parsed = parse_shortcut_combination(combination);
    ASSERT_FALSE(parsed) << combination << " gave " << *parsed;
    EXPECT_EQ(parsed.error(), error) << combination;
  }
}

TEST(LoginEntry, StartsTheProgramWithTheLauncherArgument) {
  const std::vector<std::string> arguments = {"--autostart"};
  auto text = autostart_entry_text("Tallowen", "/opt/tallowen/tallowen", arguments);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Tallowen\nTryExec=/opt/tallowen/tallowen\n"
            "Exec=/opt/tallowen/tallowen --autostart\nTerminal=false\nNoDisplay=true\nHidden=false\n"
            "X-GNOME-Autostart-enabled=true\n");
}

// TryExec is a plain string value: the program as it is, only a backslash doubled.
TEST(LoginEntry, TryExecNamesTheProgramSoThatAMissingOneIsSkipped) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/home/a b/tallowen", "TryExec=/home/a b/tallowen"},
      {"/opt/100%/tallowen", "TryExec=/opt/100%/tallowen"},
      {"/opt/back\\slash/t", R"(TryExec=/opt/back\\slash/t)"},
  };
  for (const auto& [program, line] : cases) {
    auto text = autostart_entry_text("Tallowen", program, std::vector<std::string>{"--autostart"});
    ASSERT_TRUE(text) << program << ": " << text.error();
    EXPECT_NE(text->find("\n" + line + "\n"), std::string::npos) << *text;
  }
}

TEST(LoginEntry, QuotesAndEscapesProgramPathsAsTheDesktopEntryRulesSay) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/home/a b/tallowen", R"(Exec="/home/a b/tallowen" --autostart)"},
      {"/opt/100%/tallowen", "Exec=/opt/100%%/tallowen --autostart"},
      {"/opt/$x/tallowen", R"(Exec="/opt/\\$x/tallowen" --autostart)"},
      {"/opt/back\\slash/t", R"(Exec="/opt/back\\\\slash/t" --autostart)"},
      {"/opt/q\"uote/t", R"(Exec="/opt/q\\"uote/t" --autostart)"},
  };
  const std::vector<std::string> arguments = {"--autostart"};
  for (const auto& [program, line] : cases) {
    auto text = autostart_entry_text("Tallowen", program, arguments);
    ASSERT_TRUE(text) << program << ": " << text.error();
    EXPECT_NE(text->find("\n" + line + "\n"), std::string::npos) << *text;
  }
  EXPECT_FALSE(autostart_entry_text("Tallowen", "/opt/line\nbreak", arguments));
  EXPECT_FALSE(autostart_entry_text("Tallowen", "/opt/bad\xff", arguments));
}

TEST(LoginEntry, LivesInTheUsersAutostartFolderAndIsWrittenAfresh) {
  tallowen::test::TempDir dir;
  tallowen::test::ScopedEnvironment environment;
  environment.set("XDG_CONFIG_HOME", dir.path().string());
  auto entry = autostart_entry_path("tallowen");
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(*entry, dir.path() / "autostart" / "tallowen.desktop");

  environment.set("XDG_CONFIG_HOME", "relative/config");
  environment.set("HOME", dir.path().string());
  auto fallback = autostart_entry_path("tallowen");
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_EQ(*fallback, dir.path() / ".config" / "autostart" / "tallowen.desktop");

  // The user switched the entry off; enabling writes it enabled again.
  tallowen::test::write_file(*entry, "[Desktop Entry]\nHidden=true\n");
  ASSERT_TRUE(write_autostart_entry(*entry, "[Desktop Entry]\nHidden=false\n"));
  EXPECT_EQ(tallowen::test::read_file(*entry), "[Desktop Entry]\nHidden=false\n");
}

TEST(NotificationBodies, AreEscapedPlainText) {
  EXPECT_EQ(notification_body("Focus <b>started</b> & \"on\""), "Focus &lt;b&gt;started&lt;/b&gt; &amp; &quot;on&quot;");
  EXPECT_EQ(notification_body("line one\nline\ttwo\x01\x1b[31m"), "line one\nline\ttwo[31m");
  EXPECT_EQ(notification_body("bad \xff byte"), "bad \xEF\xBF\xBD byte");
}

}  // namespace
}  // namespace tallowen::shell
