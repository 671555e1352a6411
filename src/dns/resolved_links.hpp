// The DNS policy rules handed to systemd-resolved as per-domain routing, where it runs: the wildcard roots are
// routed to the sink through the service's sink link, the exemptions to their servers through a second link.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "platform/resolved_routing.hpp"
#include "platform/result.hpp"

namespace tallowen::dns {

// Both links for the identities (each possibly without domains, meaning: remove it). An exemption server that is
// resolved's own stub address stands for resolved's upstream servers, since routing to the stub would loop back
// into resolved; exemptions left with no server at all are not routed (the sink refuses their names).
std::vector<tallowen::platform::RoutedLink> routed_links(std::span<const std::string> identities,
                                                         std::span<const std::string> upstream_servers);

// Routes the identities when systemd-resolved runs on the machine; nothing otherwise.
tallowen::Status sync_resolved_routing(std::span<const std::string> identities);

}  // namespace tallowen::dns
