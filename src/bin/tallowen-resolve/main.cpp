// tallowen-resolve: resolves one name the way the emulated DNS Client does (hosts file, then the narrowest DNS
// policy rule, then the system's servers) and prints the route it took and the answer. For tests, and for users
// who want to see what the DNS policy does to a name.
//
//   tallowen-resolve [--port N] [--timeout-ms N] NAME [TYPE]
//
// Exit codes: 0 answered, 1 any other outcome, 2 bad arguments.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/dns_client.hpp"
#include "platform/dns_message.hpp"
#include "platform/registry.hpp"
#include "platform/utf8.hpp"

namespace {

namespace platform = tallowen::platform;

constexpr std::string_view kUsage =
    "usage: tallowen-resolve [--port N] [--timeout-ms N] NAME [TYPE]\n"
    "  TYPE: A (default), AAAA, CNAME, MX, NS, PTR, SOA, SRV, TXT, HTTPS, or a number\n";

constexpr std::pair<std::string_view, uint16_t> kTypes[] = {
    {"A", 1}, {"NS", 2}, {"CNAME", 5}, {"SOA", 6}, {"PTR", 12}, {"MX", 15},
    {"TXT", 16}, {"AAAA", 28}, {"SRV", 33}, {"HTTPS", 65},
};

template <class Number>
std::optional<Number> parse_number(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<uint16_t> parse_type(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  for (const auto& [name, number] : kTypes) {
    if (upper == name) return number;
  }
  const std::optional<uint16_t> number = parse_number<uint16_t>(text);
  if (number && *number != 0) return number;
  return std::nullopt;
}

std::string type_name(uint16_t type) {
  for (const auto& [name, number] : kTypes) {
    if (number == type) return std::string(name);
  }
  return fmt::format("{}", type);
}

int usage(std::string_view problem) {
  std::fputs(fmt::format("tallowen-resolve: {}\n{}", problem, kUsage).c_str(), stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  platform::DnsClientOptions options;
  std::optional<std::string> name;
  uint16_t type = platform::kDnsTypeA;
  bool type_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--port" || arg == "--timeout-ms") {
      if (i + 1 >= argc) return usage(fmt::format("{} needs a value", arg));
      const std::string_view value = argv[++i];
      if (arg == "--port") {
        const std::optional<uint16_t> port = parse_number<uint16_t>(value);
        if (!port || *port == 0) return usage("invalid port");
        options.port = *port;
      } else {
        const std::optional<uint32_t> ms = parse_number<uint32_t>(value);
        if (!ms || *ms == 0 || *ms > 60'000) return usage("invalid time limit");
        options.timeout = std::chrono::milliseconds(*ms);
      }
    } else if (!name) {
      name = std::string(arg);
    } else if (!type_given) {
      const std::optional<uint16_t> parsed = parse_type(arg);
      if (!parsed) return usage(fmt::format("unknown record type {}", platform::escape_control_characters(arg)));
      type = *parsed;
      type_given = true;
    } else {
      return usage("too many arguments");
    }
  }
  if (!name) return usage("no name given");

  const platform::FileRegistry registry = platform::system_registry();
  const platform::DnsResolution answer = platform::resolve_name(registry, *name, type, options);

  std::string out = fmt::format("name: {}\ntype: {}\n", platform::escape_control_characters(*name), type_name(type));
  if (!answer.route.empty()) out += fmt::format("route: {}\n", platform::escape_control_characters(answer.route));
  if (!answer.server.empty()) out += fmt::format("server: {}\n", answer.server);
  out += fmt::format("outcome: {}\n", platform::outcome_text(answer.outcome));
  for (const std::string& address : answer.addresses) out += fmt::format("address: {}\n", address);
  if (answer.addresses.empty() && answer.records > 0) out += fmt::format("records: {}\n", answer.records);
  if (!answer.detail.empty()) out += fmt::format("detail: {}\n", platform::escape_control_characters(answer.detail));
  std::fputs(out.c_str(), stdout);
  return answer.outcome == platform::DnsOutcome::answered ? 0 : 1;
}
