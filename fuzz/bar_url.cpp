// Fuzz target: the input is address-bar text as a browser shows it. It goes through the bar's address reading,
// the block-page test and the text hash; any broken invariant aborts.
#include "friction/address.hpp"
#include "friction/decision.hpp"
#include "platform/url.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

namespace friction = tallowen::friction;

void require(bool holds, const char* invariant, std::string_view subject) {
  if (holds) return;
  std::fprintf(stderr, "invariant broken: %s: \"%.*s\"\n", invariant, static_cast<int>(subject.size()),
               subject.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  require((friction::bar_text_hash(text) & 1) == 1, "bar hash is odd", text);
  friction::is_block_page_url(text, "file:///opt/tallowen/resources/blocked.html#site=example.com");
  friction::is_block_page_url(text, "https://orvane.example/blocked");

  // Web addresses serialise stably; other schemes are only ever compared, never rebuilt.
  if (auto url = tallowen::platform::parse_url(text); url && (url->scheme == "http" || url->scheme == "https")) {
    const std::string href = url->href();
    const auto again = tallowen::platform::parse_url(href);
    require(again.has_value(), "a serialised address parses again", href);
    require(again->href() == href, "serialising is stable", href);
  }

  const auto parsed = friction::parse_bar_url(text);
  if (!parsed) return 0;
  const std::string& host = parsed->url.host;
  require(parsed->url.scheme == "http" || parsed->url.scheme == "https", "web scheme", text);
  require(host.find('.') != std::string::npos, "dotted host", host);
  for (const char c : host) {
    require(!(c >= 'A' && c <= 'Z') && static_cast<unsigned char>(c) < 0x80, "ASCII lower-case host", host);
  }
  require(friction::same_web_url(text, text), "an address is itself", text);
  require(friction::bar_text_hash(text) == friction::bar_text_hash(parsed->url.href()),
          "the text and its address hash alike", text);
  return 0;
}
