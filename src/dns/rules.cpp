#include "dns/rules.hpp"

#include <sodium.h>

#include <array>

#include <fmt/format.h>

#include "platform/registry_values.hpp"

namespace tallowen::dns {

namespace platform = tallowen::platform;

namespace {

using platform::dword_value;
using platform::multi_sz_value;
using platform::sz_value;

constexpr std::string_view kSinkTail = "sink";
constexpr std::string_view kViaPrefix = "via:";
constexpr uint32_t kRuleVersion = 2;
constexpr uint32_t kRuleConfigOptions = 8;

}  // namespace

bool is_wildcard(const NrptRule& rule) { return rule.servers == SINK_SERVER; }

NrptRule wildcard_rule(std::string_view root) { return NrptRule{fmt::format(".{}", root), std::string(SINK_SERVER)}; }

NrptRule exemption_rule(std::string_view host, std::string_view servers) {
  return NrptRule{std::string(host), std::string(servers)};
}

std::string rule_identity(const NrptRule& rule) {
  if (is_wildcard(rule)) return fmt::format("{}|{}", rule.name, kSinkTail);
  return fmt::format("{}|{}{}", rule.name, kViaPrefix, rule.servers);
}

std::optional<NrptRule> parse_rule_identity(std::string_view identity) {
  const std::size_t bar = identity.rfind('|');
  if (bar == std::string_view::npos || bar == 0) return std::nullopt;
  const std::string_view name = identity.substr(0, bar);
  const std::string_view tail = identity.substr(bar + 1);
  if (tail == kSinkTail) return NrptRule{std::string(name), std::string(SINK_SERVER)};
  if (tail.size() > kViaPrefix.size() && tail.starts_with(kViaPrefix)) {
    return NrptRule{std::string(name), std::string(tail.substr(kViaPrefix.size()))};
  }
  return std::nullopt;
}

std::string rule_key_name(std::string_view identity) {
  const std::string input = fmt::format("tallowen-nrpt:{}", identity);
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(input.data()), input.size());
  std::string hex;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex.push_back('-');
    hex += fmt::format("{:02X}", digest[i]);
  }
  return fmt::format("{{{}}}", hex);
}

std::string rule_comment(const NrptRule& rule) {
  return fmt::format("Tallowen {} for {}", is_wildcard(rule) ? "wildcard" : "exemption", rule.name);
}

platform::RegistryKeyValues rule_key_values(const NrptRule& rule) {
  return platform::RegistryKeyValues{
      fmt::format("{}\\{}", POLICY_KEY, rule_key_name(rule_identity(rule))),
      {
          {"DisplayName", sz_value(OWN_DISPLAY_NAME)},
          {"Comment", sz_value(rule_comment(rule))},
          {"Version", dword_value(kRuleVersion)},
          {"ConfigOptions", dword_value(kRuleConfigOptions)},
          {"GenericDNSServers", sz_value(rule.servers)},
          {"Name", multi_sz_value({rule.name})},
      }};
}

}  // namespace tallowen::dns
