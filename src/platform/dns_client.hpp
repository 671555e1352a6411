// The DNS Client as the DNS policy layer expects the system to run it, emulated on Linux: a name is answered
// from the hosts file first; otherwise the policy rule with the longest matching namespace sends it to that
// rule's servers; otherwise the system's servers from resolv.conf are asked. The policy rules are read from the
// registry on every query (the Group Policy rules instead of the local ones while the Group Policy key exists),
// so a change takes effect at once; the PARAMCHANGE control is accepted and changes nothing further.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.hpp"
#include "platform/result.hpp"

namespace tallowen::platform {

// Where the DNS Client reads policy rules: the local table, and the one Group Policy delivers.
inline constexpr std::string_view kLocalPolicyKey =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DnsPolicyConfig";
inline constexpr std::string_view kGroupPolicyKey =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient\\DnsPolicyConfig";

// One policy rule as the client honours it: a namespace (".x.y" for x.y and every name under it, "host" for
// that host only) and the servers its names go to.
struct PolicyRoute {
  std::string name_space;
  std::vector<std::string> servers;  // IPv4 dotted quads
  bool operator==(const PolicyRoute&) const = default;
};

// The rules in force: every key under the policy table with a Name multi-string and GenericDNSServers text.
std::vector<PolicyRoute> read_policy_routes(const Registry& registry);

// The rule whose namespace matches the name most narrowly (a host rule before a namespace of the same name).
std::optional<PolicyRoute> matching_route(const std::vector<PolicyRoute>& routes, std::string_view name);

enum class DnsOutcome { answered, no_data, not_found, server_failure, refused, timed_out, failed };

// "answered", "no data", "not found", "server failure", "refused", "timed out", "failed".
std::string_view outcome_text(DnsOutcome outcome);

struct DnsResolution {
  DnsOutcome outcome = DnsOutcome::failed;
  std::string route;                   // "hosts file", "policy rule {namespace}" or "system servers"
  std::vector<std::string> servers;    // the servers the route sends to (none for the hosts file)
  std::string server;                  // the server that answered
  std::vector<std::string> addresses;  // the A or AAAA answers, in order
  std::size_t records = 0;             // answer records of the asked type (addresses included)
  std::string detail;                  // why it failed
};

// The port every DNS server of the machine listens on: 53. In a temporary system root (tests) the variable
// TALLOWEN_DNS_PORT may name another, so that several emulated machines share the loopback addresses.
uint16_t dns_server_port();

struct DnsClientOptions {
  uint16_t port = dns_server_port();           // the port of every server
  std::chrono::milliseconds timeout{2'000};   // per server
};

// Resolves one name of one record type as the emulated DNS Client does.
DnsResolution resolve_name(const Registry& registry, std::string_view name, uint16_t type,
                           const DnsClientOptions& options = {});

// Tells the DNS Client that its parameters changed. Errors "message (os error N)".
Status dns_client_paramchange();

// Test hook: make PARAMCHANGE fail with this error number; nothing accepts it again.
void set_dns_client_paramchange_refusal(std::optional<int> error_number);

// The command that registers the machine's names with DNS, or nothing when the machine has none (Linux).
std::optional<std::vector<std::string>> dns_register_command();

}  // namespace tallowen::platform
