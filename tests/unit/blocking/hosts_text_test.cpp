#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blocking/hosts.hpp"
#include "support/test_env.hpp"

namespace tallowen::blocking {
namespace {

using namespace std::string_literals;

const std::vector<std::string> kSites = {"video.test"};

// The block every golden file ends with: a carried root keeps it to the name and its "www." form.
std::string golden_block() { return hosts_block_lines(kSites, kSites).text; }

std::string fixture(const std::string& name) {
  const auto path = tallowen::test::fixture_path("hosts/" + name);
  return std::filesystem::exists(path) ? tallowen::test::read_file(path) : std::string();
}

TEST(HostsBlockLines, MarkersAndTwoLinesPerNameInByteOrder) {
  const HostsBlock block = hosts_block_lines(std::vector<std::string>{"B.test", "a.test"}, {});
  EXPECT_EQ(block.text.substr(0, BEGIN_MARKER.size() + 1), std::string(BEGIN_MARKER) + "\n");
  EXPECT_NE(block.text.find("0.0.0.0 a.test\n:: a.test\n"), std::string::npos);
  EXPECT_LT(block.text.find("0.0.0.0 b.test\n"), block.text.find("0.0.0.0 m.a.test\n"));
  EXPECT_TRUE(block.text.ends_with("0.0.0.0 www.b.test\n:: www.b.test\n# END TALLOWEN\n"));
  EXPECT_TRUE(block.left_out.empty());
}

TEST(HostsBlockLines, SchemesAreStrippedAndNothingLeftGivesOnlyMarkers) {
  EXPECT_EQ(hosts_block_lines(std::vector<std::string>{"  https://https://video.test "}, kSites).text, golden_block());
  EXPECT_EQ(hosts_block_lines(std::vector<std::string>{"", "   ", "https://"}, {}).text,
            std::string(BEGIN_MARKER) + "\n" + std::string(END_MARKER) + "\n");
}

struct GoldenCase {
  const char* name;
  std::size_t blocks_found;
  std::size_t foreign_kept;
  bool repaired_unclosed;
};

class RenderGolden : public testing::TestWithParam<GoldenCase> {};

TEST_P(RenderGolden, MatchesFixtureBytes) {
  const GoldenCase& golden = GetParam();
  const std::string input = fixture(std::string(golden.name) + ".in");
  const HostsResult<RenderedHosts> rendered = render_hosts_text(input, golden_block());
  ASSERT_TRUE(rendered) << rendered.error().text();
  EXPECT_EQ(rendered->text, fixture(std::string(golden.name) + ".out"));
  EXPECT_EQ(rendered->blocks_found, golden.blocks_found);
  EXPECT_EQ(rendered->foreign_kept, golden.foreign_kept);
  EXPECT_EQ(rendered->repaired_unclosed, golden.repaired_unclosed);

  // Rendering the result again changes nothing and finds exactly our one block.
  const HostsResult<RenderedHosts> again = render_hosts_text(rendered->text, golden_block());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->text, rendered->text);
  EXPECT_EQ(again->blocks_found, 1u);
  EXPECT_FALSE(again->repaired_unclosed);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RenderGolden,
                         testing::Values(GoldenCase{"missing", 0, 0, false}, GoldenCase{"crlf", 0, 0, false},
                                         GoldenCase{"no_final_line_feed", 0, 0, false},
                                         GoldenCase{"two_blocks", 2, 0, false},
                                         GoldenCase{"unclosed_block", 0, 3, true},
                                         GoldenCase{"indented_marker", 1, 0, false},
                                         GoldenCase{"trailing_white_space", 0, 0, false}),
                         [](const testing::TestParamInfo<GoldenCase>& param) { return std::string(param.param.name); });

class RenderUtf16 : public testing::TestWithParam<const char*> {};

TEST_P(RenderUtf16, IsRefusedWithAndWithoutBlock) {
  const std::string input = fixture(GetParam());
  ASSERT_FALSE(input.empty());
  for (const std::optional<std::string>& block : {std::optional<std::string>(golden_block()), std::optional<std::string>()}) {
    const HostsResult<RenderedHosts> rendered = render_hosts_text(input, block);
    ASSERT_FALSE(rendered);
    EXPECT_EQ(rendered.error().kind, HostsError::Kind::Utf16);
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RenderUtf16, testing::Values("bom_ff_fe.in", "bom_fe_ff.in", "nul_byte.in"));

struct ClearCase {
  std::string input;
  std::string output;
  std::size_t blocks_found;
  std::size_t foreign_kept;
  bool repaired_unclosed;
};

TEST(RenderWithoutBlock, RemovesBlocksAndNormalisesTheEnd) {
  const std::string begin(BEGIN_MARKER), end(END_MARKER);
  const std::vector<ClearCase> cases = {
      {"", "", 0, 0, false},
      {"a\n", "a\n", 0, 0, false},
      {"a", "a\n", 0, 0, false},
      {"a\r\nb\r\n\r\n \t", "a\r\nb\r\n", 0, 0, false},
      {begin + "\n0.0.0.0 x.test\n" + end + "\n", "", 1, 0, false},
      {"a\n" + begin + "\n:: x.test\n" + end + "\nb\n", "a\nb\n", 1, 0, false},
      {"a\n" + begin + "\n:: x.test # " + end + "\n" + end + "\nb\n", "a\nb\n", 1, 0, false},  // mid-line marker
      {"a\n" + begin + "\n:: x.test\n\t " + end + "\nb\n", "a\nb\n", 1, 0, false},  // indented end line
      {"a\n" + begin + "\n:: x.test # " + end + "\nb", "a\nb\n", 0, 1, true},  // only a mid-line marker
      {"a\n" + begin, "a\n", 0, 0, true},                 // a begin line as the last line
      {"a\n" + begin + "\n", "a\n", 0, 0, true},
      {end + "\na\n", end + "\na\n", 0, 0, false},        // an end line alone is foreign
      {"a\n" + begin + "X\n0.0.0.0 x.test\nb\n" + begin + "\n\nc", "a\nb\nc\n", 0, 5, true},
  };
  for (const ClearCase& c : cases) {
    const HostsResult<RenderedHosts> rendered = render_hosts_text(c.input, std::nullopt);
    ASSERT_TRUE(rendered) << c.input;
    EXPECT_EQ(rendered->text, c.output) << c.input;
    EXPECT_EQ(rendered->blocks_found, c.blocks_found) << c.input;
    EXPECT_EQ(rendered->foreign_kept, c.foreign_kept) << c.input;
    EXPECT_EQ(rendered->repaired_unclosed, c.repaired_unclosed) << c.input;
  }
}

// A text with LF line endings in CRLF form.
std::string crlf(std::string_view text) {
  std::string out;
  for (const char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

// Every line outside a block stays where it stood, an empty line before the block too; only blank text at the
// end of the rest goes. Clearing gives that rest, writing appends one empty line and the block to it, and
// write, clear and write again change nothing more.
TEST(RenderWalk, EveryLineOutsideABlockStaysWhereItStood) {
  const std::string old_block = hosts_block_lines(std::vector<std::string>{"old.test"}, {}).text;
  const std::string block = golden_block();
  const struct {
    const char* name;
    std::string file;
    std::string cleared;
  } table[] = {
      {"at the start", old_block + "a\n", "a\n"},
      {"at the start, after an empty line", "\n" + old_block + "a\n", "\na\n"},
      {"in the middle", "a\n" + old_block + "b\n", "a\nb\n"},
      {"in the middle, after an empty line", "a\n\n" + old_block + "b\n", "a\n\nb\n"},
      {"in the middle, after blank lines", "a\n \n\t\n" + old_block + "b", "a\n \n\t\nb\n"},
      {"at the end", "a\n" + old_block, "a\n"},
      {"at the end, after an empty line", "a\n\n" + old_block, "a\n"},
      {"at the end, blank lines around it", "a\n\n\n" + old_block + "\n \n", "a\n"},
      {"CRLF, in the middle after an empty line", crlf("a\n\n" + old_block + "b\n"), "a\r\n\r\nb\r\n"},
      {"CRLF, at the end after an empty line", crlf("a\n\n" + old_block), "a\r\n"},
      {"two blocks, each after an empty line", "a\n\n" + old_block + "b\n\n" + old_block, "a\n\nb\n"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    const HostsResult<RenderedHosts> cleared = render_hosts_text(row.file, std::nullopt);
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->text, row.cleared);
    const std::string applied = render_hosts_text(row.file, block)->text;
    const bool crlf_file = row.file.find("\r\n") != std::string::npos;
    EXPECT_EQ(applied, row.cleared + (crlf_file ? crlf("\n" + block) : "\n" + block));

    // The block moves to the end and the text before it stays: clearing gives back the cleared file byte for
    // byte, and writing the block into that gives the same file again.
    EXPECT_EQ(render_hosts_text(applied, std::nullopt)->text, row.cleared);
    EXPECT_EQ(render_hosts_text(row.cleared, block)->text, applied);
    EXPECT_EQ(render_hosts_text(row.cleared, std::nullopt)->text, row.cleared);
  }
}

TEST(RenderWithBlock, EmptyFileGetsEmptyLineThenBlock) {
  const std::string block = hosts_block_lines({}, {}).text;
  EXPECT_EQ(render_hosts_text("", block).value().text, "\n" + block);
  EXPECT_EQ(render_hosts_text("\n\n  \n", block).value().text, "\n" + block);
}

// What an in-place write of a shorter block leaves when it is killed between its write and its truncate: the
// new text, then the rest of the old text from the new text's length on.
std::string torn(const std::string& new_text, const std::string& old_text) {
  return new_text + old_text.substr(std::min(new_text.size(), old_text.size()));
}

std::vector<std::string> many_sites(int count) {
  std::vector<std::string> sites;
  for (int n = 0; n < count; ++n) sites.push_back("site" + std::to_string(n) + ".test");
  return sites;
}

// Wherever the cut falls, the old block's tail is ours: clearing leaves exactly the user's lines, a new block
// replaces everything, and rendering again changes nothing.
TEST(RenderTornTail, EveryCutOfALongerBlockLeavesExactlyTheUsersLines) {
  for (const std::string& line_ending : {"\n"s, "\r\n"s}) {
    const auto ends = [&](std::string text) {
      if (line_ending == "\n") return text;
      std::string crlf;
      for (char c : text) crlf += c == '\n' ? line_ending : std::string(1, c);
      return crlf;
    };
    const std::string user = ends("127.0.0.1 localhost\n# my own line\n10.0.0.2 nas.home\n");
    const std::string old_text = render_hosts_text(user, hosts_block_lines(many_sites(8), {}).text)->text;
    for (std::size_t fewer = 0; fewer < 8; ++fewer) {
      const std::string new_text = render_hosts_text(user, hosts_block_lines(many_sites(fewer), {}).text)->text;
      const std::string file = torn(new_text, old_text);
      SCOPED_TRACE(file);
      const HostsResult<RenderedHosts> cleared = render_hosts_text(file, std::nullopt);
      ASSERT_TRUE(cleared);
      EXPECT_EQ(cleared->text, user);
      EXPECT_EQ(cleared->torn_tails, 1u);
      EXPECT_EQ(render_hosts_text(file, golden_block())->text, render_hosts_text(user, golden_block())->text);
    }
  }
}

TEST(RenderTornTail, PiecesOfOurLinesAndNothingElse) {
  const std::string user = "127.0.0.1 localhost\n";
  const std::string block = hosts_block_lines(std::vector<std::string>{"a.test"}, {}).text;
  const struct {
    std::string after_block;
    std::string cleared;
  } table[] = {
      {"ample.com\n:: www.example.com\n# END TALLOWEN\n", user},                  // the end of a host name
      {".0 www.example.com\n0.0.0.0 x.test\n# END TALLOWEN\n", user},            // the end of an address
      {" x.test\n# END TALLOWEN", user},                                              // no final line feed
      {"ND TALLOWEN\n", user},                                                       // the end of the end line
      {"\n:: x.test\n# END TALLOWEN\n", user},                                       // cut at a line's end
      {"# END TALLOWEN\n# END TALLOWEN\n", user},                                   // cut at the end line
      // Not a tail: the user's own lines stay, and so does the empty line before the block they now follow.
      {"0.0.0.0 ads.example\n", user + "\n0.0.0.0 ads.example\n"},                // no end line
      {"10.0.0.5 myserver\n# END TALLOWEN\n", user + "\n10.0.0.5 myserver\n# END TALLOWEN\n"},
      {"ample.com\n\n:: x.test\n# END TALLOWEN\n", user + "\nample.com\n\n:: x.test\n# END TALLOWEN\n"},
      {":: x.test\n# END TALLOWEN by hand\n", user + "\n:: x.test\n# END TALLOWEN by hand\n"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.after_block);
    const HostsResult<RenderedHosts> cleared = render_hosts_text(user + "\n" + block + row.after_block, std::nullopt);
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->text, row.cleared);
  }
}

TEST(HostsError, DisplayTexts) {
  EXPECT_EQ(HostsError::io("read /etc/hosts: Input/output error (os error 5)").text(),
            "io: read /etc/hosts: Input/output error (os error 5)");
  EXPECT_EQ(HostsError::not_admin("/etc/hosts").text(), "not running with admin rights — cannot write to /etc/hosts");
  EXPECT_EQ(HostsError::utf16().text(),
            "hosts file is UTF-16; refusing to rewrite it (sites not blocked until it is saved as ANSI or UTF-8)");
}

}  // namespace
}  // namespace tallowen::blocking
