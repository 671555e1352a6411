#include "friction/address.hpp"

#include <unicode/utf8.h>

#include <cstdint>

#include "blocking/domain.hpp"
#include "platform/utf8.hpp"
#include "tallowen/config.hpp"

namespace tallowen::friction {

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

namespace {

bool has_white_space(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t index = 0;
  while (index < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, index, length, c);
    if (c >= 0 && tallowen::platform::is_unicode_white_space(static_cast<char32_t>(c))) return true;
  }
  return false;
}

std::string_view authority_of(std::string_view text) {
  return text.substr(0, text.find_first_of("#/?"));
}

}  // namespace

std::optional<BarUrl> parse_bar_url(std::string_view text) {
  const std::string_view trimmed = blocking::trim_white_space(text);
  if (trimmed.empty() || has_control_character(trimmed)) return std::nullopt;

  BarUrl parsed;
  std::string_view authority;
  tallowen::Result<tallowen::platform::Url> url = tallowen::fail("unparsed");
  const std::size_t separator = trimmed.find("://");
  if (separator != std::string_view::npos && trimmed.substr(0, separator).find_first_of("#/?") == std::string_view::npos) {
    url = tallowen::platform::parse_url(trimmed);
    parsed.had_scheme = true;
    authority = authority_of(trimmed.substr(separator + 3));
  } else {
    authority = authority_of(trimmed);
    if (authority.find('@') != std::string_view::npos) return std::nullopt;
    url = tallowen::platform::parse_url("https://" + std::string(trimmed));
  }
  if (!url || (url->scheme != "http" && url->scheme != "https")) return std::nullopt;
  if (has_white_space(authority)) return std::nullopt;
  if (url->host_kind != tallowen::platform::UrlHostKind::domain) return std::nullopt;
  std::string_view host = url->host;
  while (host.ends_with('.')) host.remove_suffix(1);
  if (host.find('.') == std::string_view::npos) return std::nullopt;
  parsed.url = std::move(*url);
  return parsed;
}

std::optional<std::string> blocked_host_of(std::string_view text, const FrictionPolicy& policy) {
  const std::optional<BarUrl> parsed = parse_bar_url(text);
  if (!parsed) return std::nullopt;
  std::string host = parsed->url.host;
  while (host.ends_with('.')) host.pop_back();
  if (!protected_host_check(host, policy.roots, policy.never_block, policy.expanded_hosts)) return std::nullopt;
  return host;
}

std::string block_page_url(const std::optional<std::string>& page_url, std::string_view host) {
  if (page_url) return *page_url + "#site=" + std::string(host);
  return "https://" + std::string(tallowen::config::kWebDomain) + "/blocked";
}

}  // namespace tallowen::friction
