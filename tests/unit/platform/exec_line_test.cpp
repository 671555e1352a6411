/*
 * Follows a launcher's command line to the program it starts. split_exec turns the line into
 * words, launch_target looks through env, sh -c and flatpak run in those words, and
 * wrapper_exec_target does the same for the text of a wrapper script. A form that cannot be
 * resolved with certainty gives an error or nothing, never a guess.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/linux/exec_line.hpp"

namespace tallowen::platform {
namespace {

using Words = std::vector<std::string>;

// A word that is only a field code disappears, while a code inside a word leaves the rest, so
// --file=%f becomes "--file=". Quoted empty words stay, and %% gives one percent sign.
TEST(ExecLine, SplitsQuotedWordsAndRemovesFieldCodes) {
  const std::vector<std::pair<std::string, Words>> cases = {
      {"chromium %U", {"chromium"}},
      {"/opt/app/bin/app --new-window %u", {"/opt/app/bin/app", "--new-window"}},
      {R"("/opt/My App/app" --title "A \"quoted\" title" %f)", {"/opt/My App/app", "--title", "A \"quoted\" title"}},
      {"app --icon %i --name %c %k", {"app", "--icon", "--name"}},
      {"app 100%% --file=%f", {"app", "100%", "--file="}},
      {"app '' \"\"", {"app", "", ""}},
      {"app\t--a   --b", {"app", "--a", "--b"}},
      {R"(app one\ word)", {"app", "one word"}},
      {"sh -c 'exec tool --x'", {"sh", "-c", "exec tool --x"}},
  };
  for (const auto& [line, expected] : cases) {
    const auto words = split_exec(line);
    ASSERT_TRUE(words.has_value()) << line << ": " << words.error();
    EXPECT_EQ(*words, expected) << line;
  }
  // An open quote, an unknown or incomplete field code and a trailing backslash are each refused.
  for (const std::string_view bad : {"app \"open", "app 'open", "app %z", "app %", "app \\"}) {
    EXPECT_FALSE(split_exec(bad).has_value()) << bad;
  }
}

TEST(ExecLine, FindsTheProgramOfEachLaunchForm) {
  struct Case {
    Words words;
    // Empty for a flatpak launch, where the application id takes its place.
    std::string program;
    std::optional<std::string> flatpak;
    // Set only when the line has --command, written with an equals sign or as the next word.
    std::optional<std::string> command;
  };
  const std::vector<Case> cases = {
      {{"/usr/bin/chromium"}, "/usr/bin/chromium", {}, {}},
      {{"env", "LANG=C", "GDK_BACKEND=x11", "app", "--x"}, "app", {}, {}},
      {{"/usr/bin/env", "-u", "DISPLAY", "-i", "--", "A=1", "app"}, "app", {}, {}},
      {{"env", "BAMF=/x.desktop", "/snap/bin/discord"}, "/snap/bin/discord", {}, {}},
      {{"/usr/bin/flatpak", "run", "--branch=stable", "--arch=x86_64", "--command=discord", "com.discordapp.Discord",
        "@@u", "@@"},
       "",
       "com.discordapp.Discord",
       "discord"},
      {{"flatpak", "run", "--command", "tool", "org.example.App"}, "", "org.example.App", "tool"},
      {{"flatpak", "run", "org.example.App"}, "", "org.example.App", {}},
      {{"sh", "-c", "exec tool --fast"}, "tool", {}, {}},
      {{"/bin/bash", "-c", "env A=1 tool"}, "tool", {}, {}},
  };
  for (const Case& item : cases) {
    const auto target = launch_target(item.words);
    ASSERT_TRUE(target.has_value()) << item.words.front() << ": " << target.error();
    EXPECT_EQ(target->program, item.program);
    EXPECT_EQ(target->flatpak, item.flatpak);
    EXPECT_EQ(target->flatpak_command, item.command);
  }
  // Nothing names a program in the first two and the fourth. The others hide it in a string for
  // env -S, behind a cd, or in a variable that only a shell could expand.
  const std::vector<Words> unknown = {
      {},
      {"env", "A=1"},
      {"env", "-S", "app --x"},
      {"flatpak", "run", "--branch=stable"},
      {"sh", "-c", "cd /opt/app && ./app"},
      {"sh", "-c", "$HOME/bin/app"},
  };
  for (const Words& words : unknown) {
    // back() must not be called on the empty row, hence the check.
    EXPECT_FALSE(launch_target(words).has_value()) << (words.empty() ? "" : words.back());
  }
}

TEST(ExecLine, FollowsAWrapperScriptOnlyThroughOneLiteralExecLine) {
  EXPECT_EQ(wrapper_exec_target("#!/bin/sh\nexport A=1\nexec /opt/app/app \"$@\"\n"), "/opt/app/app");
  EXPECT_EQ(wrapper_exec_target("#!/bin/sh\n  exec /opt/app/app\n"), "/opt/app/app");
  // An expansion, two exec lines, a relative program or no exec line: not well defined.
  EXPECT_EQ(wrapper_exec_target("#!/bin/sh\nexec $LIBDIR/$APPNAME \"$@\"\n"), std::nullopt);
  // The first exec sits in the middle of a line and still counts, so the script has two possible
  // targets.
  EXPECT_EQ(wrapper_exec_target("#!/bin/sh\nif x; then exec /a/one; fi\nexec /a/two\n"), std::nullopt);
  EXPECT_EQ(wrapper_exec_target("#!/bin/sh\nexec app\n"), std::nullopt);
  EXPECT_EQ(wrapper_exec_target("#!/bin/sh\n/opt/app/app \"$@\"\n"), std::nullopt);
}

}  // namespace
}  // namespace tallowen::platform
