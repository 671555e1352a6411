// Pid files: this process's id for its owner alone, read back strictly, and removed only by the process named.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/pid_file.hpp"
#include "support/test_env.hpp"

namespace tallowen::platform {
namespace {

TEST(PidFile, NamesThisProcessForItsOwnerAlone) {
  tallowen::test::TempDir folder;
  const std::filesystem::path path = folder.path() / "service.pid";
  tallowen::test::write_file(path, "1\n");
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(write_pid_file(path));
  EXPECT_EQ(tallowen::test::read_file(path), std::to_string(::getpid()) + "\n");
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  const auto named = read_pid_file(path);
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(*named, ::getpid());

  remove_own_pid_file(path);
  EXPECT_FALSE(std::filesystem::exists(path));
  const auto none = read_pid_file(path);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->has_value());
}

TEST(PidFile, ReadsNothingButAProcessIdAndALineFeed) {
  tallowen::test::TempDir folder;
  const std::filesystem::path path = folder.path() / "service.pid";
  for (const std::string text : {"", "\n", "12", "12\n\n", "-4\n", "0\n", "12 \n", " 12\n", "99999999999\n"}) {
    SCOPED_TRACE(text);
    tallowen::test::write_file(path, text);
    const auto named = read_pid_file(path);
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error(), path.string() + " holds no process id");
  }
  // A link in its place is not followed.
  std::filesystem::remove(path);
  tallowen::test::write_file(folder.path() / "elsewhere", "12\n");
  std::filesystem::create_symlink(folder.path() / "elsewhere", path);
  const auto linked = read_pid_file(path);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "read " + path.string() + ": Too many levels of symbolic links (os error 40)");
}

// A later copy's pid file stays when an earlier copy ends.
TEST(PidFile, ARemovalLeavesAnotherProcesssFile) {
  tallowen::test::TempDir folder;
  const std::filesystem::path path = folder.path() / "service.pid";
  tallowen::test::write_file(path, std::to_string(::getppid()) + "\n");
  remove_own_pid_file(path);
  EXPECT_TRUE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace tallowen::platform
