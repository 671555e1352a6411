// Fuzz target for the hosts-file renderer: any bytes either render or are refused as UTF-16; a rendered file
// ends with the block, and rendering it again changes nothing and finds exactly that one block.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blocking/hosts.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// Removing a block from the top of a file can bring a line that begins with the bytes of a byte-order mark
// to the front; such a text is then refused as UTF-16, as any file beginning so.
bool begins_like_utf16(std::string_view text) { return text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF"); }

// Rendering a rendered text again changes nothing (or refuses it for the reason above).
void check_stable(const std::string& text, std::optional<std::string_view> block, std::size_t blocks) {
  const tallowen::blocking::HostsResult<tallowen::blocking::RenderedHosts> again = tallowen::blocking::render_hosts_text(text, block);
  if (!again) {
    check(begins_like_utf16(text));
    return;
  }
  check(again->text == text && again->blocks_found == blocks && !again->repaired_unclosed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tallowen::blocking;
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  static const std::string block = hosts_block_lines(std::vector<std::string>{"video.test"}, {}).text;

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
  return 0;
}
