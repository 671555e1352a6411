// Where a program finds its read-only data: <prefix>/share/tallowen of an installed program first, the build
// tree's resources/ beside the program second.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/data_dir.hpp"
#include "support/test_env.hpp"

namespace tallowen::platform {
namespace {

// The folders are worked out from the program's own folder alone: its parent is the prefix, so
// /usr/bin leads to /usr/share/tallowen. None of them has to exist, and the order of the list is
// the order of the search.
TEST(DataDir, TheInstalledFolderComesBeforeTheBuildTree) {
  EXPECT_EQ(data_dirs("/usr/bin"),
            (std::vector<std::filesystem::path>{"/usr/share/tallowen", "/usr/bin/resources"}));
  EXPECT_EQ(data_dirs("/opt/tallowen/usr/bin"),
            (std::vector<std::filesystem::path>{"/opt/tallowen/usr/share/tallowen", "/opt/tallowen/usr/bin/resources"}));
}

// blocked.html lies in both places and the installed one must win. The font exists only in the
// build tree, so the search has to fall through file by file and not settle on the first folder
// that exists.
TEST(DataDir, FindsEachFileWhereItIs) {
  tallowen::test::TempDir root;
  const std::filesystem::path bin = root.path() / "usr" / "bin";
  tallowen::test::write_file(root.path() / "usr" / "share" / "tallowen" / "blocked.html", "installed");
  tallowen::test::write_file(bin / "resources" / "blocked.html", "build tree");
  tallowen::test::write_file(bin / "resources" / "fonts" / "a.woff2", "font");
  // A check for mere existence would accept this folder; only a regular file may be found.
  std::filesystem::create_directories(root.path() / "usr" / "share" / "tallowen" / "folder.html");

  struct Case {
    const char* relative;
    std::string found;  // empty: found nowhere
  };
  const Case cases[] = {
      {"blocked.html", (root.path() / "usr" / "share" / "tallowen" / "blocked.html").string()},
      {"fonts/a.woff2", (bin / "resources" / "fonts" / "a.woff2").string()},
      {"folder.html", ""},  // a folder of that name is no data file
      {"missing.html", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    const auto found = find_data_file_in(bin, c.relative);
    if (c.found.empty()) {
      ASSERT_FALSE(found);
      // The error names both folders that were tried, in search order.
      EXPECT_EQ(found.error(), fmt::format("{} is in none of {} or {}", c.relative,
                                           (root.path() / "usr" / "share" / "tallowen").string(),
                                           (bin / "resources").string()));
    } else {
      ASSERT_TRUE(found) << found.error();
      EXPECT_EQ(found->string(), c.found);
    }
  }
}

}  // namespace
}  // namespace tallowen::platform
