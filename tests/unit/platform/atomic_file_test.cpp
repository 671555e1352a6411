#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/atomic_file.hpp"
#include "support/test_env.hpp"

namespace tallowen::platform {
namespace {

using tallowen::test::TempDir;
using namespace std::string_literals;

std::vector<std::string> folder_entries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

struct InjectedStep {
  ReplaceStep step;
  const char* text;
};

class ReplaceFault : public testing::TestWithParam<InjectedStep> {};

TEST_P(ReplaceFault, LeavesPreviousFileAndNoTemporary) {
  TempDir dir;
  const auto target = dir / "state.json";
  const std::string previous = "old\r\nbytes\0with nul"s;
  test::write_file(target, previous);

  const Status status = replace_file_atomically(target, "new bytes", ReplaceFaults{GetParam().step});

  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), std::string(GetParam().text) + " " + target.string() + ": Input/output error (os error 5)");
  EXPECT_EQ(test::read_file(target), previous);
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"state.json"});
}

TEST_P(ReplaceFault, FixedTemporaryIsRemovedToo) {
  TempDir dir;
  const auto target = dir / "hosts";
  test::write_file(target, "127.0.0.1 localhost\n");

  const Status status = replace_file_through(target, dir / "hosts.tmp", "changed\n", ReplaceFaults{GetParam().step});

  ASSERT_FALSE(status);
  EXPECT_EQ(test::read_file(target), "127.0.0.1 localhost\n");
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"hosts"});
}

INSTANTIATE_TEST_SUITE_P(EachStep, ReplaceFault,
                         testing::Values(InjectedStep{ReplaceStep::create_temp, "create temporary file for"},
                                         InjectedStep{ReplaceStep::write, "write"},
                                         InjectedStep{ReplaceStep::flush, "flush"},
                                         InjectedStep{ReplaceStep::sync, "sync"},
                                         InjectedStep{ReplaceStep::rename, "rename"}));

TEST(ReplaceFileAtomically, ReplacesBytesAndKeepsMode) {
  TempDir dir;
  const auto target = dir / "session.json";
  test::write_file(target, "a much longer previous content that must not survive");
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);

  ASSERT_TRUE(replace_file_atomically(target, "{}"));

  EXPECT_EQ(test::read_file(target), "{}");
  struct stat info{};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"session.json"});
}

TEST(ReplaceFileAtomically, CreatesMissingFileWithEmptyContent) {
  TempDir dir;
  ASSERT_TRUE(replace_file_atomically(dir / "new", ""));
  EXPECT_EQ(test::read_file(dir / "new"), "");
}

TEST(ReplaceFileAtomically, MissingFolderNamesStepAndPath) {
  TempDir dir;
  const auto target = dir / "missing" / "file";
  const Status status = replace_file_atomically(target, "x");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "create temporary file for " + target.string() + ": No such file or directory (os error 2)");
}

TEST(ReplaceFileThrough, TruncatesStaleTemporaryAndRemovesIt) {
  TempDir dir;
  test::write_file(dir / "hosts", "old\n");
  test::write_file(dir / "hosts.tmp", "a stale temporary file, longer than the new bytes\n");

  ASSERT_TRUE(replace_file_through(dir / "hosts", dir / "hosts.tmp", "new\n"));

  EXPECT_EQ(test::read_file(dir / "hosts"), "new\n");
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"hosts"});
}

TEST(WriteFileInPlace, KeepsTheSameFileAndLeavesNoRecord) {
  TempDir dir;
  const auto target = dir / "hosts";
  test::write_file(target, "a longer previous text\n");
  struct stat before{};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);

  ASSERT_TRUE(write_file_in_place(target, dir / "hosts.redo", "short\n"));

  struct stat after{};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(test::read_file(target), "short\n");
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"hosts"});
  EXPECT_EQ(finish_in_place_write(target, dir / "hosts.redo"), false);
}

TEST(WriteFileInPlace, FailedWriteRestoresPreviousBytesAndDropsTheRecord) {
  TempDir dir;
  const auto target = dir / "hosts";
  test::write_file(target, "127.0.0.1 localhost\n");

  const Status status = write_file_in_place(target, dir / "hosts.redo", std::string(4096, 'x'), InPlaceFaults{true});

  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "write " + target.string() + ": Input/output error (os error 5)");
  EXPECT_EQ(test::read_file(target), "127.0.0.1 localhost\n");
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"hosts"});
}

// Killed between the write and the truncate: the old tail stays behind the new text, and the record that was
// synced before the write lets the next start finish it.
TEST(WriteFileInPlace, AWriteKilledBeforeItsTruncateIsFinishedFromTheRecord) {
  TempDir dir;
  const auto target = dir / "hosts";
  const auto redo = dir / "hosts.redo";
  test::write_file(target, "first line\nsecond, longer line\n");

  InPlaceFaults killed;
  killed.die_before_truncate = true;
  ASSERT_FALSE(write_file_in_place(target, redo, "new\n", killed));
  EXPECT_EQ(test::read_file(target), "new\nt line\nsecond, longer line\n");
  EXPECT_EQ(test::read_file(redo), "new\n");

  EXPECT_EQ(finish_in_place_write(target, redo), true);
  EXPECT_EQ(test::read_file(target), "new\n");
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"hosts"});
  EXPECT_EQ(finish_in_place_write(target, redo), false);
}

// A record that was being written when the process died is no record: its temporary file goes.
TEST(WriteFileInPlace, AHalfWrittenRecordIsIgnored) {
  TempDir dir;
  const auto target = dir / "hosts";
  test::write_file(target, "kept\n");
  test::write_file(dir / "hosts.redo.tmp", "half");
  EXPECT_EQ(finish_in_place_write(target, dir / "hosts.redo"), false);
  EXPECT_EQ(test::read_file(target), "kept\n");
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"hosts"});
}

TEST(ReadFile, ErrorNamesPathAndMissingFileIsNothing) {
  TempDir dir;
  const auto missing = dir / "nothing";
  const Result<std::string> bytes = read_file(missing);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(), "read " + missing.string() + ": No such file or directory (os error 2)");

  const Result<std::optional<std::string>> maybe = read_file_if_exists(missing);
  ASSERT_TRUE(maybe);
  EXPECT_FALSE(maybe->has_value());

  test::write_file(dir / "present", "a\0b"s);
  EXPECT_EQ(read_file(dir / "present").value(), "a\0b"s);
  EXPECT_EQ(read_file_if_exists(dir / "present").value(), "a\0b"s);

  const Result<std::string> folder = read_file(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "read " + dir.path().string() + ": Is a directory (os error 21)");
}

}  // namespace
}  // namespace tallowen::platform
