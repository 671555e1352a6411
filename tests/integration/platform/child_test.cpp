#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <sys/wait.h>

#include "platform/child.hpp"
#include "support/test_env.hpp"

namespace tallowen::platform {
namespace {

using namespace std::chrono_literals;

ChildResult run(std::vector<std::string> argv, std::string stdin_bytes = {},
                std::chrono::milliseconds limit = std::chrono::milliseconds(30'000)) {
  Result<ChildResult> result = run_child(ChildRequest{std::move(argv), std::move(stdin_bytes), limit});
  EXPECT_TRUE(result) << result.error();
  return result.value_or(ChildResult{});
}

TEST(RunChild, ReportsExitCode) {
  const ChildResult result = run({"sh", "-c", "exit 7"});
  EXPECT_EQ(result.exit_code, 7);
  EXPECT_FALSE(result.term_signal);
  EXPECT_FALSE(result.timed_out);
}

TEST(RunChild, CapturesOutputAndErrorSeparately) {
  const ChildResult result = run({"sh", "-c", "echo out; echo err >&2"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.stdout_bytes, "out\n");
  EXPECT_EQ(result.stderr_bytes, "err\n");
}

TEST(RunChild, ChattyChildOnBothStreamsDoesNotDeadlock) {
  // Far more than a pipe buffer on each stream, the error stream first.
  const ChildResult result = run({"sh", "-c", "head -c 1000000 /dev/zero >&2; head -c 700000 /dev/zero"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.stderr_bytes.size(), 1'000'000u);
  EXPECT_EQ(result.stdout_bytes.size(), 700'000u);
}

TEST(RunChild, PassesStandardInputThrough) {
  const std::string input = "hello\nworld";
  EXPECT_EQ(run({"cat"}, input).stdout_bytes, input);

  // Larger than the pipe buffers in both directions at once.
  const std::string big(2'000'000, 'q');
  const ChildResult echoed = run({"cat"}, big);
  EXPECT_EQ(echoed.exit_code, 0);
  EXPECT_EQ(echoed.stdout_bytes, big);
}

TEST(RunChild, ChildThatIgnoresItsInputDoesNotEndUs) {
  const ChildResult result = run({"true"}, std::string(1'000'000, 'x'));
  EXPECT_EQ(result.exit_code, 0);
}

TEST(RunChild, EmptyInputIsClosedAtOnce) {
  EXPECT_EQ(run({"sh", "-c", "cat; echo done"}).stdout_bytes, "done\n");
}

TEST(RunChild, KillsChildAtTimeLimit) {
  const ChildResult result = run({"sleep", "30"}, {}, 200ms);
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.term_signal, SIGKILL);
  EXPECT_FALSE(result.exit_code);
}

bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'Z' || line[close + 2] == 'X');
}

TEST(RunChild, TimeLimitKillsTheWholeProcessGroup) {
  // The limit leaves the shell time to start the grandchild and print its id even on a busy machine.
  const ChildResult result = run({"sh", "-c", "sleep 30 & echo $!; wait"}, {}, 3s);
  ASSERT_TRUE(result.timed_out);
  ASSERT_TRUE(result.stdout_bytes.ends_with("\n")) << "the shell printed no process id before the limit";
  const pid_t grandchild = std::stoi(result.stdout_bytes);
  // SIGKILL is delivered asynchronously: give the kernel a moment to end the grandchild.
  for (int i = 0; i < 500 && !process_gone(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(process_gone(grandchild));
}

TEST(RunChild, ReportsSignalDeath) {
  const ChildResult result = run({"sh", "-c", "kill -TERM $$"});
  EXPECT_EQ(result.term_signal, SIGTERM);
  EXPECT_FALSE(result.exit_code);
  EXPECT_FALSE(result.timed_out);
}

TEST(RunChild, MissingProgramFailsWithItsName) {
  const Result<ChildResult> on_path = run_child(ChildRequest{{"tallowen-no-such-program"}, {}, 1s});
  ASSERT_FALSE(on_path);
  EXPECT_EQ(on_path.error(), "run tallowen-no-such-program: No such file or directory (os error 2)");

  const Result<ChildResult> absolute = run_child(ChildRequest{{"/nonexistent/program"}, {}, 1s});
  ASSERT_FALSE(absolute);
  EXPECT_EQ(absolute.error(), "run /nonexistent/program: No such file or directory (os error 2)");
}

TEST(RunChild, ExecFailureIsReportedFromTheChild) {
  test::TempDir dir;
  const auto program = dir / "not-a-program";
  test::write_file(program, "neither ELF nor a script\n");
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);

  const Result<ChildResult> result = run_child(ChildRequest{{program.string()}, {}, 5s});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "run " + program.string() + ": Exec format error (os error 8)");
}

TEST(RunChild, ChildGetsOnlyTheStandardDescriptors) {
  // A descriptor opened without close-on-exec by someone else must not reach the child either.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  const ChildResult result = run({"sh", "-c", "ls /proc/$$/fd"});
  ::close(leaked);
  EXPECT_EQ(result.stdout_bytes, "0\n1\n2\n");
}

TEST(FindProgram, LooksUpPathOnlyForNamesWithoutSlash) {
  EXPECT_TRUE(find_program("sh"));
  EXPECT_FALSE(find_program("tallowen-no-such-program"));
  EXPECT_EQ(find_program("/bin/sh"), std::filesystem::path("/bin/sh"));
  EXPECT_FALSE(find_program(""));
}

}  // namespace
}  // namespace tallowen::platform

namespace tallowen::platform {
namespace {

// The process itself becomes the program: same process id, same environment, the arguments given, and no
// descriptor of before but the standard ones.
TEST(ExecInPlace, TheProcessBecomesTheProgram) {
  tallowen::test::TempDir folder;
  const std::string record = (folder.path() / "record").string();
  const int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  ASSERT_GE(leaked, 3);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("TALLOWEN_EXEC_PROBE", "kept", 1);
    const Status replaced = exec_in_place(
        {"/bin/sh", "-c",
         fmt::format("echo \"$$ $1 $TALLOWEN_EXEC_PROBE $(ls /proc/self/fd | wc -l)\" > '{}'", record), "sh",
         "--updated"});
    ::_exit(replaced ? 0 : 99);
  }
  ::close(leaked);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // 0, 1 and 2, and the one `ls` reads /proc/self/fd through.
  EXPECT_EQ(tallowen::test::read_file(record), fmt::format("{} --updated kept 4\n", pid));
}

TEST(ExecInPlace, AProgramThatCannotRunIsReported) {
  const Status replaced = exec_in_place({"/nonexistent/tallowen", "--updated"});
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(), "exec /nonexistent/tallowen: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tallowen::platform
