// Log files where the move aside cannot be done, and a log, its writer's alone, whose name holds a FIFO, a link or a
// file left readable by others, whether the writer keeps it open or opens it for each line.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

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
  auto file = LogFile::open(log, kLimit);
  ASSERT_TRUE(file) << file.error();

  (*file)->append("fits\n");  // one byte past the limit
  EXPECT_EQ(read_file(log), "fits\n");
  (*file)->append("next\n");
  EXPECT_EQ(read_file(log), "fits\nnext\n");
  EXPECT_EQ(read_file(rotated_log_path(log) / "kept"), "x");
}

TEST(LogFile, OpeningAFolderFailsWithTheCause) {
  tallowen::test::TempDir folder;
  const auto file = LogFile::open(folder.path(), kLimit);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "Is a directory (os error 21)");
}

TEST(LogLine, AFullLogThatCannotBeMovedAsideKeepsGrowing) {
  tallowen::test::TempDir folder;
  const std::filesystem::path log = folder / "service.log";
  const std::string full(kLimit + 1, '.');
  write_file(log, full);
  block_rotated_name(log);

  append_log_line(log, "line\n", kLimit, LogFolder::leave);
  EXPECT_EQ(read_file(log), full + "line\n");

  std::filesystem::remove_all(rotated_log_path(log));
  append_log_line(log, "moved\n", kLimit, LogFolder::leave);
  EXPECT_EQ(read_file(rotated_log_path(log)), full + "line\n");
  EXPECT_EQ(read_file(log), "moved\n");
}

TEST(LogLine, ALogTakesBackItsNameForItsWriterAlone) {
  const struct {
    const char* name;
    void (*place)(const std::filesystem::path& log, const std::filesystem::path& outside);
  } table[] = {
      {"nothing", [](const std::filesystem::path&, const std::filesystem::path&) {}},
      {"a FIFO nobody reads",
       [](const std::filesystem::path& log, const std::filesystem::path&) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }},
      {"a file others may read",
       [](const std::filesystem::path& log, const std::filesystem::path&) {
         write_file(log, "earlier\n");
         ASSERT_EQ(::chmod(log.c_str(), 0644), 0);
       }},
      {"a link to a file elsewhere",
       [](const std::filesystem::path& log, const std::filesystem::path& outside) {
         ASSERT_EQ(::symlink(outside.c_str(), log.c_str()), 0);
       }},
  };
  const struct {
    const char* name;
    void (*write)(const std::filesystem::path& log, std::string_view line);
  } writers[] = {
      {"kept open",
       [](const std::filesystem::path& log, std::string_view line) {
         auto file = LogFile::open(log, kLimit);
         ASSERT_TRUE(file) << file.error();
         (*file)->append(line);
       }},
      {"opened for each line",
       [](const std::filesystem::path& log, std::string_view line) { append_log_line(log, line, kLimit, LogFolder::leave); }},
  };
  for (const auto& writer : writers) {
    for (const auto& row : table) {
      SCOPED_TRACE(fmt::format("{}, {}", writer.name, row.name));
      tallowen::test::TempDir folder;
      const std::filesystem::path log = folder / "service.log";
      const std::filesystem::path outside = folder / "outside";
      write_file(outside, "kept\n");
      row.place(log, outside);
      writer.write(log, "line\n");
      struct stat info {};
      ASSERT_EQ(::lstat(log.c_str(), &info), 0);
      EXPECT_TRUE(S_ISREG(info.st_mode));
      EXPECT_EQ(info.st_mode & 0777, 0600u);
      EXPECT_TRUE(read_file(log).ends_with("line\n"));
      EXPECT_EQ(read_file(outside), "kept\n");
    }
  }
}

}  // namespace
}  // namespace tallowen::platform
