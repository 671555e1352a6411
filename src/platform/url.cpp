#include "platform/url.hpp"

#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "platform/ascii.hpp"

namespace tallowen::platform {
namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  return ascii_lower(c) - 'a' + 10;
}

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "file" || scheme == "ftp" || scheme == "ws" ||
         scheme == "wss";
}

// The percent-encode sets of the standard, as predicates on one byte.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) { return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}'; }
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= ']') ||
         c == '|';
}

template <class Set>
void percent_encode_into(std::string& out, std::string_view text, Set in_set) {
  for (const char byte : text) {
    const auto c = static_cast<unsigned char>(byte);
    if (in_set(c)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += byte;
    }
  }
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex_digit(text[i + 1]) && is_hex_digit(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool is_forbidden_domain_byte(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>': case '?':
    case '@': case '[': case '\\': case ']': case '^': case '|': case '%':
      return true;
    default:
      return c < 0x20 || c == 0x7F;
  }
}

// One IPv4 part: decimal, "0x" hexadecimal or leading-zero octal; none when not a number.
std::optional<uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  uint64_t value = 0;
  for (const char c : part) {
    int digit = 0;
    if (radix == 16 && is_hex_digit(c)) {
      digit = hex_value(c);
    } else if (radix != 16 && is_ascii_digit(c) && c - '0' < radix) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(digit);
    if (value > (uint64_t{1} << 40)) value = uint64_t{1} << 40;  // far past any valid address; stays invalid
  }
  return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == separator) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// A domain whose last label is a number is an IPv4 address (or invalid).
bool ends_in_number(std::string_view domain) {
  std::vector<std::string_view> labels = split(domain, '.');
  if (labels.back().empty()) {
    if (labels.size() == 1) return false;
    labels.pop_back();
  }
  const std::string_view last = labels.back();
  bool all_digits = !last.empty();
  for (const char c : last) all_digits = all_digits && is_ascii_digit(c);
  return all_digits || ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view domain) {
  std::vector<std::string_view> parts = split(domain, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::vector<uint64_t> numbers;
  for (const std::string_view part : parts) {
    const auto number = ipv4_number(part);
    if (!number) return fail("invalid IPv4 address");
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  }
  if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size())))) return fail("invalid IPv4 address");
  uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                     address & 0xFF);
}

// IPv6 in brackets: checked for its characters and shape, kept in lower case as written.
Result<std::string> parse_ipv6(std::string_view inside) {
  if (inside.empty() || inside.find("::") != inside.rfind("::")) return fail("invalid IPv6 address");
  for (const char c : inside) {
    if (!is_hex_digit(c) && c != ':' && c != '.') return fail("invalid IPv6 address");
  }
  std::string lowered;
  for (const char c : inside) lowered += ascii_lower(c);
  return "[" + lowered + "]";
}

Result<std::string> domain_to_ascii(const std::string& domain) {
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
  if (U_FAILURE(status)) return fail(fmt::format("IDNA unavailable: {}", u_errorName(status)));
  std::array<char, 1024> buffer{};
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                                buffer.data(), static_cast<int32_t>(buffer.size()), &info, &status);
  uidna_close(idna);
  if (U_FAILURE(status)) return fail("invalid domain");
  // The standard checks neither hyphens nor DNS lengths here.
  constexpr uint32_t kIgnored = UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  if ((info.errors & ~kIgnored) != 0) return fail("invalid domain");
  std::string ascii(buffer.data(), static_cast<std::size_t>(length));
  if (ascii.empty()) return fail("empty host");
  return ascii;
}

struct Host {
  UrlHostKind kind = UrlHostKind::none;
  std::string text;
};

Result<Host> parse_host(std::string_view input, bool special) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return fail("invalid IPv6 address");
    auto ipv6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!ipv6) return fail(ipv6.error());
    return Host{UrlHostKind::ipv6, *ipv6};
  }
  if (!special) {
    // An opaque host: kept as written, with what it may not hold refused.
    for (const char c : input) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte != '%' && is_forbidden_domain_byte(byte)) return fail("forbidden host character");
    }
    std::string text;
    percent_encode_into(text, input, in_c0_control_set);
    return Host{UrlHostKind::domain, text};
  }
  const std::string decoded = percent_decode(input);
  auto ascii = domain_to_ascii(decoded);
  if (!ascii) return fail(ascii.error());
  for (const char c : *ascii) {
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return fail("forbidden host character");
  }
  if (ends_in_number(*ascii)) {
    auto ipv4 = parse_ipv4(*ascii);
    if (!ipv4) return fail(ipv4.error());
    return Host{UrlHostKind::ipv4, *ipv4};
  }
  return Host{UrlHostKind::domain, *ascii};
}

bool is_windows_drive_letter(std::string_view segment) {
  return segment.size() == 2 && is_ascii_alpha(segment[0]) && (segment[1] == ':' || segment[1] == '|');
}

bool is_single_dot(std::string_view segment) { return segment == "." || segment == "%2e" || segment == "%2E"; }
bool is_double_dot(std::string_view segment) {
  std::string lowered;
  for (const char c : segment) lowered += ascii_lower(c);
  return lowered == ".." || lowered == ".%2e" || lowered == "%2e." || lowered == "%2e%2e";
}

