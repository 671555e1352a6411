// One instance per user: the first claim holds the lock and listens; later claims hand their arguments and
// working directory over and end; the private folder is checked before it is used.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "shell/single_instance.hpp"
#include "support/test_env.hpp"

namespace tallowen::shell {
namespace {

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = dir_.path() / "instance";
    ::mkdir(folder_.c_str(), 0700);
  }

  // Waits (generously) for the first instance to have received `count` hand-overs.
  bool received(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return handovers_.size() >= count; });
  }

  void serve(SingleInstance& first) {
    first.serve([this](Handover handover) {
      std::lock_guard lock(mutex_);
      handovers_.push_back(std::move(handover));
      changed_.notify_all();
    });
  }

  tallowen::test::TempDir dir_;
  std::filesystem::path folder_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Handover> handovers_;
};

TEST_F(SingleInstanceTest, LaterStartsHandTheirArgumentsToTheFirst) {
  auto first = SingleInstance::claim(folder_, Handover{{}, "/"});
  ASSERT_TRUE(first) << first.error();
  ASSERT_NE(*first, nullptr);
  serve(**first);

  const Handover second{{"--autostart", "x y", "caf\xc3\xa9"}, "/tmp"};
  auto later = SingleInstance::claim(folder_, second);
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(*later, nullptr) << "the later start was handed over";
  const Handover third{{}, "/"};
  auto again = SingleInstance::claim(folder_, third);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, nullptr);

  ASSERT_TRUE(received(2));
  std::lock_guard lock(mutex_);
  EXPECT_EQ(handovers_, (std::vector<Handover>{second, third}));
}

TEST_F(SingleInstanceTest, TheNextStartAfterTheFirstEndedIsTheFirstAgain) {
  {
    auto first = SingleInstance::claim(folder_, Handover{});
    ASSERT_TRUE(first) << first.error();
    ASSERT_NE(*first, nullptr);
  }
  // A socket file left behind by a run that did not clean up is stale once the lock is free.
  std::ofstream(folder_ / "instance.sock") << "stale";
  auto next = SingleInstance::claim(folder_, Handover{});
  ASSERT_TRUE(next) << next.error();
  EXPECT_NE(*next, nullptr);
}

// SIGTERM and SIGINT still end the first instance, and take its socket with them: nothing is left in a folder
// that outlives the session (~/.cache without XDG_RUNTIME_DIR).
TEST_F(SingleInstanceTest, AStopSignalEndsTheFirstInstanceAndRemovesItsSocket) {
  for (const int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto first = SingleInstance::claim(folder_, Handover{});
      const char answer = first && *first ? 'y' : 'n';
      if (::write(ready[1], &answer, 1) != 1) ::_exit(3);
      while (true) ::pause();
    }
    ::close(ready[1]);
    char answer = 0;
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(answer, 'y');
    ASSERT_TRUE(std::filesystem::exists(folder_ / "instance.sock"));

    ASSERT_EQ(::kill(child, signal_number), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), signal_number);
    EXPECT_FALSE(std::filesystem::exists(folder_ / "instance.sock"));
    // The lock went with the process: the next start is the first again.
    auto next = SingleInstance::claim(folder_, Handover{});
    ASSERT_TRUE(next) << next.error();
    EXPECT_NE(*next, nullptr);
  }
}

TEST_F(SingleInstanceTest, TheFolderMustBeThisUsersPrivateFolder) {
  ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
  auto folder = instance_folder("app.tallowen.desktop");
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, dir_.path() / "app.tallowen.desktop");
  struct stat status{};
  ASSERT_EQ(::stat(folder->c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);

  ::chmod(folder->c_str(), 0755);
  auto open_to_others = instance_folder("app.tallowen.desktop");
  ASSERT_FALSE(open_to_others);
  EXPECT_NE(open_to_others.error().find("is not a private folder"), std::string::npos);

  std::filesystem::create_directory_symlink(*folder, dir_.path() / "link");
  auto linked = instance_folder("link");
  EXPECT_FALSE(linked);
}

}  // namespace
}  // namespace tallowen::shell
