// DNS policy rules: a wildcard rule sends a site root and every name under it to the sink resolver; an exemption
// keeps one protected name under such a root on the system's own DNS servers. A rule travels as its identity
// text ("{name}|sink" or "{name}|via:{servers}") and lives in the registry under a key named from that identity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.hpp"

namespace tallowen::dns {

// The sink resolver's address: the servers text of every wildcard rule.
inline constexpr std::string_view SINK_SERVER = "127.0.53.1";

// The key under which the DNS Client reads its policy rules, and the marker of the service's own rules.
inline constexpr std::string_view POLICY_KEY =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DnsPolicyConfig";
inline constexpr std::string_view OWN_DISPLAY_NAME = "Tallowen";

struct NrptRule {
  std::string name;     // ".{root}" for a wildcard rule; the never-block entry as listed for an exemption
  std::string servers;  // "127.0.53.1" for a wildcard rule; the system's servers joined with ";" otherwise
  bool operator==(const NrptRule&) const = default;
};

// One of the service's own rules as read back from the registry.
struct NrptRuleEntry {
  std::string key_name;
  std::vector<std::string> names;  // the strings of its Name value; empty when missing or not a multi-string
  std::string servers;             // its GenericDNSServers text; empty when missing or unreadable
};

// A rule is a wildcard (sink) rule exactly when its servers text is "127.0.53.1"; every other rule is an exemption.
bool is_wildcard(const NrptRule& rule);

NrptRule wildcard_rule(std::string_view root);
NrptRule exemption_rule(std::string_view host, std::string_view servers);
std::string rule_identity(const NrptRule& rule);
// The rule an identity stands for; nothing for a text that is not an identity.
std::optional<NrptRule> parse_rule_identity(std::string_view identity);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" from the first 16 bytes of SHA-256("tallowen-nrpt:" + identity).
std::string rule_key_name(std::string_view identity);

// "Tallowen wildcard for .x.y" or "Tallowen exemption for host".
std::string rule_comment(const NrptRule& rule);

// One rule as the key it is written to under the policy key: DisplayName, Comment, Version, ConfigOptions,
// GenericDNSServers and Name, in this order.
tallowen::platform::RegistryKeyValues rule_key_values(const NrptRule& rule);

}  // namespace tallowen::dns
