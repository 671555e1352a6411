// Address-bar text as web friction reads it: which texts are web addresses, which host a policy blocks, and
// where a blocked page is sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "friction/policy.hpp"
#include "platform/url.hpp"

namespace tallowen::friction {

struct BarUrl {
  tallowen::platform::Url url;
  bool had_scheme = false;  // the text carried its own scheme
};

// Any character below U+0020 or from U+007F to U+009F (C1 controls are C2 80 to C2 9F in UTF-8).
bool has_control_character(std::string_view text);

// The bar text as an http or https address of a dotted domain, or none: search phrases, single-label names,
// IP addresses, other schemes and a user name without a scheme are not web addresses here. Text without a
// scheme is read as https.
std::optional<BarUrl> parse_bar_url(std::string_view text);

// The host of the bar text (lower case, punycode, no trailing dots) when the policy blocks it.
std::optional<std::string> blocked_host_of(std::string_view text, const FrictionPolicy& policy);

// The local block page with "#site=" and the host, unescaped; without one, the maker's remote block page.
std::string block_page_url(const std::optional<std::string>& page_url, std::string_view host);

}  // namespace tallowen::friction
