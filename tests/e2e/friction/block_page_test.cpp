// The shipped block page in Debian's Chromium: a hostile "#site=" value is shown as text, never as markup, and
// the page is drawn in both colour schemes (screenshots kept as test artifacts).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/child.hpp"
#include "platform/url.hpp"
#include "support/test_env.hpp"

namespace tallowen::friction {
namespace {

using tallowen::test::shipped_block_page;
using tallowen::test::TempDir;

// Percent-encoded, so the whole value stays inside the URL fragment; decoded, it is an image tag
// whose onerror would call alert(1), then a bold element.
constexpr const char* kHostileSite = "%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E%3Cb%3Ebold%3C%2Fb%3E";

// The fragment is appended after the path's conversion, so its # starts a fragment and is not
// taken as part of the file name.
std::string block_page_address() {
  const auto page = shipped_block_page();
  return tallowen::platform::file_url_from_path(page.string()).value() + "#site=" + kHostileSite;
}

// Runs headless Chromium with the arguments and gives its standard output.
std::string run_chromium(const std::filesystem::path& chromium, const TempDir& dir,
                         const std::vector<std::string>& arguments) {
  tallowen::platform::ChildRequest request;
  // The profile lives in the test's temporary directory, apart from the user's own; the fixed
  // window size keeps the two screenshots comparable.
  request.argv = {chromium.string(), "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                  "--user-data-dir=" + (dir / "profile").string(), "--window-size=1000,640"};
  request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
  request.time_limit = std::chrono::seconds(60);
  auto result = tallowen::platform::run_child(request);
  // ASSERT_* needs a void function, so a failed launch is recorded here and the caller gets an
  // empty string.
  EXPECT_TRUE(result.has_value()) << result.error();
  if (!result) return {};
  EXPECT_EQ(result->exit_code, 0) << result->stderr_bytes;
  return result->stdout_bytes;
}

TEST(BlockPage, ShowsAHostileSiteAsTextInBothSchemes) {
  const auto chromium = tallowen::platform::find_program("chromium");
  if (!chromium) GTEST_SKIP() << "Debian's chromium is not installed";
  TempDir dir;

  const std::string dom = run_chromium(*chromium, dir, {"--dump-dom", block_page_address()});
  // The dump serialises the parsed DOM: angle brackets held as text come out as entities, while an
  // injected element would keep raw ones.
  EXPECT_NE(dom.find("id=\"site\">&lt;img src=x onerror=alert(1)&gt;&lt;b&gt;bold&lt;/b&gt;</div>"), std::string::npos)
      << dom;
  // These search the whole dump, so the shipped page itself must hold no image or plain bold tag
  // either.
  EXPECT_EQ(dom.find("<img"), std::string::npos);
  EXPECT_EQ(dom.find("<b>"), std::string::npos);

  const auto artifacts = test::build_path("artifacts/friction");
  std::filesystem::create_directories(artifacts);
  for (const std::string scheme : {"light", "dark"}) {
    const auto shot = artifacts / ("block-page-" + scheme + ".png");
    // Artifacts outlive a run; without this, an old screenshot could satisfy the existence check
    // below.
    std::filesystem::remove(shot);
    std::vector<std::string> arguments{"--screenshot=" + shot.string()};
    // Blink's preferred scheme: 0 dark, 1 light.
    arguments.push_back(std::string("--blink-settings=preferredColorScheme=") + (scheme == "dark" ? "0" : "1"));
    arguments.push_back(block_page_address());
    run_chromium(*chromium, dir, arguments);
    // Fatal, because file_size throws on a missing file.
    ASSERT_TRUE(std::filesystem::exists(shot)) << scheme;
    EXPECT_GT(std::filesystem::file_size(shot), 1000u) << scheme;
  }
  // Identical bytes would mean the scheme setting changed nothing in the drawing.
  EXPECT_NE(tallowen::test::read_file(artifacts / "block-page-light.png"),
            tallowen::test::read_file(artifacts / "block-page-dark.png"));
}

}  // namespace
}  // namespace tallowen::friction
