#include "platform/resolv_conf.hpp"

#include <arpa/inet.h>

#include <optional>
#include <string>

#include "platform/atomic_file.hpp"
#include "platform/sysroot.hpp"

namespace tallowen::platform {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The next white-space separated word of the line, or an empty view at its end.
std::string_view next_word(std::string_view& line) {
  std::size_t start = 0;
  while (start < line.size() && is_blank(line[start])) ++start;
  std::size_t end = start;
  while (end < line.size() && !is_blank(line[end])) ++end;
  const std::string_view word = line.substr(start, end - start);
  line.remove_prefix(end);
  return word;
}

std::optional<Ipv4Address> parse_ipv4(std::string_view text) {
  const std::string copy(text);
  in_addr address{};
  if (::inet_pton(AF_INET, copy.c_str(), &address) != 1) return std::nullopt;
  Ipv4Address out{};
  const auto* bytes = reinterpret_cast<const uint8_t*>(&address.s_addr);
  for (std::size_t i = 0; i < 4; ++i) out[i] = bytes[i];
  return out;
}

}  // namespace

std::filesystem::path resolv_conf_path() { return system_path("/etc/resolv.conf"); }

std::vector<Ipv4Address> parse_resolv_conf_nameservers(std::string_view text) {
  std::vector<Ipv4Address> servers;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (const std::size_t comment = line.find_first_of("#;"); comment != std::string_view::npos) {
      line = line.substr(0, comment);
    }
    if (next_word(line) != "nameserver") continue;
    if (const std::optional<Ipv4Address> address = parse_ipv4(next_word(line))) servers.push_back(*address);
  }
  return servers;
}

Result<std::vector<Ipv4Address>> system_dns_server_addresses() {
  const Result<std::optional<std::string>> text = read_file_if_exists(resolv_conf_path());
  if (!text) return fail(text.error());
  if (!*text) return std::vector<Ipv4Address>{};
  return parse_resolv_conf_nameservers(**text);
}

}  // namespace tallowen::platform
