#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "apps/listing.hpp"
#include "platform/icon_image.hpp"
#include "platform/linux/pixbuf/pixbuf_icon_renderer.hpp"
#include "records/apps.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace tallowen::apps {
namespace {

using records::InstalledApp;
using tallowen::test::fixture_path;

constexpr std::string_view kPngDataUrl = "data:image/png;base64,iVBORw0KGgo";
// The two 2 x 2 PNG files of the fixture, used as they are.
const std::string kEditorIcon =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAEUlEQVR4nGM4ISf3H4QZYAwARzQIDWbIDqkAAAAASUVORK5CYII=";
const std::string kChatIcon =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAEUlEQVR4nGOQkzvxH4QZYAwAQeQIDZWM+gQAAAAASUVORK5CYII=";

// The fixture's user and system folders, its Flatpak export in XDG_DATA_DIRS, another Flatpak installation and
// a Snap folder under the system root, its programs on PATH, a French locale and a GNOME desktop.
class FixtureSession {
 public:
  FixtureSession() {
    const std::string root = fixture_path("apps").string();
    env_.set("XDG_DATA_HOME", root + "/home");
    env_.set("XDG_DATA_DIRS", root + "/system:" + root + "/flatpak/exports/share");
    env_.set("TALLOWEN_SYSROOT", root + "/sysroot");
    env_.set("HOME", home_.path().string());
    env_.set("XDG_CONFIG_HOME", home_.path().string());
    env_.set("XDG_CONFIG_DIRS", home_.path().string());
    env_.set("PATH", root + "/bin:/usr/bin:/bin");
    env_.unset("LC_ALL");
    env_.unset("LC_MESSAGES");
    env_.set("LANG", "fr_FR.UTF-8");
    env_.set("XDG_CURRENT_DESKTOP", "GNOME");
    tallowen::platform::install_icon_renderer(tallowen::platform::render_icons_with_pixbuf);
  }
  ~FixtureSession() { tallowen::platform::install_icon_renderer(nullptr); }

  static std::string program(const std::string& name) { return fixture_path("apps/bin/" + name).string(); }

 private:
  tallowen::test::TempDir home_;
  tallowen::test::ScopedEnvironment env_;
};

TEST(InstalledApps, TheFixtureTreeGivesTheExactList) {
  const FixtureSession session;
  std::vector<InstalledApp> apps = installed_apps();

  // The painter's only icon is an SVG: rendered to a PNG.
  ASSERT_GE(apps.size(), 6u);
  const auto painter = std::ranges::find(apps, std::string("sample-painter.exe"), &InstalledApp::id);
  ASSERT_NE(painter, apps.end());
  ASSERT_TRUE(painter->icon.has_value());
  EXPECT_TRUE(painter->icon->starts_with(kPngDataUrl)) << painter->icon->substr(0, 40);
  EXPECT_GT(painter->icon->size(), kEditorIcon.size());
  painter->icon = "<rendered>";

  const std::vector<InstalledApp> expected = {
      // Flatpak export in XDG_DATA_DIRS: the program of --command, no path, the export's icon.
      {"chat-client.exe", "Chat", std::nullopt, kChatIcon},
      // Two entries start sample-dup: the first in name order wins.
      {"sample-dup.exe", "Duplicate One", session.program("sample-dup"), std::nullopt},
      // env VAR=value program.
      {"sample-env.exe", "Env App", session.program("sample-env"), std::nullopt},
      // The user's entry overrides the system entry of the same id; the theme's PNG is used as it is.
      {"sample-editor.exe", "My Editor", session.program("sample-editor"), kEditorIcon},
      // Another Flatpak installation (not in XDG_DATA_DIRS): the command of its metadata.
      {"notes-app.exe", "Notes", std::nullopt, std::nullopt},
      // Name[fr] for fr_FR.
      {"sample-painter.exe", "Peintre", session.program("sample-painter"), "<rendered>"},
      // sh -c "exec program".
      {"sample-shell.exe", "shell app", session.program("sample-shell"), std::nullopt},
      // A quoted program path with a space; field codes and quoted arguments after it.
      {"sample viewer.exe", "viewer", session.program("sample viewer"), std::nullopt},
      // Sorted after every ASCII name: "é" is compared by its bytes after lower-casing.
      {"sample-eclair.exe", "Éclair", session.program("sample-eclair"), std::nullopt},
  };
  EXPECT_EQ(apps, expected);
  // Left out: the hidden and NoDisplay overrides (user entries hide the system ones), NoDisplay, a missing
  // TryExec, OnlyShowIn=KDE, a terminal, an uninstaller, a link, a malformed entry, a file that is not a
  // program, and the Snap entry whose program is already listed.
}

TEST(InstalledApps, ACallScansAgainAndTheListAnswersAsJson) {
  const FixtureSession session;
  const std::vector<InstalledApp> first = installed_apps();
  const std::vector<InstalledApp> second = installed_apps();
  EXPECT_EQ(first, second);
  const std::string json = records::installed_apps_response(second);
  EXPECT_TRUE(json.starts_with(R"([{"id":"chat-client.exe","name":"Chat","path":null,"icon":"data:image/png;base64,)"))
      << json.substr(0, 120);
}

TEST(InstalledApps, WithoutARendererSvgIconsAreLeftOut) {
  const FixtureSession session;
  tallowen::platform::install_icon_renderer(nullptr);
  const std::vector<InstalledApp> apps = installed_apps();
  const auto painter = std::ranges::find(apps, std::string("sample-painter.exe"), &InstalledApp::id);
  ASSERT_NE(painter, apps.end());
  EXPECT_EQ(painter->icon, std::nullopt);
  const auto editor = std::ranges::find(apps, std::string("sample-editor.exe"), &InstalledApp::id);
  ASSERT_NE(editor, apps.end());
  EXPECT_EQ(editor->icon, kEditorIcon);
}

TEST(InstalledApps, ThisMachineListsChromiumWithItsIcon) {
  if (!std::filesystem::exists("/usr/share/applications/chromium.desktop"))
    GTEST_SKIP() << "Chromium is not installed on this machine (no /usr/share/applications/chromium.desktop)";
  tallowen::test::ScopedEnvironment env;
  env.set("XDG_DATA_DIRS", "/usr/local/share:/usr/share");
  env.unset("TALLOWEN_SYSROOT");
  tallowen::platform::install_icon_renderer(tallowen::platform::render_icons_with_pixbuf);
  const std::vector<InstalledApp> apps = installed_apps();
  tallowen::platform::install_icon_renderer(nullptr);
  const auto chromium = std::ranges::find(apps, std::string("chromium.exe"), &InstalledApp::id);
  ASSERT_NE(chromium, apps.end());
  EXPECT_EQ(chromium->path, "/usr/bin/chromium");
  ASSERT_TRUE(chromium->icon.has_value());
  EXPECT_TRUE(chromium->icon->starts_with(kPngDataUrl));
}

}  // namespace
}  // namespace tallowen::apps
