// Removing the package leaves nothing running: the application and the local account service, each run here from
// a copy of its program, end once that copy is removed (the blocker service's own removal is tested with it). A
// copy put in its place by a rename, as an upgrade does, ends nothing.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/desktop_session.hpp"
#include "support/eventually.hpp"
#include "support/test_env.hpp"
#include "tallowen/config.hpp"

namespace tallowen::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A file's text, empty while it does not exist.
std::string text_so_far(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A copy of a built program in a folder of its own, as the package installs it.
class InstalledCopy {
 public:
  explicit InstalledCopy(const std::string& program) : path_(folder_.path() / program) {
    std::filesystem::copy_file(built_program(program), path_);
  }
  const std::filesystem::path& path() const { return path_; }

  // The running copy goes on when a new file is renamed over it (an upgrade's way), and ends with exit code 0
  // once it is removed, its log saying so ("program file … removed: `doing`").
  void expect_running_when_replaced_and_ended_when_removed(ChildProcess& running, const std::filesystem::path& log,
                                                           const std::string& doing) const {
    const std::filesystem::path next = folder_.path() / "next";
    std::filesystem::copy_file(path_, next);
    std::filesystem::rename(next, path_);
    std::this_thread::sleep_for(1500ms);  // beyond the second in which a file put back counts as replaced
    EXPECT_FALSE(running.exit_code().has_value()) << text_so_far(log);
    std::filesystem::remove(path_);
    EXPECT_EQ(running.wait_for_exit(60s), 0) << text_so_far(log);
    EXPECT_THAT(text_so_far(log), HasSubstr("program file " + path_.string() + " removed: " + doing));
  }

 private:
  TempDir folder_;
  std::filesystem::path path_;
};

TEST(ProgramRemoval, TheAccountServiceEndsOnceItsProgramFileIsRemoved) {
  const InstalledCopy program("tallowen-account-service");
  const TempDir run;
  const std::filesystem::path log = run.path() / "service.log";
  auto service = ChildProcess::spawn(
      {"/bin/sh", "-c", R"(exec "$0" --socket "$1" --in-memory >"$2" 2>&1)", program.path().string(),
       (run.path() / "service.sock").string(), log.string()},
      {});
  ASSERT_TRUE(service) << service.error();
  ASSERT_TRUE(eventually([&] { return text_so_far(log).contains("listening on"); })) << text_so_far(log);

  program.expect_running_when_replaced_and_ended_when_removed(**service, log, "stopping");
  EXPECT_FALSE(std::filesystem::exists(run.path() / "service.sock"));
}

TEST(ProgramRemoval, TheApplicationEndsOnceItsProgramFileIsRemoved) {
  if (!find_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  auto display = XvfbServer::start();
  ASSERT_TRUE(display) << display.error();
  const InstalledCopy program("tallowen");
  const TempDir home;
  for (const char* folder : {"data", "config", "state", "cache", "home", "runtime", "root/etc"})
    std::filesystem::create_directories(home.path() / folder);
  std::filesystem::permissions(home.path() / "runtime", std::filesystem::perms::owner_all);
  write_file(home.path() / "root" / "etc" / "hosts", "127.0.0.1 localhost\n");
  ChildProcess::Options environment;
  environment.set_env = {{"DISPLAY", (*display)->display()},
                         {"HOME", (home.path() / "home").string()},
                         {"XDG_DATA_HOME", (home.path() / "data").string()},
                         {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                         {"XDG_STATE_HOME", (home.path() / "state").string()},
                         {"XDG_CACHE_HOME", (home.path() / "cache").string()},
                         {"XDG_RUNTIME_DIR", (home.path() / "runtime").string()},
                         {"TALLOWEN_SYSROOT", (home.path() / "root").string()}};
  environment.unset_env = {"DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY"};
  auto application = ChildProcess::spawn({program.path().string(), "--account-service=http://127.0.0.1:9"}, environment);
  ASSERT_TRUE(application) << application.error();
  const std::filesystem::path log = home.path() / "state" / "tallowen" / "tallowen.log";
  ASSERT_TRUE(eventually([&] { return text_so_far(log).contains("session tick loop starting"); })) << text_so_far(log);

  program.expect_running_when_replaced_and_ended_when_removed(**application, log, "ending");
}

}  // namespace
}  // namespace tallowen::test
