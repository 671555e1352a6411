// The leak suppressions of the GUI and end-to-end tests name the library functions that leak, never a whole
// library: a leak of ours made inside a GLib main-loop callback (whose stack runs through GLib), a GObject of
// ours among them, is still reported under them, where a line naming GLib itself would hide it.
#include <gtest/gtest.h>

#include <string>

#include "platform/child.hpp"
#include "support/test_env.hpp"

namespace tallowen::test {
namespace {

constexpr int kLeakExitCode = 23;

platform::ChildResult run_probe(const std::filesystem::path& suppressions) {
  const auto run = platform::run_child(platform::ChildRequest{
      {"env", "ASAN_OPTIONS=detect_leaks=1", "G_SLICE=always-malloc",
       "LSAN_OPTIONS=suppressions=" + suppressions.string() + ":fast_unwind_on_malloc=0:exitcode=" +
           std::to_string(kLeakExitCode),
       built_program("lsan_main_loop_probe").string()},
      {},
      std::chrono::seconds(60)});
  if (!run) throw std::runtime_error(run.error());
  return *run;
}

TEST(LeakSuppressions, OurLeakInsideAMainLoopCallbackIsReported) {
  const platform::ChildResult run = run_probe(source_path("tests/lsan_suppressions.txt"));
  EXPECT_EQ(run.exit_code, kLeakExitCode) << run.stderr_bytes;
  EXPECT_NE(run.stderr_bytes.find("Direct leak of 4242 byte(s) in 1 object(s)"), std::string::npos) << run.stderr_bytes;
  EXPECT_NE(run.stderr_bytes.find("leak_inside_main_loop_callback"), std::string::npos) << run.stderr_bytes;
  // The GObject is reported too: its stack runs through g_object_new, which no line names.
  EXPECT_NE(run.stderr_bytes.find(" in g_object_new "), std::string::npos) << run.stderr_bytes;
}

// Why the file names functions: a library named whole matches every frame of the stack, ours included.
TEST(LeakSuppressions, ALineNamingGlibWholeWouldHideIt) {
  TempDir dir;
  write_file(dir / "whole-library.txt", "leak:libglib-2.0.so\n");
  const platform::ChildResult run = run_probe(dir / "whole-library.txt");
  EXPECT_EQ(run.exit_code, 0) << run.stderr_bytes;
}

}  // namespace
}  // namespace tallowen::test
