// Per-domain DNS routing through systemd-resolved, where it runs: the service owns a dummy network link whose
// DNS server is the sink resolver and whose routing domains are the wildcard roots, so every program's lookups
// of names under a root go to the sink. Exemptions get a second link that routes their names to the servers
// their rules name. Only on the machine itself (system root "/"): a temporary system root never touches links.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// Makes the machine's links match: each link with domains routed, each without removed. Stops at the first
// failing command; its error "{command}: {stderr or exit}".
Status apply_resolved_routing(std::span<const RoutedLink> links);

// Removes both of the service's links (also when resolved no longer runs); how many existed. Nothing in a
// temporary system root.
Result<std::size_t> remove_resolved_routing();

}  // namespace tallowen::platform
