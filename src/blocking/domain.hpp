// Site normalisation: turns what a user types as a website into a bare, canonical host name, and decides
// which texts are acceptable host names at all. Pure functions shared by both programs.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tallowen::blocking {

// The text without Unicode white space (the White_Space property) at either end. Bytes that are not valid
// UTF-8 are never white space.
std::string_view trim_white_space(std::string_view text);

// The host name a site names ("https://User@WWW.Example.com:8080/path" -> "example.com"), or nothing when
// no acceptable, blockable host name is left.
std::optional<std::string> normalize_host(std::string_view site);

// normalize_host of every site, dropping those that yield nothing and later duplicates; input order kept.
std::vector<std::string> normalize_sites(std::span<const std::string> sites);

// A lighter cleaning for the hosts-file block: trimmed, leading lower-case "https://" then "http://"
// prefixes removed (each as often as repeated), then lower-cased; nothing when empty.
std::optional<std::string> strip_scheme(std::string_view site);

// True for 1 to 253 bytes of a-z, 0-9, "-" and ".", holding at least one ".", whose dot-separated labels
// are 1 to 63 characters long and neither begin nor end with "-".
constexpr bool is_valid_host(std::string_view text) {
  if (text.empty() || text.size() > 253 || text.find('.') == std::string_view::npos) return false;
  std::size_t label_start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      const std::size_t length = i - label_start;
      if (length == 0 || length > 63) return false;
      if (text[label_start] == '-' || text[i - 1] == '-') return false;
      label_start = i + 1;
      continue;
    }
    const char c = text[i];
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace tallowen::blocking
