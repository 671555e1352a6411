// Rule planning: the live blocked sites become the rule identities the DNS policy layer should hold, one
// wildcard rule per site root and one exemption per never-block entry under a root. A root with protected
// names under it is held back while no system DNS server is known, since its exemptions would have nowhere to go.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/resolv_conf.hpp"

namespace tallowen::dns {

// The system's DNS servers as dotted quads, in order, once each, without 0.0.0.0 and the sink's own address.
std::vector<std::string> dns_server_texts(std::span<const tallowen::platform::Ipv4Address> addresses);

// dns_server_texts of the system's resolver configuration; empty on any failure.
std::vector<std::string> system_dns_servers();

// Supplies the system's DNS servers; asked only when some never-block entry lies under a root.
using DnsServerSource = std::function<std::vector<std::string>()>;

// The wanted identities, in ascending byte order, each once.
std::vector<std::string> plan_nrpt_rules(std::span<const std::string> sites,
                                         const DnsServerSource& servers = system_dns_servers);

}  // namespace tallowen::dns
