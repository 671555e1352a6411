// Web addresses as browsers read them (the WHATWG URL Standard), for the schemes the address bar holds:
// http, https and file are parsed fully; any other scheme is parsed as an opaque address. Hosts go through
// IDNA (ICU, UTS #46 non-transitional) to lower-case punycode; IPv4 addresses in any browser form are
// recognised and written in dotted decimal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace tallowen::platform {

enum class UrlHostKind { none, domain, ipv4, ipv6 };

struct Url {
  std::string scheme;    // lower case, without the colon
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  UrlHostKind host_kind = UrlHostKind::none;
  std::string host;                 // serialised host (IPv6 in brackets); empty when none
  std::optional<uint16_t> port;     // none when absent or the scheme's default
  std::string path;                 // serialised path ("/" at least for http, https and file)
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"

  // The serialised address ("https://example.com/a?b#c").
  std::string href() const;
};

// Parses an absolute address; a failure names the cause.
Result<Url> parse_url(std::string_view text);

// The file address of an absolute path ("/a b/c.html" -> "file:///a%20b/c.html"); each segment is
// percent-encoded as a path needs. Fails for a relative path.
Result<std::string> file_url_from_path(std::string_view absolute_path);

}  // namespace tallowen::platform
