// The three programs' --help and --version, as a user types them anywhere (no display, as root or not): the
// answer is on standard output with exit code 0, and nothing of the machine is needed or touched (a home
// folder, a system root and a runtime folder of their own stay empty: no data folder, no log, no instance lock).
// A switch a program does not take ends it with exit code 2 and the usage on standard error.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/child.hpp"
#include "support/test_env.hpp"
#include "tallowen/config.hpp"

namespace tallowen::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

bool empty_folder(const std::filesystem::path& folder) { return std::filesystem::is_empty(folder); }

struct ProgramRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs the built program with the argument in an environment of empty folders and without a desktop.
ProgramRun run_alone(const std::string& program, const std::string& argument, const TempDir& home, const TempDir& root,
              const TempDir& runtime) {
  const std::vector<std::string> argv = {"env",
                                         "-u", "DISPLAY",
                                         "-u", "WAYLAND_DISPLAY",
                                         "-u", "DBUS_SESSION_BUS_ADDRESS",
                                         "-u", "XDG_DATA_HOME",
                                         "-u", "XDG_STATE_HOME",
                                         "-u", "XDG_CONFIG_HOME",
                                         "-u", "ProgramData",
                                         "-u", "NOTIFY_SOCKET",
                                         "HOME=" + home.path().string(),
                                         "TALLOWEN_SYSROOT=" + root.path().string(),
                                         "XDG_RUNTIME_DIR=" + runtime.path().string(),
                                         built_program(program).string(),
                                         argument};
  auto ran = platform::run_child({argv, "", std::chrono::seconds(60)});
  if (!ran) return {-1, "", ran.error()};
  return {ran->exit_code.value_or(-1), ran->stdout_bytes, ran->stderr_bytes};
}

TEST(ProgramsCommandLine, HelpVersionAndUnknownSwitches) {
  const std::string version = config::kVersion;
  for (const std::string program : {"tallowen", "tallowen-blocker-service", "tallowen-account-service"}) {
    SCOPED_TRACE(program);
    const std::string usage = "usage: " + program + " [";
    const struct {
      std::string argument;
      int exit_code;
      std::string out_starts;
      std::string err_holds;
    } table[] = {
        {"--help", 0, usage, ""},
        {"--version", 0, program + " " + version + "\n", ""},
        {"--no-such-switch", 2, "", usage},
    };
    for (const auto& row : table) {
      SCOPED_TRACE(row.argument);
      const TempDir home, root, runtime;
      const ProgramRun run = run_alone(program, row.argument, home, root, runtime);
      EXPECT_EQ(run.exit_code, row.exit_code) << run.err;
      if (row.exit_code == 0) {
        EXPECT_THAT(run.out, StartsWith(row.out_starts));
        EXPECT_EQ(run.err, "");
      } else {
        EXPECT_EQ(run.out, "");
        EXPECT_THAT(run.err, HasSubstr(row.err_holds));
      }
      if (row.argument == "--version") {
        EXPECT_EQ(run.out, row.out_starts);
      }
      EXPECT_TRUE(empty_folder(home.path()));
      EXPECT_TRUE(empty_folder(root.path()));
      EXPECT_TRUE(empty_folder(runtime.path()));
    }
  }
}

// The help names every switch a user may give.
TEST(ProgramsCommandLine, TheHelpNamesEachSwitch) {
  const struct {
    std::string program;
    std::vector<std::string> switches;
  } table[] = {
      {"tallowen", {"--autostart", "--updated", "--help", "--version"}},
      {"tallowen-blocker-service",
       {"--service", "--stop", "--cleanup", "--cleanup-nrpt", "--sink-only", "--help", "--version"}},
      {"tallowen-account-service",
       {"--socket", "--port", "--max-devices", "--data-dir", "--in-memory", "--last-code", "--help", "--version"}},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.program);
    const TempDir home, root, runtime;
    const ProgramRun run = run_alone(row.program, "--help", home, root, runtime);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::string options = run.out.substr(run.out.find("\n\n"));
    for (const std::string& option : row.switches) EXPECT_THAT(options, HasSubstr("  " + option)) << run.out;
  }
}

}  // namespace
}  // namespace tallowen::test