// A hierarchical path: segments split on "/" (and "\" for special schemes), dot segments resolved, each
// segment percent-encoded.
std::string parse_path(std::string_view input, bool special, bool file) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  if (!input.empty() && (input[0] == '/' || (special && input[0] == '\\'))) start = 1;
  for (std::size_t i = start; i <= input.size(); ++i) {
    const bool end = i == input.size();
    if (!end && input[i] != '/' && !(special && input[i] == '\\')) continue;
    const std::string_view segment = input.substr(start, i - start);
    if (is_double_dot(segment)) {
      if (!segments.empty() && !(file && segments.size() == 1 && is_windows_drive_letter(segments[0]))) {
        segments.pop_back();
      }
      if (end) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (end) segments.emplace_back();
    } else {
      std::string encoded;
      percent_encode_into(encoded, segment, in_path_set);
      if (file && segments.empty() && is_windows_drive_letter(encoded)) encoded[1] = ':';
      segments.push_back(std::move(encoded));
    }
    start = i + 1;
  }
  std::string path;
  for (const std::string& segment : segments) path += "/" + segment;
  return path.empty() ? "/" : path;
}

// Leading and trailing C0 controls and spaces go; tabs and line breaks anywhere are removed.
std::string clean_input(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string cleaned;
  for (const char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  return cleaned;
}

}  // namespace

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host_kind != UrlHostKind::none || scheme == "file") {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host;
    if (port) out += fmt::format(":{}", *port);
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Result<Url> parse_url(std::string_view text) {
  const std::string input = clean_input(text);
  std::string_view rest = input;

  // Scheme.
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_ascii_alpha(rest[0])) return fail("no scheme");
  Url url;
  for (const char c : rest.substr(0, colon)) {
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return fail("no scheme");
    url.scheme += ascii_lower(c);
  }
  rest.remove_prefix(colon + 1);
  const bool special = is_special(url.scheme);
  const bool file = url.scheme == "file";

  // Fragment and query come off the end first.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    std::string fragment;
    percent_encode_into(fragment, rest.substr(hash + 1), in_fragment_set);
    url.fragment = std::move(fragment);
    rest = rest.substr(0, hash);
  }
  std::string_view query_text;
  bool has_query = false;
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    query_text = rest.substr(question + 1);
    has_query = true;
    rest = rest.substr(0, question);
  }

  const auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  if (!special && !(rest.size() >= 2 && rest[0] == '/' && rest[1] == '/')) {
    // An opaque path ("mailto:x", "data:..."), or a path without authority.
    std::string path;
    percent_encode_into(path, rest, in_c0_control_set);
    url.path = std::move(path);
  } else {
    std::size_t slashes = 0;
    while (slashes < rest.size() && is_slash(rest[slashes])) ++slashes;
    if (special && !file && slashes == 0 && rest.empty()) return fail("missing host");
    rest.remove_prefix(file ? std::min<std::size_t>(slashes, 2) : slashes);
    if (file && slashes < 2) {
      url.path = parse_path(rest, true, true);
    } else {
      std::size_t authority_end = 0;
      while (authority_end < rest.size() && !is_slash(rest[authority_end])) ++authority_end;
      std::string_view authority = rest.substr(0, authority_end);
      rest.remove_prefix(authority_end);

      if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        if (file) return fail("file address with credentials");
        const std::string_view userinfo = authority.substr(0, at);
        const std::size_t split_at = userinfo.find(':');
        percent_encode_into(url.username, userinfo.substr(0, split_at), in_userinfo_set);
        if (split_at != std::string_view::npos) {
          percent_encode_into(url.password, userinfo.substr(split_at + 1), in_userinfo_set);
        }
        authority.remove_prefix(at + 1);
      }

      std::string_view host_text = authority;
      std::size_t port_colon = std::string_view::npos;
      bool in_brackets = false;
      for (std::size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '[') in_brackets = true;
        if (authority[i] == ']') in_brackets = false;
        if (authority[i] == ':' && !in_brackets) {
          port_colon = i;
          break;
        }
      }
      if (port_colon != std::string_view::npos) {
        if (file) return fail("file address with a port");
        host_text = authority.substr(0, port_colon);
        const std::string_view port_text = authority.substr(port_colon + 1);
        if (!port_text.empty()) {
          uint32_t port = 0;
          for (const char c : port_text) {
            if (!is_ascii_digit(c)) return fail("invalid port");
            port = port * 10 + static_cast<uint32_t>(c - '0');
            if (port > 65535) return fail("port out of range");
          }
          if (default_port(url.scheme) != port) url.port = static_cast<uint16_t>(port);
        }
      }
      if (host_text.empty()) {
        if (special && !file) return fail("missing host");
      } else if (file && is_windows_drive_letter(host_text)) {
        // "file://C:/x": the drive letter is the path's first segment.
        url.path = parse_path(std::string(host_text) + std::string(rest), true, true);
        rest = {};
      } else {
        auto host = parse_host(host_text, special);
        if (!host) return fail(host.error());
        if (!(file && host->text == "localhost")) {
          url.host_kind = host->kind;
          url.host = std::move(host->text);
        }
      }
      if (url.path.empty()) url.path = special ? parse_path(rest, true, file) : std::string(rest);
      if (!special) {
        std::string path;
        percent_encode_into(path, rest, in_path_set);
        url.path = std::move(path);
      }
    }
  }

  if (has_query) {
    std::string query;
    percent_encode_into(query, query_text, special ? in_special_query_set : in_query_set);
    url.query = std::move(query);
  }
  return url;
}

Result<std::string> file_url_from_path(std::string_view absolute_path) {
  if (!absolute_path.starts_with('/')) return fail(fmt::format("not an absolute path: {}", absolute_path));
  std::string url = "file://";
  for (const std::string_view segment : split(absolute_path.substr(1), '/')) {
    url += "/";
    percent_encode_into(url, segment, [](unsigned char c) { return in_path_set(c) || c == '%' || c == '#'; });
  }
  return url;
}

}  // namespace tallowen::platform
