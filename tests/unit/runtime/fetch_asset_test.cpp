#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/assets.hpp"
#include "tallowen/config.hpp"

namespace {

using tallowen::runtime::EmbeddedAsset;

std::vector<std::uint8_t> brotli(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()));
  std::size_t size = out.size();
  const bool done = BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, text.size(),
                                          reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  EXPECT_TRUE(done);
  out.resize(size);
  return out;
}

std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// A small asset table built the way the generated one is: path, Brotli stream, decompressed size.
class Table {
 public:
  Table() = default;
  Table(const Table&) = delete;  // the entries point into this table's own storage
  Table(Table&&) = default;
  void add(std::string path, std::string content) {
    paths_.push_back(std::move(path));
    streams_.push_back(brotli(content));
    entries_.push_back({paths_.back(), streams_.back(), content.size()});
  }
  std::span<const EmbeddedAsset> entries() const { return entries_; }

 private:
  std::deque<std::string> paths_;  // deque: the entries point into these, so they must not move
  std::deque<std::vector<std::uint8_t>> streams_;
  std::vector<EmbeddedAsset> entries_;
};

const std::string kEntryPage = "<!doctype html><html><body><div id=\"root\"></div></body></html>";

Table site() {
  Table table;
  table.add("/index.html", kEntryPage);
  table.add("/about.html", "<!doctype html><p>about</p>");
  table.add("/docs/index.html", "<!doctype html><p>docs</p>");
  table.add("/assets/index-CSkJFL6m.js", "export const answer = 42;");
  table.add("/assets/index-CivhTgts.css", "body{margin:0}");
  table.add("/orvane-mark.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  table.add("/icon.png", "\x89PNG\r\n\x1a\npng bytes");
  table.add("/peep-applause.gif", "GIF89a gif bytes");
  table.add("/favicon.ico", std::string("\x00\x00\x01\x00", 4) + "ico bytes");
  table.add("/onboarding/clip.mp4", std::string("\x00\x00\x00\x18", 4) + "ftypisom mp4 bytes");
  table.add("/assets/figtree-latin.woff2", "wOF2 font bytes");
  table.add("/empty.txt", "");
  return table;
}

struct FetchCase {
  std::string request;
  std::string served;  // the content the answer must carry
  std::string mime_type;
};

void PrintTo(const FetchCase& c, std::ostream* os) { *os << "request=" << c.request; }

class FetchAsset : public testing::TestWithParam<FetchCase> {};

TEST_P(FetchAsset, AnswersTheFileOrTheEntryPage) {
  const FetchCase& c = GetParam();
  const Table table = site();
  auto asset = tallowen::runtime::fetch_asset(table.entries(), c.request);
  ASSERT_TRUE(asset.has_value()) << asset.error();
  EXPECT_EQ(as_text(asset->bytes), c.served);
  EXPECT_EQ(asset->mime_type, c.mime_type);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FetchAsset,
    testing::Values(
        FetchCase{"/", kEntryPage, "text/html"},                      // the bare origin
        FetchCase{"", kEntryPage, "text/html"},                       // no path at all
        FetchCase{"/index.html", kEntryPage, "text/html"},            // the entry page by name
        FetchCase{"/devices", kEntryPage, "text/html"},               // no such file: the entry page
        FetchCase{"/assets/missing-X.js", kEntryPage, "text/html"},   // an unknown file too
        FetchCase{"/about", "<!doctype html><p>about</p>", "text/html"},  // the ".html" fallback
        FetchCase{"/docs", "<!doctype html><p>docs</p>", "text/html"},    // the "/index.html" fallback
        FetchCase{"/docs/", kEntryPage, "text/html"},
        FetchCase{"/assets/index-CSkJFL6m.js", "export const answer = 42;", "text/javascript"},
        FetchCase{"assets/index-CSkJFL6m.js", "export const answer = 42;", "text/javascript"},
        FetchCase{"/assets/index-CivhTgts.css", "body{margin:0}", "text/css"},
        FetchCase{"/orvane-mark.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "image/svg+xml"},
        FetchCase{"/icon.png", "\x89PNG\r\n\x1a\npng bytes", "image/png"},
        FetchCase{"/peep-applause.gif", "GIF89a gif bytes", "image/gif"},
        FetchCase{"/favicon.ico", std::string("\x00\x00\x01\x00", 4) + "ico bytes", "image/vnd.microsoft.icon"},
        FetchCase{"/onboarding/clip.mp4", std::string("\x00\x00\x00\x18", 4) + "ftypisom mp4 bytes", "video/mp4"},
        FetchCase{"/assets/figtree-latin.woff2", "wOF2 font bytes", "font/woff2"},
        FetchCase{"/empty.txt", "", "text/plain"}));

struct MimeCase {
  std::string path;
  std::string content;
  std::string mime_type;
};

void PrintTo(const MimeCase& c, std::ostream* os) { *os << c.path << " -> " << c.mime_type; }

class MimeType : public testing::TestWithParam<MimeCase> {};

TEST_P(MimeType, FromTheNameElseFromTheContent) {
  const MimeCase& c = GetParam();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.content.data());
  EXPECT_EQ(tallowen::runtime::mime_type_for(c.path, {bytes, c.content.size()}), c.mime_type);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MimeType,
    testing::Values(MimeCase{"/a.html", "", "text/html"}, MimeCase{"/a.js", "", "text/javascript"},
                    MimeCase{"/a.mjs", "", "text/javascript"}, MimeCase{"/a.css", "<html>", "text/css"},
                    MimeCase{"/a.svg", "", "image/svg+xml"}, MimeCase{"/A.PNG", "", "image/png"},
                    MimeCase{"/a.gif", "", "image/gif"}, MimeCase{"/a.ico", "", "image/vnd.microsoft.icon"},
                    MimeCase{"/a.mp4", "", "video/mp4"}, MimeCase{"/a.woff2", "", "font/woff2"},
                    MimeCase{"/a.json", "", "application/json"},
                    // No telling extension: the content decides.
                    MimeCase{"/blob", "\x89PNG\r\n\x1a\n....", "image/png"},
                    MimeCase{"/blob", "GIF87a....", "image/gif"},
                    MimeCase{"/blob", std::string("\x00\x00\x01\x00\x01\x00", 6), "image/vnd.microsoft.icon"},
                    MimeCase{"/blob", std::string("\x00\x00\x00\x20", 4) + "ftypmp42", "video/mp4"},
                    MimeCase{"/blob", "\n  <!DOCTYPE html><html>", "text/html"},
                    MimeCase{"/blob", "<?xml version=\"1.0\"?>\n<svg/>", "image/svg+xml"},
                    MimeCase{"/blob", "plain bytes", "application/octet-stream"},
                    MimeCase{"/empty", "", "application/octet-stream"}));

TEST(FetchAssetFailure, NotFoundWithoutAnEntryPage) {
  Table table;
  table.add("/app.js", "1");
  auto asset = tallowen::runtime::fetch_asset(table.entries(), "/devices");
  ASSERT_FALSE(asset.has_value());
  EXPECT_EQ(asset.error(), "asset not found: /devices");
  EXPECT_FALSE(tallowen::runtime::fetch_asset({}, "/").has_value());
}

TEST(FetchAssetFailure, DamagedOrMisSizedStreamsFail) {
  const std::vector<std::uint8_t> garbage{0xff, 0xff, 0xff, 0xff};
  const EmbeddedAsset damaged{"/index.html", garbage, 10};
  auto asset = tallowen::runtime::fetch_asset(std::span(&damaged, 1), "/");
  ASSERT_FALSE(asset.has_value());
  EXPECT_EQ(asset.error(), "decompress asset /index.html: damaged Brotli stream or more than 10 bytes");

  const std::vector<std::uint8_t> stream = brotli("twelve bytes");
  const EmbeddedAsset too_big{"/a.txt", stream, 20};
  EXPECT_EQ(tallowen::runtime::decompress(too_big).error(), "decompress asset /a.txt: expected 20 bytes, got 12");
  const EmbeddedAsset too_small{"/a.txt", stream, 5};
  EXPECT_FALSE(tallowen::runtime::decompress(too_small).has_value());
}

TEST(CompiledConfiguration, IdentityVersionAndUpdateFeed) {
  EXPECT_STREQ(tallowen::config::kVersion, "0.3.53");
  const std::string endpoint = tallowen::config::kUpdateEndpoint;
  EXPECT_TRUE(endpoint.starts_with(tallowen::config::kServiceBaseUrl)) << endpoint;
  EXPECT_TRUE(endpoint.ends_with("/updates/{{target}}/{{arch}}/stable/{{current_version}}")) << endpoint;
  EXPECT_EQ(tallowen::config::kShippedPrograms.front(), "binaries/tallowen-blocker-service");
}

}  // namespace
