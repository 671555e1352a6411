// The program file watch: a removal is told once, a replacement (renamed over it, or written again at once) is
// not, and a file already gone (or whose folder is gone) is told after the second of grace.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "platform/program_file.hpp"
#include "support/test_env.hpp"

namespace tallowen::platform {
namespace {

class Removals {
 public:
  std::function<void()> hook() {
    return [this] {
      std::lock_guard lock(mutex_);
      ++count_;
      changed_.notify_all();
    };
  }
  // Waits until at least `count` were told, or the limit passed.
  bool wait_for(int count, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return count_ >= count; });
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

TEST(ProgramFileWatch, TellsARemovalButNotAReplacement) {
  tallowen::test::TempDir folder;
  const std::filesystem::path program = folder.path() / "tallowen-blocker-service";
  tallowen::test::write_file(program, "old");
  Removals removals;
  auto watch = watch_program_file(program, removals.hook());
  ASSERT_TRUE(watch) << watch.error();

  // An upgrade: the new file renamed over the old one; other files of the folder come and go.
  tallowen::test::write_file(folder.path() / "tallowen-blocker-service.dpkg-new", "new");
  std::filesystem::rename(folder.path() / "tallowen-blocker-service.dpkg-new", program);
  tallowen::test::write_file(folder.path() / "other", "x");
  std::filesystem::remove(folder.path() / "other");
  // `install` removes the old file and writes the new one under the name at once.
  std::filesystem::remove(program);
  tallowen::test::write_file(program, "installed");
  // A wrong answer would come one second after the removal: two are ample for it to show.
  EXPECT_FALSE(removals.wait_for(1, std::chrono::seconds(2)));
  std::filesystem::remove(program);
  EXPECT_TRUE(removals.wait_for(1));
}

TEST(ProgramFileWatch, AProgramAlreadyGoneIsTold) {
  tallowen::test::TempDir folder;
  for (const std::filesystem::path& program :
       {folder.path() / "missing", folder.path() / "no-folder" / "tallowen-blocker-service"}) {
    SCOPED_TRACE(program.string());
    Removals removals;
    auto watch = watch_program_file(program, removals.hook());
    ASSERT_TRUE(watch) << watch.error();
    EXPECT_TRUE(removals.wait_for(1));
  }
}

TEST(ProgramFileWatch, AFolderRemovedWithTheProgramIsARemoval) {
  tallowen::test::TempDir folder;
  const std::filesystem::path bin = folder.path() / "bin";
  const std::filesystem::path program = bin / "tallowen-blocker-service";
  tallowen::test::write_file(program, "x");
  Removals removals;
  auto watch = watch_program_file(program, removals.hook());
  ASSERT_TRUE(watch) << watch.error();
  std::filesystem::remove_all(bin);
  EXPECT_TRUE(removals.wait_for(1));
}

}  // namespace
}  // namespace tallowen::platform
