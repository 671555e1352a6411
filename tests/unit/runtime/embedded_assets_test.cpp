#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "runtime/assets.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path kDist = tallowen::test::source_path("web/dist");

// The files of the built front end this program was built from, as table paths.
std::set<std::string> built_files() {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(kDist)) {
    if (entry.is_regular_file()) files.insert("/" + fs::relative(entry.path(), kDist).generic_string());
  }
  return files;
}

class EmbeddedAssets : public testing::Test {
 protected:
  void SetUp() override {
    if (!fs::is_directory(kDist)) {
      ASSERT_TRUE(tallowen::runtime::embedded_assets().empty()) << "a table without a built front end";
      GTEST_SKIP() << "no built web front end at " << kDist << " (run npm run build in web/)";
    }
  }
};

TEST_F(EmbeddedAssets, EveryBuiltFileIsEmbeddedOnce) {
  std::set<std::string> embedded;
  for (const auto& asset : tallowen::runtime::embedded_assets()) {
    EXPECT_TRUE(embedded.insert(std::string(asset.path)).second) << "twice: " << asset.path;
  }
  EXPECT_EQ(embedded, built_files());
  EXPECT_TRUE(embedded.contains("/index.html"));
}

TEST_F(EmbeddedAssets, EveryFileRoundTripsThroughBrotli) {
  for (const auto& asset : tallowen::runtime::embedded_assets()) {
    auto bytes = tallowen::runtime::decompress(asset);
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    const std::string original = tallowen::test::read_file(kDist / std::string(asset.path.substr(1)));
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), original) << asset.path;
    EXPECT_LT(asset.compressed.size(), original.size() + 16) << asset.path;
  }
}

TEST_F(EmbeddedAssets, TheEntryPageAndEverythingItLoadsAreServed) {
  auto page = tallowen::runtime::fetch_asset("/");
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ(page->mime_type, "text/html");
  const std::string html(page->bytes.begin(), page->bytes.end());
  EXPECT_NE(html.find("<div id=\"root\"></div>"), std::string::npos);

  // Every file the entry page names is a real file of the table, served with its own type.
  const std::regex reference(R"re((?:src|href)="\.?(/assets/[^"]+)")re");
  int references = 0;
  for (std::sregex_iterator it(html.begin(), html.end(), reference), end; it != end; ++it, ++references) {
    const std::string path = (*it)[1];
    auto asset = tallowen::runtime::fetch_asset(path);
    ASSERT_TRUE(asset.has_value()) << asset.error();
    const std::string type = path.ends_with(".js") ? "text/javascript" : "text/css";
    EXPECT_EQ(asset->mime_type, type) << path;
    EXPECT_NE(std::string(asset->bytes.begin(), asset->bytes.end()), html) << path << " fell back to the page";
  }
  EXPECT_GE(references, 2) << "the page loads its bundle and its style sheet";
  // The web view keeps no finished response: a preloaded file would be fetched a second time when used.
  EXPECT_EQ(html.find("preload"), std::string::npos);
}

}  // namespace
