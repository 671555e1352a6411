// The icon helper: the desktop program started with --render-icons renders every icon of a call in that child
// (SVG included), answering each image on its own; a helper that cannot answer fails the images it left.
#include "platform/icon_helper.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/child.hpp"
#include "platform/linux/pixbuf/pixbuf_icon_renderer.hpp"
#include "support/test_env.hpp"

extern char** environ;

namespace tallowen::platform {
namespace {

using tallowen::test::built_program;
using tallowen::test::fixture_path;

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

// The width of a PNG image from its header (0 for anything else).
uint32_t png_width(const std::string& png) {
  if (!png.starts_with(kPngSignature) || png.size() < 24) return 0;
  uint32_t width = 0;
  for (std::size_t i = 16; i < 20; ++i) width = (width << 8) | static_cast<unsigned char>(png[i]);
  return width;
}

class IconHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(program)) << program << " is not built";
  }
  const std::filesystem::path program = built_program("tallowen");
};

TEST_F(IconHelper, TheProgramRendersEachImageOfOneCallInItsChild) {
  const std::filesystem::path svg = fixture_path("apps/system/icons/hicolor/scalable/apps/sample-painter.svg");
  const std::filesystem::path png = fixture_path("apps/system/icons/hicolor/48x48/apps/sample-editor.png");
  const std::filesystem::path missing = fixture_path("apps/no-such-icon.svg");
  const auto rendered = render_icons_with_program(program, {svg, missing, png}, 32);
  ASSERT_EQ(rendered.size(), 3u);
  ASSERT_TRUE(rendered[0]) << rendered[0].error();
  EXPECT_EQ(png_width(*rendered[0]), 32u);
  ASSERT_FALSE(rendered[1]);
  EXPECT_TRUE(rendered[1].error().starts_with("render " + missing.string() + ": ")) << rendered[1].error();
  ASSERT_TRUE(rendered[2]) << rendered[2].error();
  EXPECT_EQ(png_width(*rendered[2]), 32u);

  EXPECT_TRUE(render_icons_with_program(program, {}, 32).empty());
}

TEST_F(IconHelper, AHelperThatCannotAnswerFailsTheImagesItLeft) {
  const std::vector<std::filesystem::path> images = {
      fixture_path("apps/system/icons/hicolor/48x48/apps/sample-editor.png"),
      fixture_path("apps/system/icons/hicolor/scalable/apps/sample-painter.svg")};
  struct Case {
    std::filesystem::path program;
    std::string cause;
  };
  const Case cases[] = {
      {"/bin/false", "the icon helper failed"},
      {"/bin/true", "the icon helper gave no answer"},
      {"/bin/echo", "the icon helper gave no answer"},  // a line out of form
      {fixture_path("apps/no-such-program"), "run " + fixture_path("apps/no-such-program").string() + ": "},
  };
  for (const Case& c : cases) {
    const auto rendered = render_icons_with_program(c.program, images, 48);
    ASSERT_EQ(rendered.size(), images.size()) << c.program;
    for (std::size_t i = 0; i < images.size(); ++i) {
      ASSERT_FALSE(rendered[i]) << c.program;
      EXPECT_TRUE(rendered[i].error().starts_with("render " + images[i].string() + ": " + c.cause))
          << c.program << ": " << rendered[i].error();
    }
  }
}

TEST_F(IconHelper, OnlyRegularFilesWithinTheSizeLimitAreRead) {
  const tallowen::test::TempDir folder;
  const std::filesystem::path fifo = folder / "icon.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::filesystem::path big = folder / "big.svg";
  tallowen::test::write_file(big, std::string(kMaxIconBytes + 1, ' '));
  const std::filesystem::path png = fixture_path("apps/system/icons/hicolor/48x48/apps/sample-editor.png");
  // A FIFO nobody writes would hang the helper and /dev/zero would feed it for ever: both are refused unread.
  const auto rendered = render_icons_with_program(program, {fifo, "/dev/zero", big, png}, 32);
  ASSERT_EQ(rendered.size(), 4u);
  const std::string expected[] = {"render " + fifo.string() + ": not a regular file",
                                  "render /dev/zero: not a regular file",
                                  "render " + big.string() + ": larger than 8388608 bytes"};
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_FALSE(rendered[i]) << i;
    EXPECT_EQ(rendered[i].error(), expected[i]);
  }
  ASSERT_TRUE(rendered[3]) << rendered[3].error();
  EXPECT_EQ(png_width(*rendered[3]), 32u);
}

TEST_F(IconHelper, TheHelperBoundsItsOwnAddressSpace) {
  // The helper sets its limit before it reads the paths: it is looked at while it waits for them.
  int input[2] = {-1, -1};
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string path = program.string();
  std::string argument(kRenderIconsArgument);
  std::string size = "32";
  char* argv[] = {path.data(), argument.data(), size.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
#ifdef __SANITIZE_ADDRESS__
  // AddressSanitizer reserves terabytes of address space for itself: its builds leave the helper unbounded.
  const std::string expected = "unlimited";
#else
  const std::string expected = std::to_string(kIconHelperAddressSpace);
#endif
  const auto limit = [&] {
    std::istringstream limits(tallowen::test::read_file(fmt::format("/proc/{}/limits", pid)));
    for (std::string line; std::getline(limits, line);) {
      if (line.starts_with("Max address space")) {
        std::istringstream fields(line.substr(17));
        std::string soft;
        fields >> soft;
        return soft;
      }
    }
    return std::string();
  };
  // Looked at until the helper has set it, for at most 30 s.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool bounded = false;
  while (!(bounded = limit() == expected) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::close(input[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(bounded) << "the helper's address space: " << limit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(IconHelper, TheChildRefusesASizeOutOfRange) {
  for (const char* size : {"0", "1025", "-4", "48px", ""}) {
    ChildRequest request;
    request.argv = {program.string(), std::string(kRenderIconsArgument), size};
    auto child = run_child(request);
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(child->exit_code, 2) << size;
    EXPECT_TRUE(child->stdout_bytes.empty()) << size;
  }
}

}  // namespace
}  // namespace tallowen::platform
