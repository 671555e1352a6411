#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/linux/icon_theme.hpp"
#include "support/test_env.hpp"

namespace tallowen::platform {
namespace {

namespace fs = std::filesystem;
using tallowen::test::write_file;

// Two data folders: a theme "Custom" inheriting "Parent", hicolor, and a pixmaps folder.
class IconThemes : public ::testing::Test {
 protected:
  IconThemes() {
    const fs::path user = root_.path() / "user";
    const fs::path shared = root_.path() / "shared";
    write_file(shared / "icons/Custom/index.theme",
               "[Icon Theme]\nName=Custom\nInherits=Parent\nDirectories=16x16/apps,48x48/apps,256x256/apps,"
               "scalable/apps\n\n[16x16/apps]\nSize=16\n\n[48x48/apps]\nSize=48\n\n[256x256/apps]\nSize=256\n\n"
               "[scalable/apps]\nSize=64\nType=Scalable\n");
    write_file(shared / "icons/Parent/index.theme", "[Icon Theme]\nDirectories=apps\n\n[apps]\nSize=64\nType=Scalable\n");
    write_file(shared / "icons/hicolor/index.theme", "[Icon Theme]\nDirectories=48x48/apps\n\n[48x48/apps]\nSize=48\n");
    for (const char* file : {"Custom/256x256/apps/large-and-fitting.png", "Custom/48x48/apps/large-and-fitting.png",
                             "Custom/16x16/apps/tiny-or-vector.png", "Custom/scalable/apps/tiny-or-vector.svg",
                             "Parent/apps/inherited.svg", "hicolor/48x48/apps/inherited.png",
                             "hicolor/48x48/apps/only-hicolor.png"}) {
      write_file(shared / "icons" / file, "x");
    }
    // The user's folder adds to the same theme folder.
    write_file(user / "icons/Custom/48x48/apps/user-only.png", "x");
    write_file(shared / "pixmaps/legacy.xpm", "x");
    dirs_ = {user, shared};
  }

  std::optional<std::string> find(const std::string& name) {
    const IconLocator locator(dirs_, {"Custom"}, {"large-and-fitting", "tiny-or-vector", "inherited", "only-hicolor",
                                                  "user-only", "legacy", "nowhere"},
                              48);
    const std::optional<IconFile> file = locator.find(name);
    if (!file) return std::nullopt;
    return fs::relative(file->path, root_.path()).string();
  }

  tallowen::test::TempDir root_;
  std::vector<fs::path> dirs_;
};

TEST_F(IconThemes, TheFirstThemeWinsAndWithinItAPngNearTheSizeThenAVector) {
  EXPECT_EQ(find("large-and-fitting"), "shared/icons/Custom/48x48/apps/large-and-fitting.png");
  EXPECT_EQ(find("tiny-or-vector"), "shared/icons/Custom/scalable/apps/tiny-or-vector.svg");
  EXPECT_EQ(find("inherited"), "shared/icons/Parent/apps/inherited.svg");
  EXPECT_EQ(find("only-hicolor"), "shared/icons/hicolor/48x48/apps/only-hicolor.png");
  EXPECT_EQ(find("user-only"), "user/icons/Custom/48x48/apps/user-only.png");
  EXPECT_EQ(find("legacy"), "shared/pixmaps/legacy.xpm");
  EXPECT_EQ(find("nowhere"), std::nullopt);
}

TEST_F(IconThemes, AFileThatIsNotAPngGivesNoIcon) {
  const auto url = icon_data_url(IconFile{root_.path() / "shared/icons/hicolor/48x48/apps/only-hicolor.png",
                                          IconFormat::png},
                                 48);
  EXPECT_FALSE(url.has_value());
}

}  // namespace
}  // namespace tallowen::platform
