// Log files where the move aside cannot be done, and an owner-only log whose name holds a FIFO or a file left
// readable by others.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/log_file.hpp"
#include "support/test_env.hpp"

namespace tallowen::platform {
namespace {

using tallowen::test::read_file;
using tallowen::test::write_file;

constexpr std::uintmax_t kLimit = 64;

// A folder under the rotated name: the full log cannot be moved there.
void block_rotated_name(const std::filesystem::path& log) {
  write_file(rotated_log_path(log) / "kept", "x");
}

TEST(LogFile, AFullLogThatCannotBeMovedAsideIsEmptied) {
  tallowen::test::TempDir folder;
  const std::filesystem::path log = folder / "app.log";
  write_file(log, std::string(kLimit - 4, '.'));
  block_rotated_name(log);
  auto file = LogFile::open(log, kLimit, LogReaders::everyone);
  ASSERT_TRUE(file) << file.error();

  (*file)->append("fits\n");  // one byte past the limit
  EXPECT_EQ(read_file(log), "fits\n");
  (*file)->append("next\n");
  EXPECT_EQ(read_file(log), "fits\nnext\n");
  EXPECT_EQ(read_file(rotated_log_path(log) / "kept"), "x");
}

TEST(LogFile, OpeningAFolderFailsWithTheCause) {
  tallowen::test::TempDir folder;
  const auto file = LogFile::open(folder.path(), kLimit, LogReaders::everyone);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "Is a directory (os error 21)");
}

TEST(LogLine, AFullLogThatCannotBeMovedAsideKeepsGrowing) {
  tallowen::test::TempDir folder;
  const std::filesystem::path log = folder / "service.log";
  const std::string full(kLimit + 1, '.');
  write_file(log, full);
  block_rotated_name(log);

  append_log_line(log, "line\n", kLimit, LogReaders::owner_only, LogFolder::leave);
  EXPECT_EQ(read_file(log), full + "line\n");

  std::filesystem::remove_all(rotated_log_path(log));
  append_log_line(log, "moved\n", kLimit, LogReaders::owner_only, LogFolder::leave);
  EXPECT_EQ(read_file(rotated_log_path(log)), full + "line\n");
  EXPECT_EQ(read_file(log), "moved\n");
}

TEST(LogLine, AnOwnerOnlyLogTakesBackItsName) {
  const struct {
    const char* name;
    void (*place)(const std::filesystem::path&);
  } table[] = {
      {"a FIFO nobody reads", [](const std::filesystem::path& log) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }},
      {"a file others may read",
       [](const std::filesystem::path& log) {
         write_file(log, "earlier\n");
         ASSERT_EQ(::chmod(log.c_str(), 0644), 0);
       }},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    tallowen::test::TempDir folder;
    const std::filesystem::path log = folder / "service.log";
    row.place(log);
    append_log_line(log, "line\n", kLimit, LogReaders::owner_only, LogFolder::leave);
    struct stat info {};
    ASSERT_EQ(::lstat(log.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(read_file(log).ends_with("line\n"));
  }
}

}  // namespace
}  // namespace tallowen::platform
