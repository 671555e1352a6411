#include "blocking/domain.hpp"

#include "blocking/expand.hpp"
#include "platform/ascii.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <unordered_set>

namespace tallowen::blocking {
namespace {

// A UTF-8 code point is at most 4 bytes, so decoding never needs to look further than that from an end.
constexpr std::size_t kMaxSequence = 4;

bool leading_white_space(std::string_view text, std::size_t& length) {
  const auto window = static_cast<int32_t>(std::min(text.size(), kMaxSequence));
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t index = 0;
  UChar32 c = 0;
  U8_NEXT(bytes, index, window, c);
  length = static_cast<std::size_t>(index);
  return c >= 0 && u_isUWhiteSpace(c);
}

bool trailing_white_space(std::string_view text, std::size_t& length) {
  const auto window = static_cast<int32_t>(std::min(text.size(), kMaxSequence));
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data() + text.size() - static_cast<std::size_t>(window));
  int32_t index = window;
  UChar32 c = 0;
  U8_PREV(bytes, 0, index, c);
  length = static_cast<std::size_t>(window - index);
  return c >= 0 && u_isUWhiteSpace(c);
}

void remove_prefix_if(std::string& text, std::string_view prefix) {
  if (text.starts_with(prefix)) text.erase(0, prefix.size());
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t length = 0;
  while (!text.empty() && leading_white_space(text, length)) text.remove_prefix(length);
  while (!text.empty() && trailing_white_space(text, length)) text.remove_suffix(length);
  return text;
}

std::optional<std::string> normalize_host(std::string_view site) {
  std::string host = platform::ascii_lower(trim_white_space(site));
  // One scheme only: a second one behind the first stays and makes the name invalid.
  if (host.starts_with("https://")) {
    host.erase(0, 8);
  } else {
    remove_prefix_if(host, "http://");
  }
  // Path, query and fragment go before the user information, so an "@" in a path cannot move the host.
  if (const auto cut = host.find_first_of("/?#"); cut != std::string::npos) host.erase(cut);
  if (const auto at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
  if (const auto colon = host.find(':'); colon != std::string::npos) host.erase(colon);
  while (host.ends_with('.')) host.pop_back();
  remove_prefix_if(host, "www.");
  if (!is_valid_host(host) || blocking::is_protected_host(host)) return std::nullopt;
  return host;
}

std::vector<std::string> normalize_sites(std::span<const std::string> sites) {
  std::vector<std::string> hosts;
  // Reserved up front so the views in the seen-set stay valid while hosts grows.
  hosts.reserve(sites.size());
  std::unordered_set<std::string_view> seen;
  for (const std::string& site : sites) {
    auto host = normalize_host(site);
    if (!host || seen.contains(*host)) continue;
    hosts.push_back(std::move(*host));
    seen.insert(hosts.back());
  }
  return hosts;
}

std::optional<std::string> strip_scheme(std::string_view site) {
  std::string_view rest = trim_white_space(site);
  // The prefix test is case-sensitive on purpose; it runs before lower-casing.
  while (rest.starts_with("https://")) rest.remove_prefix(8);
  while (rest.starts_with("http://")) rest.remove_prefix(7);
  if (rest.empty()) return std::nullopt;
  return platform::ascii_lower(rest);
}

}  // namespace tallowen::blocking
