/*
 * Exercises the file writers against real files in a temporary folder: replacement through a
 * renamed temporary, in-place writing backed by a redo record, and the setting aside of damaged
 * files. Faults passed in as arguments make a chosen step fail or stop the write halfway, after
 * which the tests read back the bytes and often list the folder, so a leftover temporary or record
 * shows as an extra name. The in-place tests run in two phases: write_file_in_place is cut short,
 * then finish_in_place_write plays the next start and reports what it found.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/atomic_file.hpp"
#include "platform/clock.hpp"
#include "support/scoped_env.hpp"
#include "support/test_env.hpp"

namespace tallowen::platform {
namespace {

using tallowen::test::TempDir;
using namespace std::string_literals;

// Directory iteration has no defined order, so the names are sorted to let callers compare against
// a literal list. Such a comparison catches unexpected files as well as missing ones.
std::vector<std::string> folder_entries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Pairs a step that is made to fail with the words its error starts with; the path and the
// system's error text are appended by the test.
struct InjectedStep {
  ReplaceStep step;
  const char* text;
};

class ReplaceFault : public testing::TestWithParam<InjectedStep> {};

TEST_P(ReplaceFault, LeavesPreviousFileAndNoTemporary) {
  TempDir dir;
  const auto target = dir / "state.json";
  // The s suffix keeps the bytes behind the NUL, which a plain C string would lose. With the CRLF
  // they show that the old file survives byte for byte.
  const std::string previous = "old\r\nbytes\0with nul"s;
  test::write_file(target, previous);

  // The injected failure surfaces as EIO, number 5 on Linux, so one expected ending serves all
  // five steps and only the leading words differ.
  const Status status = replace_file_atomically(target, "new bytes", ReplaceFaults{GetParam().step});

  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), std::string(GetParam().text) + " " + target.string() + ": Input/output error (os error 5)");
  EXPECT_EQ(test::read_file(target), previous);
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"state.json"});
}

// Here the caller picks the temporary's name, so cleanup has to work on that given path too. The
// wording of the error is left to the test above.
TEST_P(ReplaceFault, FixedTemporaryIsRemovedToo) {
  TempDir dir;
  const auto target = dir / "hosts";
  test::write_file(target, "127.0.0.1 localhost\n");

  const Status status = replace_file_through(target, dir / "hosts.tmp", "changed\n", ReplaceFaults{GetParam().step});

  ASSERT_FALSE(status);
  EXPECT_EQ(test::read_file(target), "127.0.0.1 localhost\n");
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"hosts"});
}

// The create_temp row fails before there is a temporary to clean up, and the rename row fails when
// it is completely written. Between them the rows cover cleanup at each stage.
INSTANTIATE_TEST_SUITE_P(EachStep, ReplaceFault,
                         testing::Values(InjectedStep{ReplaceStep::create_temp, "create temporary file for"},
                                         InjectedStep{ReplaceStep::write, "write"},
                                         InjectedStep{ReplaceStep::flush, "flush"},
                                         InjectedStep{ReplaceStep::sync, "sync"},
                                         InjectedStep{ReplaceStep::rename, "rename"}));

TEST(ReplaceFileAtomically, ReplacesBytesAndKeepsMode) {
  TempDir dir;
  const auto target = dir / "session.json";
  // Longer than the two new bytes, so a tail left by writing over the old content would show up in
  // the comparison below.
  test::write_file(target, "a much longer previous content that must not survive");
  // The mode is set explicitly, which keeps the umask out of the result. The bytes arrive in a new
  // file, so the old mode has to be carried over to it.
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);

  ASSERT_TRUE(replace_file_atomically(target, "{}"));

  EXPECT_EQ(test::read_file(target), "{}");
  struct stat info{};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // The mask drops the file type bits from st_mode and keeps the permission, setuid, setgid and
  // sticky bits.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"session.json"});
}

// Neither an absent target, which has no mode to carry over, nor zero bytes of content counts as
// an error.
TEST(ReplaceFileAtomically, CreatesMissingFileWithEmptyContent) {
  TempDir dir;
  ASSERT_TRUE(replace_file_atomically(dir / "new", ""));
  EXPECT_EQ(test::read_file(dir / "new"), "");
}

// With no folder to hold it, the temporary cannot be created, so that is the step reported. The
// message names the target the caller asked for and not the temporary's path.
TEST(ReplaceFileAtomically, MissingFolderNamesStepAndPath) {
  TempDir dir;
  const auto target = dir / "missing" / "file";
  const Status status = replace_file_atomically(target, "x");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "create temporary file for " + target.string() + ": No such file or directory (os error 2)");
}

// A temporary left by an earlier run must not block the write. Its text is longer than the four
// new bytes, so without truncation its tail would be renamed into the target.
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
  // An equal inode number proves that the file was rewritten and not replaced by a rename. The new
  // text is also shorter than the old, so the truncate is needed for the comparison below to hold.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(test::read_file(target), "short\n");
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"hosts"});
  EXPECT_EQ(finish_in_place_write(target, dir / "hosts.redo"), InPlaceRecord::none);
}

// Unlike a kill, a failed write leaves the process alive to undo it: the old bytes are put back
// before the call returns. Nothing remains for a later start to finish, hence no record in the
// folder.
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
// synced before the write lets the next start finish it. The record holds only what the write changes: nothing
// of the lines before the first byte that changes.
TEST(WriteFileInPlace, AWriteKilledBeforeItsTruncateIsFinishedFromTheRecord) {
  TempDir dir;
  const auto target = dir / "hosts";
  const auto redo = dir / "hosts.redo";
  // Both texts begin with these lines, so the first byte that changes lies behind them and the
  // record has no need to hold them.
  const std::string users = "127.0.0.1 localhost\n# the user's own line\n";
  test::write_file(target, users + "first line\nsecond, longer line\n");

  InPlaceFaults killed;
  // Makes the call return failure with the torn file and its record both left on disk, which is
  // the state a kill at that point would leave.
  killed.die_before_truncate = true;
  ASSERT_FALSE(write_file_in_place(target, redo, users + "new\n", killed));
  // The four bytes of "new\n" cover "firs" of "first line", so the file goes on with "t line" and
  // the old second line.
  EXPECT_EQ(test::read_file(target), users + "new\nt line\nsecond, longer line\n");
  EXPECT_EQ(test::read_file(redo).find("the user's own line"), std::string::npos) << test::read_file(redo);

  EXPECT_EQ(finish_in_place_write(target, redo), InPlaceRecord::finished);
  EXPECT_EQ(test::read_file(target), users + "new\n");
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"hosts"});
  EXPECT_EQ(finish_in_place_write(target, redo), InPlaceRecord::none);
}

// The record is applied only to the file as the cut left it: a file changed since, or another file in its place,
// is left as it is and the record kept for the caller's own repair, never replayed over it.
TEST(WriteFileInPlace, ARecordIsNeverReplayedOverAFileChangedSinceTheCut) {
  const std::string before = "127.0.0.1 localhost\nold block, long enough to leave a tail\n";
  const std::string after = "127.0.0.1 localhost\nnew block\n";
  // Each row alters the torn file in a different way between the cut and the recovery.
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path&)> change;
  } table[] = {
      {"a line appended", [](const std::filesystem::path& file) {
         test::write_file(file, test::read_file(file) + "10.0.0.9 printer.home\n");
       }},
      {"a line before the change edited", [](const std::filesystem::path& file) {
         // Both addresses are nine characters long, so the file keeps its length and the edit lies
         // in front of the bytes that the write changes. Comparing only the size or the rewritten
         // part would miss it.
         std::string text = test::read_file(file);
         text.replace(0, 9, "127.0.1.1");
         test::write_file(file, text);
       }},
      {"the same bytes in another file renamed over it", [](const std::filesystem::path& file) {
         // Only the identity of the file differs here, so comparing contents would not be enough
         // to refuse the record.
         test::write_file(file.string() + ".new", test::read_file(file));
         std::filesystem::rename(file, file.string() + ".old");  // kept: its inode is not given to the new file
         std::filesystem::rename(file.string() + ".new", file);
       }},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const auto target = dir / "hosts";
    const auto redo = dir / "hosts.redo";
    test::write_file(target, before);
    InPlaceFaults killed;
    killed.die_before_truncate = true;
    ASSERT_FALSE(write_file_in_place(target, redo, after, killed));
    row.change(target);
    const std::string changed = test::read_file(target);

    EXPECT_EQ(finish_in_place_write(target, redo), InPlaceRecord::stale);
    EXPECT_EQ(test::read_file(target), changed);
    EXPECT_TRUE(std::filesystem::exists(redo));
    // A stale record stays until the caller drops it. Once it is gone, the next start has nothing
    // to finish and reports none.
    ASSERT_TRUE(drop_in_place_record(redo));
    EXPECT_EQ(finish_in_place_write(target, redo), InPlaceRecord::none);
  }
}

// Cut anywhere in its write, the file is still the torn one and is finished.
TEST(WriteFileInPlace, ACutAtAnyByteOfTheWriteIsFinished) {
  const std::string before = "kept\nold text that is longer than the new one\n";
  const std::string after = "kept\nnew text\n";
  // The 5 is the length of the shared "kept\n", which leaves nine bytes of new text and so ten
  // cuts. At 0 the file is still the old one; at 9 the new text is complete and only the old tail
  // has to go.
  for (std::size_t written = 0; written <= after.size() - 5; ++written) {
    SCOPED_TRACE(written);
    TempDir dir;
    const auto target = dir / "hosts";
    const auto redo = dir / "hosts.redo";
    test::write_file(target, before);
    InPlaceFaults killed;
    killed.die_before_truncate = true;
    ASSERT_FALSE(write_file_in_place(target, redo, after, killed));
    // The cut as the kernel may leave it: only the first bytes of the new text written.
    test::write_file(target, after.substr(0, 5 + written) + before.substr(5 + written));
    EXPECT_EQ(finish_in_place_write(target, redo), InPlaceRecord::finished);
    EXPECT_EQ(test::read_file(target), after);
  }
}

// A record that was being written when the process died is no record: its temporary file goes.
TEST(WriteFileInPlace, AHalfWrittenRecordIsIgnored) {
  TempDir dir;
  const auto target = dir / "hosts";
  test::write_file(target, "kept\n");
  // The record is built under its own name plus ".tmp", so a file found there was never completed
  // and must not be applied.
  test::write_file(dir / "hosts.redo.tmp", "half");
  EXPECT_EQ(finish_in_place_write(target, dir / "hosts.redo"), InPlaceRecord::none);
  EXPECT_EQ(test::read_file(target), "kept\n");
  EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"hosts"});
}

// A damaged file is kept beside it under its time, never over an earlier copy; the file itself stays (a copy)
// or goes (moved aside).
TEST(DamagedFiles, EachCopyGetsANameOfItsOwnByTime) {
  TempDir dir;
  // The clock stands still until it is advanced, so the first two copies fall in the same second
  // and compete for one name.
  test::ScopedClock time(1'768'809'600'000);  // 2026-01-19 08:00:00 UTC
  const auto file = dir / "state.json";
  test::write_file(file, "first damage");
  const Result<std::filesystem::path> first = keep_damaged_copy(file);
  test::write_file(file, "second damage");
  const Result<std::filesystem::path> second = keep_damaged_copy(file);
  // The stamp counts whole seconds, so one second more gives a fresh name without a number.
  time.clock().advance_ms(1000);
  const Result<std::filesystem::path> moved = move_damaged_file(file);

  ASSERT_TRUE(first && second && moved);
  EXPECT_EQ(*first, dir / "state.json.bad-20260119T080000Z");
  EXPECT_EQ(*second, dir / "state.json.bad-20260119T080000Z-2");
  EXPECT_EQ(*moved, dir / "state.json.bad-20260119T080001Z");
  EXPECT_EQ(test::read_file(*first), "first damage");
  EXPECT_EQ(test::read_file(*second), "second damage");
  // The second copy left the original in place, so the move carries the same bytes once more.
  EXPECT_EQ(test::read_file(*moved), "second damage");
  EXPECT_FALSE(std::filesystem::exists(file));
}

// The name a damaged file will have can be known before it moves: the first free one (a link counts as taken),
// and the move to it never replaces a file that took the name meanwhile.
TEST(DamagedFiles, TheNameChosenFirstIsTheOneTheFileMovesTo) {
  TempDir dir;
  test::ScopedClock time(1'768'809'600'000);  // 2026-01-19 08:00:00 UTC
  const auto file = dir / "tallowen.db";
  test::write_file(file, "damaged");
  test::write_file(dir / "tallowen.db.bad-20260119T080000Z", "earlier copy");
  // The link points at nothing, so an existence check that follows links would call this name
  // free. It has to count as taken, which makes -3 the first free name.
  std::filesystem::create_symlink("nowhere", dir / "tallowen.db.bad-20260119T080000Z-2");
  const Result<std::filesystem::path> name = free_damaged_name(file);
  ASSERT_TRUE(name) << name.error();
  EXPECT_EQ(*name, dir / "tallowen.db.bad-20260119T080000Z-3");
  EXPECT_TRUE(std::filesystem::exists(file));

  // A plain rename would silently replace the earlier copy; this move has to fail with EEXIST and
  // leave both files as they were.
  const Status taken = move_damaged_file_to(file, dir / "tallowen.db.bad-20260119T080000Z");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "set aside " + file.string() + ": File exists (os error 17)");
  EXPECT_EQ(test::read_file(dir / "tallowen.db.bad-20260119T080000Z"), "earlier copy");
  ASSERT_TRUE(move_damaged_file_to(file, *name));
  EXPECT_EQ(test::read_file(*name), "damaged");
  EXPECT_FALSE(std::filesystem::exists(file));
}

// The two readers differ only in how they treat an absent file: read_file reports an error, while
// read_file_if_exists succeeds with an empty optional, so callers can tell absence from a failed
// read.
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

  // Linux lets a folder be opened for reading and refuses only the read itself with EISDIR, so an
  // error at that later stage must be reported too.
  const Result<std::string> folder = read_file(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "read " + dir.path().string() + ": Is a directory (os error 21)");
}

}  // namespace
}  // namespace tallowen::platform
