// The icon helper: the desktop program started with --render-icons renders every icon of a call in that child
// (SVG included), answering each image on its own; a helper that cannot answer fails the images it left.
#include "platform/icon_helper.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/child.hpp"
#include "support/test_env.hpp"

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
