#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/listing.hpp"
#include "apps/picker.hpp"
#include "blocking/process.hpp"
#include "platform/fake/desktop_apps.hpp"

namespace tallowen::apps {
namespace {

using platform::DesktopApp;
using records::InstalledApp;

DesktopApp desktop_app(std::string name, std::string file_name, std::vector<std::string> categories = {}) {
  DesktopApp app;
  app.untranslated_name = name;
  app.name = std::move(name);
  app.path = "/opt/" + file_name;
  app.program_file_name = std::move(file_name);
  app.categories = std::move(categories);
  return app;
}

TEST(InstalledAppList, LeavesOutExclusionsAndRepeatsThenSortsByName) {
  platform::FakeDesktopApps desktop;
  DesktopApp flatpak = desktop_app("", "Chat-Client");
  flatpak.untranslated_name = "Chat";
  flatpak.path.reset();
  flatpak.exported = true;
  flatpak.icon = "data:image/png;base64,AAAA";
  desktop.apps = {
      desktop_app("zebra", "zebra"),
      desktop_app("Uninstall Zebra", "zebra-remover"),                 // a word of the name tables
      desktop_app("Shell Window", "shellwin", {"TerminalEmulator"}),   // the desktop's own category
      desktop_app("Zebra Again", "ZEBRA"),                             // the same id as the first: left out
      desktop_app("Myself", blocking::own_exe_name()),                  // this very program
      desktop_app("Éclair", "eclair"),
      desktop_app("alpha", "alpha.exe"),
      flatpak,
  };
  const std::vector<InstalledApp> expected = {
      {"alpha.exe", "alpha", "/opt/alpha.exe", std::nullopt},
      // No name in the user's language: the pretty form of the program's file name.
      {"chat-client.exe", "Chat Client", std::nullopt, "data:image/png;base64,AAAA"},
      {"zebra.exe", "zebra", "/opt/zebra", std::nullopt},
      {"eclair.exe", "Éclair", "/opt/eclair", std::nullopt},
  };
  EXPECT_EQ(installed_apps(desktop), expected);
  // Every application was shown once, in the desktop's order.
  std::vector<std::string> shown;
  for (const DesktopApp& app : desktop.apps) shown.push_back(app.program_file_name);
  EXPECT_EQ(desktop.offered, shown);
}

TEST(InstalledAppList, AnEmptyDesktopListsNothing) {
  platform::FakeDesktopApps desktop;
  EXPECT_EQ(installed_apps(desktop), std::vector<InstalledApp>());
}

TEST(ChosenProgram, TakesTheIconTheDesktopGivesItsFileName) {
  platform::FakeDesktopApps desktop;
  desktop.program_icons["sleep"] = "data:image/png;base64,BBBB";
  EXPECT_EQ(app_from_chosen_file("/bin/sleep", desktop),
            (InstalledApp{"sleep.exe", "sleep", "/bin/sleep", "data:image/png;base64,BBBB"}));
  EXPECT_EQ(app_from_chosen_file("/bin/true", desktop), (InstalledApp{"true.exe", "true", "/bin/true", std::nullopt}));
}

}  // namespace
}  // namespace tallowen::apps
