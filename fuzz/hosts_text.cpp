// Fuzz target for the hosts-file renderer. Any bytes either render or are refused as UTF-16; a rendered file
// ends with the block, and rendering it again changes nothing and finds exactly that one block. And the user's
// lines survive: the input without marker lines is the user's own text, which every step below keeps as it is
// (only white space at its very end is normalised): clearing it, adding a block and clearing that, replacing a
// longer block by a shorter one, the tear an in-place write leaves when it is killed before its truncate, and a
// block standing in the middle of it, which leaves with its own lines only.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blocking/hosts.hpp"

namespace {

using namespace tallowen::blocking;

void check(bool condition) {
  if (!condition) std::abort();
}

// Removing a block from the top of a file can bring a line that begins with the bytes of a byte-order mark
// to the front; such a text is then refused as UTF-16, as any file beginning so.
bool begins_like_utf16(std::string_view text) { return text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF"); }

// Rendering a rendered text again changes nothing (or refuses it for the reason above).
void check_stable(const std::string& text, std::optional<std::string_view> block, std::size_t blocks) {
  const HostsResult<RenderedHosts> again = render_hosts_text(text, block);
  if (!again) {
    check(begins_like_utf16(text));
    return;
  }
  check(again->text == text && again->blocks_found == blocks && !again->repaired_unclosed);
}

bool is_marker_line(std::string_view line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\f' ||
                           line.front() == '\r')) {
    line.remove_prefix(1);
  }
  return line.starts_with(BEGIN_MARKER) || line.starts_with(END_MARKER);
}

// The text without its marker lines: what no block of ours can be part of.
std::string users_own(std::string_view file) {
  std::string own;
  for (std::size_t start = 0; start <= file.size();) {
    const std::size_t line_feed = file.find('\n', start);
    const std::string_view line = file.substr(start, line_feed == std::string_view::npos ? std::string_view::npos
                                                                                         : line_feed - start + 1);
    if (!is_marker_line(line)) own.append(line);
    if (line_feed == std::string_view::npos) break;
    start = line_feed + 1;
  }
  return own;
}

// The user's text with its end normalised as the renderer does: trailing blanks and line ends dropped, one line
// ending added to a text that is not empty.
std::string normalised(std::string_view own) {
  const std::string_view line_ending = own.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  while (!own.empty() && (own.back() == ' ' || own.back() == '\t' || own.back() == '\r' || own.back() == '\n'))
    own.remove_suffix(1);
  std::string text(own);
  if (!text.empty()) text.append(line_ending);
  return text;
}

const std::string& block_of(int sites) {
  static const auto make = [](int count) {
    std::vector<std::string> names;
    for (int n = 0; n < count; ++n) names.push_back("site" + std::to_string(n) + ".test");
    return hosts_block_lines(names, {}).text;
  };
  static const std::string one = make(1), three = make(3), twenty = make(20);
  return sites == 1 ? one : sites == 3 ? three : twenty;
}

void check_users_lines_survive(std::string_view file) {
  const std::string own = users_own(file);
  const HostsResult<RenderedHosts> cleared = render_hosts_text(own, std::nullopt);
  if (!cleared) return;  // refused as UTF-16, with or without a block
  const std::string kept = normalised(own);
  check(cleared->text == kept);

  const HostsResult<RenderedHosts> longer = render_hosts_text(own, block_of(20));
  const HostsResult<RenderedHosts> shorter = render_hosts_text(longer->text, block_of(3));
  check(shorter && render_hosts_text(longer->text, std::nullopt)->text == kept);
  check(shorter->text.starts_with(kept) && shorter->blocks_found == 1);

  // Killed between its write and its truncate, the shorter text is followed by the rest of the longer one.
  const std::string torn = shorter->text + longer->text.substr(shorter->text.size());
  check(render_hosts_text(torn, std::nullopt)->text == kept);
  check(render_hosts_text(torn, block_of(3))->text == shorter->text);

  // A block put after the first half of the user's lines leaves exactly those lines, empty ones included. (A first
  // line after it that reads like the end of an end line is taken for what a cut-short write left.)
  std::size_t lines = 0;
  for (const char c : own) lines += c == '\n' ? 1 : 0;
  std::size_t split = 0;
  for (std::size_t seen = 0; seen < lines / 2; ++seen) split = own.find('\n', split) + 1;
  const std::string_view after = std::string_view(own).substr(split);
  const std::string_view next_line = after.substr(0, after.find('\n'));
  const std::string_view bare = next_line.ends_with('\r') ? next_line.substr(0, next_line.size() - 1) : next_line;
  if (!bare.empty() && END_MARKER.ends_with(bare)) return;
  const std::string inside = own.substr(0, split) + block_of(3) + std::string(after);
  check(render_hosts_text(inside, std::nullopt)->text == kept);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  const std::string& block = block_of(1);

  const HostsResult<RenderedHosts> cleared = render_hosts_text(file, std::nullopt);
  const HostsResult<RenderedHosts> applied = render_hosts_text(file, block);
  check(cleared.has_value() == applied.has_value());
  if (!applied) {
    check(applied.error().kind == HostsError::Kind::Utf16);
    return 0;
  }

  const bool crlf = applied->text.find("\r\n") != std::string::npos;
  check(applied->text.ends_with(std::string(END_MARKER) + (crlf ? "\r\n" : "\n")));

  check_stable(applied->text, block, 1);
  check_stable(cleared->text, std::nullopt, 0);
  check_users_lines_survive(file);
  return 0;
}
