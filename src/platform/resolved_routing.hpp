// Per-domain DNS routing through systemd-resolved, where it runs: the service owns a dummy network link whose
// DNS server is the sink resolver and whose routing domains are the wildcard roots, so every program's lookups
// of names under a root go to the sink. Exemptions get a second link that routes their names to the servers
// their rules name. Every command goes through a command runner; only the machine itself (system root "/")
// counts as running systemd-resolved.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/command_runner.hpp"
#include "platform/result.hpp"

namespace tallowen::platform {

inline constexpr std::string_view kSinkLinkName = "tallowen0";
inline constexpr std::string_view kExemptionLinkName = "tallowen1";

// One link to route: its name, its DNS servers and the names it answers for.
struct RoutedLink {
  std::string name;
  std::vector<std::string> servers;
  std::vector<std::string> domains;  // without leading dots
  bool operator==(const RoutedLink&) const = default;
};

using CommandList = std::vector<std::vector<std::string>>;

// The commands that make one link route exactly its domains: created when `exists` is false, brought up, its
// servers and routing-only domains set ("~name"), and never used as the default route. A link without domains
// is deleted instead (nothing when it does not exist).
CommandList link_routing_commands(const RoutedLink& link, bool exists);

// Whether systemd-resolved runs here (its varlink socket exists) and the tools are installed, on the real root.
bool resolved_routing_available();

// The servers systemd-resolved itself asks (the nameserver lines of /run/systemd/resolve/resolv.conf, IPv4),
// where the machine's resolv.conf names only resolved's stub; empty when unknown.
std::vector<std::string> resolved_upstream_servers();

// Makes the machine's links match: each link with domains routed, each without removed. Returns how many
// routing commands ran; stops at the first failing one, with its error "{command}: {stderr or exit}".
Result<std::size_t> apply_resolved_routing(std::span<const RoutedLink> links, CommandRunner& runner);

// One link as the machine has it: whether it is up, and what systemd-resolved holds for it.
struct LinkRouting {
  bool up = false;
  std::vector<std::string> servers;  // addresses, without port, interface or server name
  std::vector<std::string> domains;  // as resolvectl shows them ("~name" for a routing-only domain)
  bool default_route = false;
  bool operator==(const LinkRouting&) const = default;
};

// Reads one link (ip link show, resolvectl dns, domain and default-route); nothing when the link does not
// exist. Errors "{command}: {cause}", or "{command}: unexpected output: {text}".
Result<std::optional<LinkRouting>> read_resolved_link(std::string_view name, CommandRunner& runner);

// The values resolvectl prints for one link ("Link 7 (tallowen0): 127.0.53.1 192.0.2.1" gives the two
// addresses); nothing when no line names the link.
std::optional<std::vector<std::string>> parse_link_values(std::string_view output, std::string_view link);

// A DNS server as resolvectl prints it, reduced to its address ("192.0.2.1:53#dns.example" -> "192.0.2.1").
std::string server_address(std::string_view shown);

// Removes both of the service's links (also when resolved no longer runs); how many existed. Nothing in a
// temporary system root.
Result<std::size_t> remove_resolved_routing(CommandRunner& runner);

}  // namespace tallowen::platform
