#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/exclusions.hpp"
#include "apps/names.hpp"

namespace tallowen::apps {
namespace {

TEST(AppNames, IdsAreLowerCasedFileNamesEndingInExe) {
  EXPECT_EQ(app_id_for_file_name("Discord"), "discord.exe");
  EXPECT_EQ(app_id_for_file_name("discord.exe"), "discord.exe");
  EXPECT_EQ(app_id_for_file_name("Tool.EXE"), "tool.exe");
  EXPECT_EQ(app_id_for_file_name("firefox-esr"), "firefox-esr.exe");
  // Only A to Z are lowered.
  EXPECT_EQ(app_id_for_file_name("ÉDITEUR"), "Éditeur.exe");
}

TEST(AppNames, PrettyNamesFromFileNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"my-cool_app.exe", "My Cool App"}, {"Tool.EXE", "Tool"},     {"Tool.Exe", "Tool.Exe"},
      {".exe", ""},                       {"  spaced--out  ", "Spaced Out"}, {"éditeur", "Éditeur"},
      {"straße", "Straße"},               {"ßtraße", "SStraße"},   {"firefox-esr", "Firefox Esr"},
  };
  for (const auto& [file_name, expected] : cases) EXPECT_EQ(pretty_exe_name(file_name), expected) << file_name;
}

TEST(AppNames, OrderLowerCasesFullyAndPutsPrefixesFirst) {
  auto before = [](std::string_view a, std::string_view b) { return name_sort_key(a) < name_sort_key(b); };
  EXPECT_TRUE(before("alpha", "Beta"));
  EXPECT_FALSE(before("Beta", "alpha"));
  EXPECT_TRUE(before("Code", "code editor"));
  EXPECT_EQ(name_sort_key("ÉCLAIR"), name_sort_key("éclair"));  // equal: the stable sort keeps listing order
  EXPECT_TRUE(before("zebra", "Éclair"));                       // the bytes of "é" come after "z"
  EXPECT_EQ(name_sort_key("İstanbul"), "i\u0307stanbul");        // full lower-casing, not one code point each
}

TEST(AppExclusions, TablesMatchNamesPathsProgramsAndTheDesktopsOwnCategories) {
  const std::vector<std::string> none;
  const std::vector<std::string> terminal = {"System", "TerminalEmulator"};
  EXPECT_TRUE(is_excluded_entry("Uninstall Foo", "/opt/foo/bin/foo", "foo", none, ""));
  EXPECT_TRUE(is_excluded_entry("Foo Help", "/opt/foo/bin/foo", "foo", none, ""));
  EXPECT_FALSE(is_excluded_entry("Helpdesk Tool", "/opt/helpdesk/helpdesk", "helpdesk", none, ""));
  EXPECT_TRUE(is_excluded_entry("Tool", "/usr/libexec/tool", "tool", none, ""));
  EXPECT_TRUE(is_excluded_entry("Konsole", "/usr/bin/konsole", "Konsole", none, ""));
  EXPECT_TRUE(is_excluded_entry("Shell Window", "/usr/bin/shellwin", "shellwin", terminal, ""));
  EXPECT_TRUE(is_excluded_entry("Tallowen", "/usr/bin/tallowen", "tallowen", none, ""));
  EXPECT_TRUE(is_excluded_entry("Runner", "/opt/r/my-runner", "my-runner", none, "my-runner"));
  EXPECT_FALSE(is_excluded_entry("Runner", "/opt/r/my-runner", "my-runner", none, ""));
  const std::vector<std::string> browser = {"Network", "WebBrowser"};
  EXPECT_FALSE(is_excluded_entry("Chromium", "/usr/bin/chromium", "chromium", browser, ""));
}

}  // namespace
}  // namespace tallowen::apps
